/*
 * Pins the JSON text written for WebAuthn assertions and attestations, and checks which answers
 * are accepted back. Two writers turn raw byte spans into text, a reader decides whether a text is
 * taken, and SecondFactor carries an answer together with its kind. One case feeds a writer's
 * output to the reader, so the two have to agree.
 */
#include "kestrove/client/account/webauthn.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::client::account {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WebauthnJson, AssertionIsOneCompactLineInKeyOrder) {
  // 0xfb 0xff encodes as "-_8" in base64url ("+/8=" in standard base64); two bytes leave no padding.
  const std::vector<std::uint8_t> id = {0xfb, 0xff};
  const std::vector<std::uint8_t> handle = {0x01, 0x02, 0x03, 0x04};
  // The arguments come in another order than the keys: "{}" is the client data ("e30") and "ad"
  // the authenticator data ("YWQ"), which sorts first in the output.
  EXPECT_EQ(webauthn_assertion_json(id, bytes("{}"), bytes("ad"), bytes("s"), handle),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"authenticatorData":"YWQ",)"
            R"("clientDataJSON":"e30","signature":"cw","userHandle":"AQIDBA"},"type":"public-key"})");
}

TEST(WebauthnJson, UserHandleIsNullOnlyWhenMissing) {
  const std::vector<std::uint8_t> id = {1};
  const auto none = webauthn_assertion_json(id, {}, {}, {}, std::nullopt);
  EXPECT_NE(none.find(R"("userHandle":null)"), std::string::npos) << none;
  const std::vector<std::uint8_t> empty;
  // An optional holding a zero-length span is still a given handle, so it is written as "" and not
  // as null.
  const auto given_empty = webauthn_assertion_json(id, {}, {}, {}, std::span<const std::uint8_t>(empty));
  EXPECT_NE(given_empty.find(R"("userHandle":"")"), std::string::npos) << given_empty;
}

TEST(WebauthnJson, AttestationTransportsAreNullWhenNoneAreGiven) {
  const std::vector<std::uint8_t> id = {0xff, 0xee, 0xdd};
  // Three bytes fill four base64url characters exactly: ff ee dd becomes "_-7d".
  EXPECT_EQ(webauthn_attestation_json(id, bytes("c"), bytes("ao"), {}),
            R"({"extensions":{},"id":"_-7d","rawId":"_-7d","response":{"attestationObject":"YW8",)"
            R"("clientDataJSON":"Yw","transports":null},"type":"public-key"})");
  EXPECT_NE(webauthn_attestation_json(id, {}, {}, {"usb", "nfc"}).find(R"("transports":["usb","nfc"])"),
            std::string::npos);
  // A transport that is not UTF-8 cannot make the writer fail.
  const auto odd = webauthn_attestation_json(id, {}, {}, {std::string("u\xff")});
  // The lone byte ff comes out as ef bf bd, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_NE(odd.find("\"transports\":[\"u\xef\xbf\xbd\"]"), std::string::npos) << odd;
}

// The answer comes from the platform's ceremony: only JSON within a small record's budget, nested no deeper
// than any reply, and UTF-8 throughout goes on to the server.
TEST(WebauthnAnswer, OnlyBoundedWellFormedJsonIsTaken) {
  struct Case {
    std::string name;
    std::string text;
    bool taken;
  };
  // The nested and the megabyte texts are well-formed JSON, so it is a limit that refuses them. In
  // the last case C3 opens a two-byte sequence, but 28 is no continuation byte.
  const Case cases[] = {
      {"an assertion", webauthn_assertion_json(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2},
                                               std::vector<std::uint8_t>{3}, std::vector<std::uint8_t>{4}, std::nullopt),
       true},
      {"not JSON", "{\"id\":", false},
      {"trailing text", "{} {}", false},
      {"nested ten thousand deep", std::string(10'000, '[') + std::string(10'000, ']'), false},
      {"a megabyte string", "{\"id\":\"" + std::string(std::size_t{1} << 20, 'a') + "\"}", false},
      {"not UTF-8", "{\"id\":\"\xC3\x28\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_webauthn_answer(c.text).has_value(), c.taken);
  }
}

TEST(SecondFactorValue, KeepsKindAndAnswer) {
  // The spaces around the digits must survive: the value is kept as typed, without trimming.
  const auto totp = SecondFactor::totp(" 123456 ");
  EXPECT_EQ(totp.kind(), FactorKind::Totp);
  EXPECT_EQ(totp.answer(), " 123456 ");
  auto passkey = SecondFactor::webauthn("{}");
  EXPECT_EQ(passkey.kind(), FactorKind::Webauthn);
  const SecondFactor moved = std::move(passkey);
  EXPECT_EQ(moved.answer(), "{}");
}

}  // namespace
}  // namespace kestrove::client::account
