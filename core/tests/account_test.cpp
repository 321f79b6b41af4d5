/*
 * Pins down the byte layouts, derivations and refusals of account keys, fingerprints and wrapped
 * account secrets. The tests build on known_secret and sequential_id, so that records can be
 * compared with expected hex, and damaged forms are made from a good record by small changes. The
 * wrap tests seal a secret with a key, an account id and a label, and then show that opening takes
 * the same three. Changing a label, a field order or a size breaks these tests and would also make
 * records already written unreadable.
 */
#include "kestrove/core/account.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/recovery.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::flip_bit;
using test::from_hex;
using test::plus_byte;
using test::to_hex;
using test::with_byte;

// RFC 7748 section 6.1 (Alice) and RFC 8032 section 7.1 test 1: secrets with published public keys.
constexpr std::string_view kX25519Secret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kX25519Public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kEd25519Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

SecretKey32 key_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  return SecretKey32::from(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

AccountSecret known_secret() {
  return AccountSecret::from_parts(key_from_hex(kX25519Secret), key_from_hex(kEd25519Seed));
}

// sequential_id(0) is 00 01 up to 0f, the id spelled out in the expected hex below;
// sequential_id(1) runs from 01 to 10 and serves as the other account.
Id16 sequential_id(std::uint8_t first) {
  Id16 value;
  for (std::size_t i = 0; i < 16; ++i) value.bytes[i] = static_cast<std::uint8_t>(first + i);
  return value;
}

SecretKey32 filled_key(std::uint8_t byte) {
  SecretKey32 key;
  std::fill(key.fill().begin(), key.fill().end(), byte);
  return key;
}

bool same_secret(const AccountSecret& a, const AccountSecret& b) {
  return equal(a.x25519_secret(), b.x25519_secret()) && equal(a.ed25519_seed(), b.ed25519_seed());
}

TEST(AccountPublicKeys, KnownKeysGiveTheKnownRecordAndRoundTrip) {
  const AccountPublicKeys keys = known_secret().public_keys(sequential_id(0));
  EXPECT_EQ(to_hex(keys.x25519), kX25519Public);
  EXPECT_EQ(to_hex(keys.ed25519), kEd25519Public);
  // 123 bytes: a 35-byte label field (4-byte count, 31 characters), 16 for the id and twice 36 for
  // a counted key.
  const Bytes record = keys.encode();
  ASSERT_EQ(record.size(), AccountPublicKeys::kEncodedSize);
  EXPECT_EQ(to_hex(record), "0000001f" + to_hex(as_bytes("kestrove/v1/account-public-keys")) +
                                "009e604a6e419cd6a010ed980eea3d8a" + "00000020" + std::string(kX25519Public) +
                                "00000020" + std::string(kEd25519Public));
  auto decoded = AccountPublicKeys::decode(record);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, keys);
}

TEST(AccountPublicKeys, DecodeRefusesEveryDamagedForm) {
  const Bytes good = known_secret().public_keys(sequential_id(0)).encode();
  // x25519 count at 51..54, ed25519 count at 87..90.
  Bytes x_short = drop_last(good, 1);
  // Byte 54 is the low byte of the count, which goes from 32 to 31.
  x_short[54] = 31;
  Bytes ed_long = plus_byte(good, 0);
  // The added byte makes 33 key bytes really available, so only the fixed key size can refuse this
  // form.
  ed_long[90] = 33;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // The label case changes just the last character of the label, so its count still fits; the
  // record of another kind is well formed itself and fails on its label.
  std::vector<Case> cases = {
      {"empty", {}},
      {"other label", with_byte(good, 34, 'S')},
      {"a record of another kind", account::aad(account::WrapLabel::AccountSecret, sequential_id(0))},
      {"31-byte x25519 key", x_short},
      {"33-byte ed25519 key", ed_long},
      {"one trailing byte", plus_byte(good, 0)},
  };
  // Cuts run from 1 to 122 bytes; cutting all 123 is the empty case above.
  for (std::size_t cut = 1; cut < good.size(); ++cut)
    cases.push_back({"cut by " + std::to_string(cut), drop_last(good, cut)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = AccountPublicKeys::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), CryptoError::malformed());
  }
}

