/*
 * Checks that a folder's key ring survives being sealed and opened, and that damaged or mismatched
 * input is refused with the right error. A ring is sealed under its current key, and opening it
 * with that key alone must bring back the older folder keys and the append secrets. Faults inside
 * the encryption are made by writing the plaintext by hand and sealing it under a valid key, so
 * the refusal comes from the parser and not from decryption. FixedRandom makes each run repeat the
 * same bytes.
 */
#include "kestrove/core/folder.h"

#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/encoding.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::FixedRandom;

Id16 unit(std::uint8_t n) { return test::id(n); }

// Used inside EXPECT_TRUE and EXPECT_FALSE, so a failing test prints true or false and no key
// bytes.
bool same_key(const SecretKey32& a, const SecretKey32& b) { return equal(a, b); }

TEST(FolderKeyRing, OneGenerationSealsTo127BytesAndOpensWithItsKey) {
  FixedRandom random;
  auto ring = FolderKeyRing::create(unit(1), random);
  EXPECT_EQ(FolderKeyRing::aad(unit(1)).size(), FolderKeyRing::kAadSize);
  const auto blob = ring.seal_ring(random);
  // The number is spelled out beside blob_size(1), so a format change that also adjusts blob_size
  // still fails here.
  EXPECT_EQ(blob.size(), 127u);
  EXPECT_EQ(blob.size(), FolderKeyRing::blob_size(1));

  // open_ring takes the key by move; the clone leaves the ring's own key in place for the
  // comparisons below.
  auto opened = FolderKeyRing::open_ring(unit(1), ring.current().clone(), blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->generation(), 1u);
  EXPECT_EQ(opened->current().generation, 1u);
  EXPECT_TRUE(same_key(opened->current().key, ring.current().key));
  EXPECT_EQ(opened->current_append().public_key, ring.current_append().public_key);
  EXPECT_EQ(opened->folder_id(), unit(1));
}

TEST(FolderKeyRing, RotatedTwiceOpensAllThreeGenerations) {
  FixedRandom random;
  auto ring = FolderKeyRing::create(unit(1), random);
  ASSERT_TRUE(ring.rotate(random).has_value());
  ASSERT_TRUE(ring.rotate(random).has_value());
  ASSERT_EQ(ring.generation(), 3u);
  const auto blob = ring.seal_ring(random);
  EXPECT_EQ(blob.size(), FolderKeyRing::blob_size(3));

  auto opened = FolderKeyRing::open_ring(unit(1), ring.current().clone(), blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->generation(), 3u);
  // Generations count from 1. Only the key of generation 3 was handed in, so the keys of 1 and 2
  // must have come out of the blob.
  for (std::uint32_t g = 1; g <= 3; ++g) {
    SCOPED_TRACE(g);
    ASSERT_NE(opened->key_of(g), nullptr);
    EXPECT_EQ(opened->key_of(g)->generation, g);
    EXPECT_TRUE(same_key(opened->key_of(g)->key, ring.key_of(g)->key));
    EXPECT_EQ(opened->append_of(g)->public_key, ring.append_of(g)->public_key);
    EXPECT_TRUE(same_key(opened->append_of(g)->secret, ring.append_of(g)->secret));
  }
  EXPECT_FALSE(same_key(ring.key_of(1)->key, ring.key_of(2)->key));
  // Just below and just above the held range, the lookup answers with a null pointer, so callers
  // have to test it before use.
  EXPECT_EQ(opened->key_of(0), nullptr);
  EXPECT_EQ(opened->key_of(4), nullptr);
}

TEST(FolderKeyRing, OpeningRefusesWrongKeysAndUnits) {
  FixedRandom random;
  auto ring = FolderKeyRing::create(unit(1), random);
  ASSERT_TRUE(ring.rotate(random).has_value());
  const auto blob = ring.seal_ring(random);

  auto wrong_bytes = ring.current().clone();
  wrong_bytes.key.fill()[0] ^= 1;
  EXPECT_EQ(FolderKeyRing::open_ring(unit(1), std::move(wrong_bytes), blob).error(), CryptoError::decrypt_failed());
  // The right key with another folder id fails like a wrong key, because the id is part of the
  // associated data.
  EXPECT_EQ(FolderKeyRing::open_ring(unit(2), ring.current().clone(), blob).error(), CryptoError::decrypt_failed());
  // A key of another generation fails before decryption, even with the right key bytes.
  auto other_generation = ring.current().clone();
  // The blob is of generation 2 and the key now claims 1. The error names the generation the blob
  // needs, not the one offered.
  other_generation.generation = 1;
  EXPECT_EQ(FolderKeyRing::open_ring(unit(1), std::move(other_generation), blob).error(),
            CryptoError::no_key_for_generation(2));
  auto zero = ring.current().clone();
  // Zero is handled apart: the error names the key's own 0 and not the blob's 2.
  zero.generation = 0;
  EXPECT_EQ(FolderKeyRing::open_ring(unit(1), std::move(zero), blob).error(), CryptoError::no_key_for_generation(0));
}

