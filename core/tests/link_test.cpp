/*
 * Checks the secrets that come out of a link key: its text fragment, a wrap key and the key pairs
 * of a pseudo-member, with or without a password. The helpers build fixed inputs, and derive_all
 * gathers everything one key yields so that whole results can be compared. The later tests use a
 * derived wrap key to wrap node keys, and to seal an owner's copy that the account secret opens
 * again. Each failing case expects one exact error, which tells bad sizes or kinds from failed
 * decryption.
 */
#include "kestrove/core/link.h"

#include <gtest/gtest.h>

#include "kestrove/core/primitives/seal.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::FixedRandom;

using test::id;

// Every byte of the key equals `fill`, so the same number rebuilds the same key and two numbers
// give two different keys.
LinkKey link_key(std::uint8_t fill) {
  LinkKey key;
  std::ranges::fill(key.key.fill(), fill);
  return key;
}

// The cheapest parameters the bounds allow, so the password rows stay fast.
LinkPassword password(std::string_view text) {
  KdfParams params;
  params.memory = KdfParams::kMinMemoryKib;
  params.iterations = KdfParams::kMinIterations;
  params.salt.fill(0x5a);
  return LinkPassword{text, params};
}

// Everything a link key derives, as comparable bytes.
struct Derived {
  AccountPublicKeys member;
  Bytes member_x25519_secret;
  Bytes wrap;
  bool operator==(const Derived&) const = default;
};

// Runs both derivations on the same inputs and copies the secret bytes out of their holders, so
// the result outlives them and can be compared with ==.
Derived derive_all(const LinkKey& key, const Id16& link_id, const std::optional<LinkPassword>& pw) {
  auto member = key.pseudo_member(link_id, pw);
  auto wrap = key.wrap_key(link_id, pw);
  EXPECT_TRUE(member.has_value() && wrap.has_value());
  const auto secret = member->secret.x25519_secret().view();
  return Derived{member->public_keys, Bytes(secret.begin(), secret.end()),
                 Bytes(wrap->key.view().begin(), wrap->key.view().end())};
}

TEST(LinkKey, FragmentsAreUnpaddedBase64Url) {
  EXPECT_EQ(link_key(0).to_fragment().text(), std::string(43, 'A'));
  // 32 bytes are 256 bits, and 43 characters hold 258. With all bits set, the last character
  // carries 1111 plus two zero bits, which is 60, or "8".
  EXPECT_EQ(link_key(0xff).to_fragment().text(), std::string(42, '_') + "8");
  FixedRandom random;
  const auto owner = AccountSecret::generate(random).public_keys(id(1));
  const auto fragment = link::owner_fingerprint_to_fragment(link::owner_fingerprint(owner));
  // 16 bytes need 22 characters without padding, since 21 would hold only 126 of the 128 bits.
  EXPECT_EQ(fragment.size(), 22u);
  EXPECT_EQ(fragment.find_first_of("+/="), std::string::npos);
}

TEST(LinkKey, DerivationsAreDeterministicAndEachInputChangesAllThreeKeys) {
  const auto base = derive_all(link_key(1), id(1), std::nullopt);
  EXPECT_EQ(base.member.user, id(1));
  EXPECT_EQ(derive_all(link_key(1), id(1), std::nullopt), base);

  // Each entry differs from `base` in one input: the link id, the key, then the password.
  const Derived others[] = {
      derive_all(link_key(1), id(2), std::nullopt),
      derive_all(link_key(2), id(1), std::nullopt),
      derive_all(link_key(1), id(1), password("geheim")),
  };
  for (const auto& other : others) {
    EXPECT_NE(other.member.x25519, base.member.x25519);
    EXPECT_NE(other.member.ed25519, base.member.ed25519);
    EXPECT_NE(other.wrap, base.wrap);
  }
  // The wrap key and the pseudo-member's secret come from different labels.
  EXPECT_NE(base.wrap, base.member_x25519_secret);
}

