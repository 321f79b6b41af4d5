/*
 * Exercises both halves of appending to a folder: the owner's signed statement of the folder's
 * append public key, and node keys sealed to that key by someone who does not hold the ring. A
 * fixture supplies an owner and a key ring; tests rotate the ring where they need a second
 * generation. The signed key is encoded, decoded and verified, then damaged to see which check
 * refuses it. For node keys a local helper builds the sender's envelope by hand, and the ring
 * opens it by the generation named in its header.
 */
#include "kestrove/core/append.h"

#include <gtest/gtest.h>

#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::FixedRandom;
using test::plus_byte;

using test::id;

// Member order matters: the owner and the ring both draw from random while they are initialised,
// so it must be declared first. The owner is user 7 and the ring belongs to folder 1, the ids that
// the tests pass as the matching ones.
struct Fixture {
  FixedRandom random;
  AccountSecret owner = AccountSecret::generate(random);
  AccountPublicKeys owner_keys = owner.public_keys(id(7));
  FolderKeyRing ring = FolderKeyRing::create(id(1), random);
};

// Rotates before signing, so that signing the first generation's key instead of the current one
// would show.
TEST(SignedAppendPublicKey, SignsTheCurrentGenerationAndRoundTrips) {
  Fixture f;
  ASSERT_TRUE(f.ring.rotate(f.random).has_value());
  auto signed_key = SignedAppendPublicKey::sign(f.ring, id(1), id(7), f.owner);
  ASSERT_TRUE(signed_key.has_value());
  EXPECT_EQ(signed_key->generation, 2u);
  EXPECT_EQ(signed_key->public_key, f.ring.current_append().public_key);
  EXPECT_EQ(signed_key->signing_bytes().size(), SignedAppendPublicKey::kSigningSize);
  const auto encoded = signed_key->encode();
  ASSERT_EQ(encoded.size(), SignedAppendPublicKey::kEncodedSize);
  auto decoded = SignedAppendPublicKey::decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *signed_key);
  EXPECT_TRUE(decoded->verify(f.owner_keys).has_value());

  // Byte 56 ends the public key's count field, so 31 there claims one byte less than the key has.
  // Such faults must be caught by decode, before a signature is looked at.
  for (const auto& bad : {drop_last(encoded, 1), plus_byte(encoded, 0), test::with_byte(encoded, 56, 31),
                          test::with_byte(encoded, 108, 63), Bytes{}}) {
    EXPECT_EQ(SignedAppendPublicKey::decode(bad).error(), CryptoError::malformed());
  }
}

TEST(SignedAppendPublicKey, RefusesOtherUnitsOwnersAndAnyChangedField) {
  Fixture f;
  EXPECT_EQ(SignedAppendPublicKey::sign(f.ring, id(2), id(7), f.owner).error(), CryptoError::not_allowed("folder-id"));
  const auto good = SignedAppendPublicKey::sign(f.ring, id(1), id(7), f.owner).value();

  FixedRandom other_random({1, 2, 3});
  const auto stranger = AccountSecret::generate(other_random).public_keys(id(8));
  // This stranger has both the wrong id and the wrong key; getting the owner error shows that the
  // id is compared before the signature is checked.
  EXPECT_EQ(good.verify(stranger).error(), CryptoError::not_allowed("owner"));
  // The right owner id with another account's key is a bad signature, not an identity fault.
  auto impostor = stranger;
  impostor.user = id(7);
  EXPECT_EQ(good.verify(impostor).error(), CryptoError::bad_signature());

  // Every byte of the signed fields other than the owner is covered by the signature.
  const auto encoded = good.encode();
  // Covers 52 positions: 20 bytes before the count field and the 32 bytes of the key after it.
  for (std::size_t at = 33; at < 89; ++at) {
    if (at >= 53 && at < 57) continue;  // the public key's count field: a layout fault, not a signature fault
    SCOPED_TRACE(at);
    auto changed = SignedAppendPublicKey::decode(test::flip_bit(encoded, at));
    // The flipped form must still decode, or the refusal below would not come from the signature.
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->verify(f.owner_keys).error(), CryptoError::bad_signature());
  }
  auto bad_signature = good;
  bad_signature.signature[5] ^= 1;
  EXPECT_EQ(bad_signature.verify(f.owner_keys).error(), CryptoError::bad_signature());
}

