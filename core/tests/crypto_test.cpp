#include <gtest/gtest.h>

#include "kestrove/core/crypto/signing.h"

#include "test_bytes.h"

namespace kestrove::core::crypto {
namespace {

using test::from_hex;

TEST(Ed25519, SignedMessageVerifiesAndAChangedOneDoesNot) {
  const auto seed = SecretKey32::from(std::span<const std::uint8_t, 32>(from_hex(std::string(64, '7')).data(), 32));
  const auto message = from_hex("0102030405");
  const auto public_key = ed25519_public_key(seed);
  const auto signature = ed25519_sign(seed, message);
  EXPECT_TRUE(ed25519_verify(public_key, message, signature).has_value());
  const auto verified = ed25519_verify(public_key, test::with_byte(message, 0, 9), signature);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), CryptoError::bad_signature());
}

}  // namespace
}  // namespace kestrove::core::crypto