// The keys are the same on both sides and only the account id differs, which shows that the id is
// part of the record and of what the fingerprint hashes.
TEST(AccountPublicKeys, AnotherAccountIdGivesAnotherRecordAndFingerprint) {
  const AccountSecret secret = known_secret();
  const AccountPublicKeys mine = secret.public_keys(sequential_id(0));
  const AccountPublicKeys other = secret.public_keys(sequential_id(1));
  EXPECT_NE(mine.encode(), other.encode());
  EXPECT_NE(account::fingerprint(mine), account::fingerprint(other));
}

// Computed independently: b3sum --derive-key "kestrove/v1/fingerprint" --length 60 over the record above,
// each 5-byte group taken modulo 100,000 in Python. The ninth group shows a kept leading zero.
TEST(Fingerprint, KnownKeysGiveTheKnownDigits) {
  EXPECT_EQ(account::fingerprint(known_secret().public_keys(sequential_id(0))),
            "29124 78599 47425 72317 93155 69511 92293 19303 02583 22170 75321 27289");
}

// Twelve groups of five digits and eleven spaces make 71 characters. The spaces are at 5, 11 and
// so on to 65, the positions where at % 6 is 5.
TEST(Fingerprint, IsAlwaysTwelveGroupsOfFiveDigits) {
  test::FixedRandom random;
  for (int i = 0; i < 50; ++i) {
    const std::string text = account::fingerprint(AccountSecret::generate(random).public_keys(Id16::random(random)));
    SCOPED_TRACE(text);
    EXPECT_EQ(text.size(), account::kFingerprintSize);
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at % 6 == 5) {
        EXPECT_EQ(text[at], ' ') << at;
      } else {
        EXPECT_TRUE(text[at] >= '0' && text[at] <= '9') << at;
      }
    }
  }
}

// The source hands out 64 chosen bytes, so the test also fixes the order of the draws: first the
// X25519 secret, then the seed.
TEST(AccountSecret, GenerateDrawsBothHalvesIndependently) {
  test::FixedRandom random(from_hex(std::string(kX25519Secret) + std::string(kEd25519Seed)));
  const AccountSecret secret = AccountSecret::generate(random);
  EXPECT_EQ(to_hex(secret.x25519_secret().view()), kX25519Secret);
  EXPECT_EQ(to_hex(secret.ed25519_seed().view()), kEd25519Seed);
}

// Ed25519 signatures are deterministic, which is why the second check can compare a whole
// signature instead of only verifying it.
TEST(AccountSecret, SignsWithTheSeedOfItsPublicKey) {
  const AccountSecret secret = known_secret();
  const auto keys = secret.public_keys(sequential_id(0));
  const Bytes message = {'k', 'e', 's', 't'};
  const auto signature = secret.sign(message);
  EXPECT_TRUE(crypto::ed25519_verify(keys.ed25519, message, signature).has_value());
  // RFC 8032 test 1: the empty message.
  EXPECT_EQ(
      to_hex(secret.sign({})),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
      "e24655141438e7a100b");
}

// Computed independently: b3sum --derive-key "kestrove/v1/recovery-check" over x25519_secret || ed25519_seed.
TEST(AccountSecret, RecoveryCheckKeyIsTheKnownDerivation) {
  EXPECT_EQ(to_hex(known_secret().recovery_check_key().view()),
            "b45c8d5adfffebb9c78f4ff6d8a39d7f0c10e78965b45e09baccb6eb3a8e6f9e");
}

TEST(SecretPlaintext, IsTheKnownRecordAndRoundTrips) {
  const SecretBuffer plaintext = account::secret_plaintext(known_secret());
  // 112 bytes: 40 for the label field and 36 for each counted secret.
  ASSERT_EQ(plaintext.size(), account::kSecretPlaintextSize);
  EXPECT_EQ(to_hex(plaintext.view()), "00000024" + to_hex(as_bytes("kestrove/v1/account-secret-plaintext")) +
                                          "00000020" + std::string(kX25519Secret) + "00000020" +
                                          std::string(kEd25519Seed));
  auto back = account::secret_from_plaintext(plaintext.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same_secret(*back, known_secret()));
}