// A kind-3 envelope as a writer without the ring makes one: HPKE to the append public key of `generation`,
// with the 6-byte header in front of the associated data.
Bytes appended_node_key(const FolderKeyRing& ring, std::uint32_t generation, const Id16& unit_id, const Id16& node_id,
                        ByteView plaintext) {
  Bytes out = {0x01, 0x03, 0, 0, 0, 0};
  // The generation goes in big-endian after the two leading bytes: generation 2 gives 01 03 00 00
  // 00 02.
  store_u32_be(out.data() + 2, generation);
  SecretKey32 ephemeral;
  // Preset, so the helper needs no random source. A real sender needs a fresh secret for each
  // message, since the key and nonce derive from it.
  ephemeral.fill()[0] = 0x77;
  auto context =
      hpke::setup_base_sender(ring.append_of(generation)->public_key, as_bytes(labels::kAppendNodeKey), ephemeral)
          .value();
  // Must be computed while out holds nothing but the header; once the encapsulated key is
  // appended, the prefix would no longer match the opener's.
  const Bytes aad = primitives::prefixed_aad(out, append::appended_node_key_aad(unit_id, node_id));
  out.insert(out.end(), context.enc.begin(), context.enc.end());
  Bytes ciphertext(plaintext.size() + crypto::kAeadTagSize);
  // The base nonce is used as it is because HPKE XORs it with the message's sequence number, which
  // is 0 for the first and here only message.
  crypto::chacha20poly1305_encrypt(context.key, context.base_nonce, aad, plaintext, ciphertext);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

TEST(AppendedNodeKey, OpensWithTheAppendSecretOfItsGeneration) {
  Fixture f;
  ASSERT_TRUE(f.ring.rotate(f.random).has_value());
  const auto key = NodeKey::generate(f.random);
  EXPECT_EQ(append::appended_node_key_aad(id(1), id(2)).size(), append::kAppendedNodeKeyAadSize);
  // Generation 1 must still open after the rotation, since envelopes sealed earlier stay in use.
  for (std::uint32_t generation : {1u, 2u}) {
    const auto sealed = appended_node_key(f.ring, generation, id(1), id(2), key.key.view());
    ASSERT_EQ(sealed.size(), append::kAppendedNodeKeySize);
    auto opened = append::open_appended_node_key(f.ring, id(1), id(2), sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(equal(opened->key, key.key));
  }
  const auto sealed = appended_node_key(f.ring, 2, id(1), id(2), key.key.view());
  EXPECT_EQ(append::open_appended_node_key(f.ring, id(3), id(2), sealed).error(),
            CryptoError::not_allowed("folder-id"));
  // The node id is present only in the associated data, so a wrong one surfaces as a failed tag,
  // unlike the folder id, which is compared with the ring's.
  EXPECT_EQ(append::open_appended_node_key(f.ring, id(1), id(3), sealed).error(), CryptoError::decrypt_failed());
  auto generation3 = sealed;
  // Byte 5 is the low byte of the generation. The error names the missing generation, so the key
  // lookup comes before any decryption.
  generation3[5] = 3;
  EXPECT_EQ(append::open_appended_node_key(f.ring, id(1), id(2), generation3).error(),
            CryptoError::no_key_for_generation(3));
  // Sealed correctly around 31 bytes, so the refusal is about length and not about the tag.
  const auto short_key = appended_node_key(f.ring, 1, id(1), id(2), Bytes(31));
  EXPECT_EQ(append::open_appended_node_key(f.ring, id(1), id(2), short_key).error(), CryptoError::malformed());
}

TEST(AppendedNodeKey, OneByteShortOrLongIsRefused) {
  Fixture f;
  const auto key = NodeKey::generate(f.random);
  const auto sealed = appended_node_key(f.ring, 1, id(1), id(2), key.key.view());
  const Bytes shorter(sealed.begin(), sealed.begin() + append::kAppendedNodeKeySize - 1);
  for (const auto& bad : {shorter, plus_byte(sealed, 0)}) {
    EXPECT_FALSE(append::open_appended_node_key(f.ring, id(1), id(2), bad).has_value());
  }
}

}  // namespace
}  // namespace kestrove::core