TEST(LinkKey, PasswordsEqualAfterNfkcGiveTheSameKeysAndBadParametersFail) {
  // "ﬁ" (U+FB01) normalises to "fi" under NFKC.
  EXPECT_EQ(derive_all(link_key(1), id(1),
                       password("\xef\xac\x81"
                                "ets")),
            derive_all(link_key(1), id(1), password("fiets")));
  auto weak = password("fiets");
  // Only the memory cost leaves the bounds, so the failure of both derivations can be put down to
  // it.
  weak.params.memory = 8;
  EXPECT_EQ(link_key(1).wrap_key(id(1), weak).error(), CryptoError::key_derivation_failed());
  EXPECT_EQ(link_key(1).pseudo_member(id(1), weak).error(), CryptoError::key_derivation_failed());
}

TEST(LinkWrap, WrapsOnlyKinds1And2Into75Bytes) {
  FixedRandom random;
  const auto wrap = link_key(1).wrap_key(id(4), std::nullopt).value();
  std::array<std::uint8_t, 32> node_key{};
  // A marker in the first byte. It must turn up at index 1 after opening, because the kind takes
  // index 0 and makes the plaintext 1 + 32 = 33 bytes.
  node_key[0] = 0x42;
  EXPECT_EQ(link::wrap_aad(id(4)).size(), link::kWrapAadSize);
  for (std::uint8_t kind : {0, 3, 255}) {
    EXPECT_EQ(link::wrap_for_link_with(node_key, kind, wrap, id(4), random).error(), CryptoError::malformed());
  }
  for (std::uint8_t kind : {1, 2}) {
    auto wrapped = link::wrap_for_link_with(node_key, kind, wrap, id(4), random);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->size(), link::kWrappedSize);
    auto opened = primitives::open(wrap.key, link::wrap_aad(id(4)), *wrapped);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->size(), 33u);
    EXPECT_EQ(opened->view()[0], kind);
    EXPECT_EQ(opened->view()[1], 0x42);
  }
}

TEST(LinkOwnerCopy, RoundTripsAndRefusesWrongSizesAndBindings) {
  FixedRandom random;
  const auto owner = AccountSecret::generate(random);
  const auto owner_keys = owner.public_keys(id(7));
  const auto key = link_key(3);
  const auto wrap = key.wrap_key(id(4), std::nullopt).value();
  EXPECT_EQ(link::owner_copy_aad(id(9), id(4), id(7)).size(), link::kOwnerCopyAadSize);

  // Sealing needs only the owner's public keys, while opening takes the account secret.
  const auto copy = link::seal_link_owner_copy_with(owner_keys, id(9), id(4), key, wrap, random).value();
  ASSERT_EQ(copy.size(), link::kOwnerCopySize);
  auto opened = link::open_link_owner_copy(owner, id(7), id(9), id(4), copy);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(equal(opened->link_key.key, key.key));
  EXPECT_TRUE(equal(opened->wrap_key.key, wrap.key));

  // A copy one byte short or long is malformed, a different error from the one for a copy of the
  // right size that does not decrypt.
  EXPECT_EQ(link::open_link_owner_copy(owner, id(7), id(9), id(4), test::drop_last(copy, 1)).error(),
            CryptoError::malformed());
  EXPECT_EQ(link::open_link_owner_copy(owner, id(7), id(9), id(4), test::plus_byte(copy, 0)).error(),
            CryptoError::malformed());
  // The size is right in these three calls, and each changes one id: 4 to 5, 9 to 8, then 7 to 6.
  // All three ids are therefore bound to the ciphertext.
  EXPECT_EQ(link::open_link_owner_copy(owner, id(7), id(9), id(5), copy).error(), CryptoError::decrypt_failed());
  EXPECT_EQ(link::open_link_owner_copy(owner, id(7), id(8), id(4), copy).error(), CryptoError::decrypt_failed());
  EXPECT_EQ(link::open_link_owner_copy(owner, id(6), id(9), id(4), copy).error(), CryptoError::decrypt_failed());
}

}  // namespace
}  // namespace kestrove::core
