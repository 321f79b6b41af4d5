/*
 * Tests the reading of WebAuthn options from JSON into Creation and Request values. The strict
 * base64url decoding comes first, because challenges, user ids and credential ids arrive in that
 * form. The other two tests then separate what is required from what is optional: a required field
 * that is missing or unreadable fails the whole reading, while an optional one falls back to
 * another value or an empty list.
 */
#include "kestrove/appshared/webauthn/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrove::appshared::webauthn {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "AAECAwQFBgcICQoLDA0ODw" is 22 characters: the bytes 0..15.
constexpr const char* kChallenge = "AAECAwQFBgcICQoLDA0ODw";
// What kChallenge decodes to, built by counting so that the expectation does not rest on the
// decoder under test.
Bytes sixteen() {
  Bytes out;
  for (std::uint8_t i = 0; i < 16; ++i) out.push_back(i);
  return out;
}

// Padding may be absent, complete or partial, and both alphabets are accepted. 22 characters are
// five groups of four, giving 15 bytes, and two more giving the 16th. A remainder of one character
// holds just 6 bits, too few for a byte, so "AAECA" is refused.
TEST(WebAuthnBase64Url, DecodesStrictly) {
  struct Case {
    const char* name;
    const char* text;
    // Nothing means refused, which differs from empty bytes: an empty text decodes successfully to
    // no bytes.
    std::optional<Bytes> decoded;
  };
  const Case cases[] = {
      {"22 characters", kChallenge, sixteen()},
      {"already padded", "AAECAwQFBgcICQoLDA0ODw==", sixteen()},
      {"url alphabet", "-_-_", Bytes{0xfb, 0xff, 0xbf}},
      {"standard alphabet too", "+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"two characters", "YQ", bytes("a")},
      {"half padded", "YQ=", bytes("a")},
      {"empty", "", Bytes{}},
      {"4n+1 characters", "AAECA", std::nullopt},
      {"one character", "A", std::nullopt},
      {"a space inside", "AAEC AwQF", std::nullopt},
      {"a line break at the end", "YWJj\n", std::nullopt},
      {"padding in the middle", "YQ==YQ==", std::nullopt},
      {"another character", "YW*j", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_decode(c.text), c.decoded);
  }
}

TEST(WebAuthnCreation, ReadsWhatTheCeremonyNeeds) {
  const auto full = creation(R"({"publicKey":{"rp":{"id":"kestrove.nl","name":"Kestrove"},
      "user":{"id":"dXNlcg","name":"an@voorbeeld.nl","displayName":"An"},"challenge":"AAECAwQFBgcICQoLDA0ODw",
      "pubKeyCredParams":[{"type":"public-key","alg":-7}],
      "excludeCredentials":[{"type":"public-key","id":"YQ"},{"id":"Yg"}]}})");
  ASSERT_TRUE(full.has_value());
  // The challenge comes before the user id in Creation. The relying party's name and
  // pubKeyCredParams have no place in it, and the exclusion "Yg" counts although it has no type.
  EXPECT_EQ(*full, (Creation{"kestrove.nl", sixteen(), bytes("user"), "an@voorbeeld.nl", "An", {bytes("a"), bytes("b")}}));

  struct Case {
    const char* name;
    const char* json;
    std::optional<Creation> read;  // nothing: UnreadableOptions
  };
  // The first two cases are lenient: a display name that is not text is replaced by the user name,
  // and exclusions that are not an array become an empty list. The rest must fail, for a wrong
  // outer shape or a required field.
  const Case cases[] = {
      {"display name a number", R"({"publicKey":{"rp":{"id":"r"},"user":{"id":"YQ","name":"n","displayName":5},"challenge":"YQ"}})",
       Creation{"r", bytes("a"), bytes("a"), "n", "n", {}}},
      {"exclusions an object", R"({"publicKey":{"rp":{"id":"r"},"user":{"id":"YQ","name":"n"},"challenge":"YQ","excludeCredentials":{"id":"YQ"}}})",
       Creation{"r", bytes("a"), bytes("a"), "n", "n", {}}},
      {"no publicKey", R"({"rp":{"id":"r"}})", std::nullopt},
      {"publicKey an array", R"({"publicKey":[]})", std::nullopt},
      {"top level an array", R"([{"publicKey":{}}])", std::nullopt},
      {"not JSON", R"({"publicKey":)", std::nullopt},
      {"rp id missing", R"({"publicKey":{"rp":{},"user":{"id":"YQ","name":"n"},"challenge":"YQ"}})", std::nullopt},
      {"user id undecodable", R"({"publicKey":{"rp":{"id":"r"},"user":{"id":"Y Q","name":"n"},"challenge":"YQ"}})", std::nullopt},
      {"user name missing", R"({"publicKey":{"rp":{"id":"r"},"user":{"id":"YQ"},"challenge":"YQ"}})", std::nullopt},
      {"challenge 4n+1", R"({"publicKey":{"rp":{"id":"r"},"user":{"id":"YQ","name":"n"},"challenge":"YWJjZ"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = creation(c.json);
    if (c.read) {
      // ASSERT leaves the test at once, so the dereference below is not reached without a value.
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is(flows::AccountFlowError::Kind::UnreadableOptions));
    }
  }
}

// An array entry without a decodable id is skipped and the others keep their order. An entry that
// is not an object empties the whole list, so "YQ" is lost next to the bare "Yg". The reading
// itself still succeeds.
TEST(WebAuthnRequest, KeepsTheUsableCredentialsInOrder) {
  struct Case {
    const char* name;
    const char* allow;  // the value of allowCredentials, or nothing
    std::vector<Bytes> allowed;
  };
  const Case cases[] = {
      {"all usable", R"([{"id":"YQ"},{"id":"Yg"},{"id":"Yw"}])", {bytes("a"), bytes("b"), bytes("c")}},
      {"one without id, one undecodable", R"([{"id":"YQ"},{"type":"public-key"},{"id":"A"},{"id":5},{"id":"Yw"}])",
       {bytes("a"), bytes("c")}},
      {"one entry a bare text", R"([{"id":"YQ"},"Yg"])", {}},
      {"an object", R"({"id":"YQ"})", {}},
      {"absent", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text stays open after the challenge, so the list can be added or left out entirely; the
    // two braces further down close publicKey and the outer object.
    std::string json = R"({"publicKey":{"rpId":"kestrove.nl","challenge":")" + std::string(kChallenge) + "\"";
    if (c.allow != nullptr) json += std::string(R"(,"allowCredentials":)") + c.allow;
    json += "}}";
    const auto read = request(json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (Request{"kestrove.nl", sixteen(), c.allowed}));
  }
  // Unlike the credential list, these two are required: a missing rpId or a challenge that is a
  // number fails the reading.
  EXPECT_FALSE(request(R"({"publicKey":{"challenge":"YQ"}})").has_value());
  EXPECT_FALSE(request(R"({"publicKey":{"rpId":"r","challenge":7}})").has_value());
}

}  // namespace
}  // namespace kestrove::appshared::webauthn