TEST(SecretPlaintext, RefusesEveryDamagedForm) {
  const SecretBuffer plaintext = account::secret_plaintext(known_secret());
  const Bytes good(plaintext.view().begin(), plaintext.view().end());
  // x25519_secret count at 40..43, ed25519_seed count at 76..79.
  Bytes x_short = drop_last(good, 1);
  // These two repeat the count cases of the public-key record at the offsets of this one, 43 and
  // 79.
  x_short[43] = 31;
  Bytes ed_long = plus_byte(good, 0);
  ed_long[79] = 33;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"other label", with_byte(good, 39, 'T')},
      {"public-key record", known_secret().public_keys(sequential_id(0)).encode()},
      {"31-byte x25519 secret", x_short},
      {"33-byte ed25519 seed", ed_long},
      {"one trailing byte", plus_byte(good, 0)},
  };
  for (std::size_t cut = 1; cut < good.size(); ++cut)
    cases.push_back({"cut by " + std::to_string(cut), drop_last(good, cut)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = account::secret_from_plaintext(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "ongeldige vorm");
  }
}

// The account id has a fixed length and so no count: 4 + 26 + 16 gives 46, and 4 + 25 + 16 gives
// 45. The label is what separates the password copy from the recovery copy of the same account.
TEST(WrapAad, IsTheLabelFieldAndTheAccountId) {
  const Bytes password = account::aad(account::WrapLabel::AccountSecret, sequential_id(0));
  const Bytes recovery = account::aad(account::WrapLabel::RecoveryWrap, sequential_id(0));
  EXPECT_EQ(password.size(), 46u);
  EXPECT_EQ(recovery.size(), 45u);
  EXPECT_EQ(to_hex(password),
            "0000001a" + to_hex(as_bytes("kestrove/v1/account-secret")) + "009e604a6e419cd6a010ed980eea3d8a");
  EXPECT_EQ(to_hex(recovery),
            "00000019" + to_hex(as_bytes("kestrove/v1/recovery-wrap")) + "009e604a6e419cd6a010ed980eea3d8a");
}

TEST(Wrap, SealsOneHundredFiftyFourBytesThatOpenOnlyForTheirAccountLabelAndKey) {
  test::FixedRandom random;
  const AccountSecret secret = known_secret();
  const SecretKey32 kek = filled_key(0x5a);
  const Bytes wrapped = account::wrap(secret, account::WrapLabel::AccountSecret, sequential_id(0), kek, random);
  // 154 is the 112-byte plaintext plus 42 bytes of envelope, of which the first two are version
  // and algorithm.
  ASSERT_EQ(wrapped.size(), account::kWrappedSize);
  EXPECT_EQ(wrapped[0], 0x01);
  EXPECT_EQ(wrapped[1], 0x01);

  auto opened = account::unwrap_account_secret(wrapped, sequential_id(0), kek);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(same_secret(*opened, secret));

  struct Case {
    std::string_view name;
    CryptoResult<AccountSecret> result;
  };
  // Each case differs from the successful call in one argument, so the refusal can't come from
  // anything else.
  const Case refusals[] = {
      {"another account", account::unwrap_account_secret(wrapped, sequential_id(1), kek)},
      {"another key", account::unwrap_account_secret(wrapped, sequential_id(0), filled_key(0x5b))},
      {"the recovery label", account::unwrap(wrapped, account::WrapLabel::RecoveryWrap, sequential_id(0), kek)},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    // All three read the same, so the caller can't tell a wrong key from a wrong account or label.
    EXPECT_EQ(c.result.error().message(), "ontcijferen mislukt");
  }
}

// Walks over all 154 positions. The first two bytes are judged before decryption and have errors
// of their own; a change in any of the other bytes makes authentication fail.
TEST(Wrap, EveryChangedByteIsRefusedWithTheEnvelopeError) {
  test::FixedRandom random;
  const SecretKey32 kek = filled_key(0x5a);
  const Bytes wrapped = account::wrap(known_secret(), account::WrapLabel::AccountSecret, sequential_id(0), kek, random);
  for (std::size_t at = 0; at < wrapped.size(); ++at) {
    SCOPED_TRACE(at);
    const auto opened = account::unwrap_account_secret(flip_bit(wrapped, at), sequential_id(0), kek);
    ASSERT_FALSE(opened.has_value());
    // Both bytes start as 0x01 and become 0x00 when flipped, the value the error carries.
    const CryptoError expected = at == 0   ? CryptoError::unsupported_version(0x00)
                                 : at == 1 ? CryptoError::unsupported_algorithm(0x00)
                                           : CryptoError::decrypt_failed();
    EXPECT_EQ(opened.error(), expected);
  }
  // 154 - 113 leaves 41 bytes, one less than the 42 of an envelope without content, so this fails
  // on form and not on decryption.
  const auto cut = account::unwrap_account_secret(drop_last(wrapped, 113), sequential_id(0), kek);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), CryptoError::malformed());
}

