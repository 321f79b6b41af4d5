#include "kestrove/core/append.h"

#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::FixedRandom;
using test::plus_byte;

Id16 id(std::uint8_t n) {
  Id16 out;
  out.bytes[0] = n;
  return out;
}

struct Fixture {
  FixedRandom random;
  AccountSecret owner = AccountSecret::generate(random);
  AccountPublicKeys owner_keys = owner.public_keys(id(7));
  FolderKeyRing ring = FolderKeyRing::create(id(1), random);
};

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
  EXPECT_EQ(good.verify(stranger).error(), CryptoError::not_allowed("owner"));
  // The right owner id with another account's key is a bad signature, not an identity fault.
  auto impostor = stranger;
  impostor.user = id(7);
  EXPECT_EQ(good.verify(impostor).error(), CryptoError::bad_signature());

  // Every byte of the signed fields other than the owner is covered by the signature.
  const auto encoded = good.encode();
  for (std::size_t at = 33; at < 89; ++at) {
    if (at >= 53 && at < 57) continue;  // the public key's count field: a layout fault, not a signature fault
    SCOPED_TRACE(at);
    auto changed = SignedAppendPublicKey::decode(test::flip_bit(encoded, at));
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->verify(f.owner_keys).error(), CryptoError::bad_signature());
  }
  auto bad_signature = good;
  bad_signature.signature[5] ^= 1;
  EXPECT_EQ(bad_signature.verify(f.owner_keys).error(), CryptoError::bad_signature());
}

}  // namespace
}  // namespace kestrove::core
