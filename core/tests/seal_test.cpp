#include "kestrove/core/primitives/seal.h"

#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core::primitives {
namespace {

using test::from_hex;

SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return SecretKey32::from(raw);
}

TEST(SealEnvelope, SealedPlaintextOpensWithItsKeyAndAad) {
  test::FixedRandom random;
  const auto key = key_of(0x11);
  const auto aad = from_hex("aabbcc");
  const auto plaintext = from_hex("00112233445566778899");
  const Bytes envelope = seal(key, aad, plaintext, random);
  ASSERT_EQ(envelope.size(), plaintext.size() + kSymmetricOverhead);
  const auto opened = open(key, aad, envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->view(), plaintext));
}

}  // namespace
}  // namespace kestrove::core::primitives