// The inputs are equal except for the random bytes drawn, so equal output would mean that a nonce
// was used twice.
TEST(Wrap, TwoWrapsDifferAndBothOpen) {
  test::FixedRandom random;
  const AccountSecret secret = known_secret();
  const SecretKey32 kek = filled_key(0x5a);
  const Bytes first = account::wrap(secret, account::WrapLabel::AccountSecret, sequential_id(0), kek, random);
  const Bytes second = account::wrap(secret, account::WrapLabel::AccountSecret, sequential_id(0), kek, random);
  EXPECT_NE(first, second);
  for (const Bytes* wrapped : {&first, &second}) {
    auto opened = account::unwrap_account_secret(*wrapped, sequential_id(0), kek);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(same_secret(*opened, secret));
  }
}

TEST(Wrap, AnEnvelopeThatIsNotASecretRecordIsMalformed) {
  test::FixedRandom random;
  const SecretKey32 kek = filled_key(0x5a);
  const Bytes not_a_secret = known_secret().public_keys(sequential_id(0)).encode();
  // Sealed directly, because account::wrap takes only an AccountSecret. Key and associated data
  // are right, so the envelope opens and the error can only come from reading the record inside.
  const Bytes wrapped =
      primitives::seal(kek, account::aad(account::WrapLabel::AccountSecret, sequential_id(0)), not_a_secret, random);
  const auto opened = account::unwrap_account_secret(wrapped, sequential_id(0), kek);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), CryptoError::malformed());
}

TEST(RecoveryWrap, OpensWithTheCodeAsTypedButNotAsThePasswordCopy) {
  test::FixedRandom random;
  const AccountSecret secret = known_secret();
  const RecoveryCode code = RecoveryCode::generate(random);
  const Bytes wrapped = account::wrap_account_secret_for_recovery(secret, sequential_id(0), code, random);
  ASSERT_EQ(wrapped.size(), account::kWrappedSize);

  // Goes through the display text and back, as a user typing the code would.
  auto typed = RecoveryCode::parse(code.to_display().text());
  ASSERT_TRUE(typed.has_value());
  auto opened = account::unwrap_account_secret_with_recovery(wrapped, sequential_id(0), *typed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(same_secret(*opened, secret));

  // The same key bytes under the other label, or another account, or another code: refused.
  const SecretKey32 recovery_kek = code.recovery_kek();
  // The key is the right one here, so only the label in the associated data makes this fail; the
  // next case tries the reverse.
  const auto as_password_copy = account::unwrap_account_secret(wrapped, sequential_id(0), recovery_kek);
  ASSERT_FALSE(as_password_copy.has_value());
  EXPECT_EQ(as_password_copy.error(), CryptoError::decrypt_failed());
  const Bytes password_copy = account::wrap(secret, account::WrapLabel::AccountSecret, sequential_id(0), recovery_kek, random);
  const auto as_recovery_copy = account::unwrap_account_secret_with_recovery(password_copy, sequential_id(0), code);
  ASSERT_FALSE(as_recovery_copy.has_value());
  EXPECT_EQ(as_recovery_copy.error(), CryptoError::decrypt_failed());
  // Here and in the next check one thing is off: first the account, then the code.
  const auto other_account = account::unwrap_account_secret_with_recovery(wrapped, sequential_id(1), code);
  ASSERT_FALSE(other_account.has_value());
  EXPECT_EQ(other_account.error(), CryptoError::decrypt_failed());
  const auto other_code = account::unwrap_account_secret_with_recovery(wrapped, sequential_id(0), RecoveryCode::generate(random));
  ASSERT_FALSE(other_code.has_value());
  EXPECT_EQ(other_code.error(), CryptoError::decrypt_failed());
}

}  // namespace
}  // namespace kestrove::core