// Seals a hand-made plaintext as a ring blob of generation `generation` under `key`.
Bytes seal_plaintext(const SecretKey32& key, std::uint32_t generation, const Bytes& plaintext) {
  FixedRandom random;
  // The associated data is fixed to unit(1), so the result opens under that folder id only.
  return primitives::seal_gen(key, generation, FolderKeyRing::aad(unit(1)), plaintext, random);
}

// The plaintext of a generation-2 ring, with knobs for each fault.
Bytes ring_plaintext(std::uint32_t generation_field, std::size_t older_len, std::size_t append_secrets, bool trailing) {
  Encoder out(labels::kFolderKeyRingPlaintext);
  // A sound generation-2 ring has one older key of 32 bytes here and then two append secrets, one
  // for each generation. The arguments (2, 32, 2, false) give exactly that.
  out.put_u32(generation_field).put_bytes(Bytes(older_len, 0x11));
  for (std::size_t i = 0; i < append_secrets; ++i) out.put_bytes(Bytes(32, 0x22));
  if (trailing) out.put_u8(0);
  return std::move(out).finish();
}

TEST(FolderKeyRing, OpeningRefusesEveryDamagedPlaintext) {
  SecretKey32 key;
  key.fill()[0] = 9;
  // Proves that the hand-made plaintext is accepted when nothing is wrong with it. Without this,
  // the cases below could all be refused for a shared mistake in the helper.
  auto good = FolderKeyRing::open_ring(unit(1), FolderKey{key.clone(), 2},
                                       seal_plaintext(key, 2, ring_plaintext(2, 32, 2, false)));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(ring_plaintext(2, 32, 2, false).size(), FolderKeyRing::plaintext_size(2));

  struct Case {
    std::string_view name;
    Bytes plaintext;
  };
  auto other_label = ring_plaintext(2, 32, 2, false);
  // Index 10 lies past the four count bytes, in the seventh character of the label, so the label
  // changes while its length stays the same.
  other_label[10] ^= 1;
  const Case cases[] = {
      {"generation field differs from the key's", ring_plaintext(3, 32, 2, false)},
      {"older key entry of 31 bytes", ring_plaintext(2, 31, 2, false)},
      {"older key entry of 33 bytes", ring_plaintext(2, 33, 2, false)},
      {"missing append secret", ring_plaintext(2, 32, 1, false)},
      {"one trailing byte", ring_plaintext(2, 32, 2, true)},
      {"other label", other_label},
      {"empty plaintext", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = FolderKeyRing::open_ring(unit(1), FolderKey{key.clone(), 2}, seal_plaintext(key, 2, c.plaintext));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), CryptoError::malformed());
  }
}

TEST(FolderKeyRing, AppendPublicKeyIsTheX25519OfTheSecret) {
  SecretKey32 secret;
  secret.fill()[0] = 1;
  // Computed before the secret is moved into from_secret below.
  const auto expected = crypto::x25519_public_key(secret);
  EXPECT_EQ(FolderAppendKeys::from_secret(std::move(secret)).public_key, expected);
}

TEST(FolderKeyRing, BlobOneByteShortOrLongIsRefused) {
  FixedRandom random;
  auto ring = FolderKeyRing::create(unit(1), random);
  const auto blob = ring.seal_ring(random);
  for (const auto& bad : {test::drop_last(blob, 1), test::plus_byte(blob, 0)}) {
    // Asks just for a refusal and leaves open which error is given.
    EXPECT_FALSE(FolderKeyRing::open_ring(unit(1), ring.current().clone(), bad).has_value());
  }
}

}  // namespace
}  // namespace kestrove::core
