#include "kestrove/core/primitives/hpke.h"

#include <gtest/gtest.h>

#include "kestrove/core/crypto/signing.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core::hpke {
namespace {

using test::from_hex;

TEST(HpkeEnvelope, SealedPlaintextOpensWithTheRecipientSecret) {
  test::FixedRandom random;
  const SecretKey32 secret = derive_key_pair(from_hex("01"));
  const auto recipient = crypto::x25519_public_key(secret);
  const auto plaintext = from_hex("0102030405060708");
  const auto envelope = hpke_seal(recipient, "kestrove/v1/test", from_hex("aa"), plaintext, random);
  ASSERT_TRUE(envelope.has_value());
  ASSERT_EQ(envelope->size(), plaintext.size() + 50);
  const auto opened = hpke_open(secret, "kestrove/v1/test", from_hex("aa"), *envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->view(), plaintext));
}

}  // namespace
}  // namespace kestrove::core::hpke
