/*
 * Compares the whole JSON text of a WebAuthn assertion and attestation against literals for fixed
 * byte fields, so key order, spacing and the encoding of every field are checked together.
 */
#include "kestrove/coreapi/account/webauthn.h"

#include <gtest/gtest.h>

namespace kestrove::coreapi::account {
namespace {

// Byte fields whose unpadded base64url text is known: "-_8" uses both URL-safe symbols, "AA" and "dQ" would carry
// "==" and "=" in padded form.
const std::vector<std::uint8_t> kCredential = {0xfb, 0xff};
// The bytes 7b 7d come out as "e30": sixteen bits fill two characters and part of a third.
const std::vector<std::uint8_t> kClientData = {'{', '}'};
// A length divisible by three needs no padding in either form: 01 02 03 gives "AQID".
const std::vector<std::uint8_t> kThree = {0x01, 0x02, 0x03};
const std::vector<std::uint8_t> kOne = {0x00};
const std::vector<std::uint8_t> kHandle = {'u'};

TEST(WebauthnJson, Assertion) {
  EXPECT_EQ(webauthn_assertion_json(kCredential, kClientData, kThree, kOne, std::span<const std::uint8_t>(kHandle)),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"authenticatorData":"AQID",)"
            R"("clientDataJSON":"e30","signature":"AA","userHandle":"dQ"},"type":"public-key"})");
  // Without a user handle the key stays in the object with the value null; it is not left out.
  EXPECT_EQ(webauthn_assertion_json(kCredential, kClientData, kThree, kOne, std::nullopt),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"authenticatorData":"AQID",)"
            R"("clientDataJSON":"e30","signature":"AA","userHandle":null},"type":"public-key"})");
}

TEST(WebauthnJson, Attestation) {
  EXPECT_EQ(webauthn_attestation_json(kCredential, kClientData, kThree, {"usb", "internal"}),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"attestationObject":"AQID",)"
            R"("clientDataJSON":"e30","transports":["usb","internal"]},"type":"public-key"})");
  // An empty transport list is written as null, not as an empty array.
  EXPECT_EQ(webauthn_attestation_json(kCredential, kClientData, kThree, {}),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"attestationObject":"AQID",)"
            R"("clientDataJSON":"e30","transports":null},"type":"public-key"})");
}

}  // namespace
}  // namespace kestrove::coreapi::account
