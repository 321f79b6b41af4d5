// The web hand-over operations against the loopback server, and the reading of a poll reply.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/web_handover.h"
#include "kestrove/core/b64.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// Gives every byte of the pass its own value. The cast wraps around: index 15 gives ff and index
// 16 gives 00. Filling it in a lambda that is called at once allows the array to be const.
const std::array<std::uint8_t, kPassIdSize> kPass = [] {
  std::array<std::uint8_t, kPassIdSize> pass{};
  for (std::size_t i = 0; i < pass.size(); ++i) pass[i] = static_cast<std::uint8_t>(0xf0 + i);
  return pass;
}();
// Must stay below kPass: globals within one source file are initialised in the order they are
// written, and this one reads the pass.
const std::string kPassText = core::b64::encode(kPass);
// Encodes a run of zero bytes. The tests use it to get a field of an exact decoded length, such as
// 31, 32 or 33 bytes.
std::string zeros(std::size_t bytes) { return core::b64::encode(std::vector<std::uint8_t>(bytes, 0)); }

class WebHandoverEndpoints : public EndpointTest {};

TEST_F(WebHandoverEndpoints, SendExactlyTheRequestsOfTheInterface) {
  // Without padding, 43 characters stand for 32 bytes: 256 bits in groups of six need 42 full
  // characters and one partial.
  ASSERT_EQ(kPassText.size(), 43u);
  const std::vector<std::uint8_t> bundle = {1, 2, 3};
  const std::vector<WireCase> cases = {
      {"aanmaken", [](Api& a) { return web_doorgeven_aanmaken(a, kPass).has_value(); }, json_reply("{}"), "POST",
       "/api/v1/web/doorgeven", "", R"({"pas_id":")" + kPassText + R"("})"},
      {"peilen", [](Api& a) { return web_doorgeven_peilen(a, kPass).has_value(); }, json_reply("{}"), "POST",
       "/api/v1/web/doorgeven/peilen", "", R"({"pas_id":")" + kPassText + R"("})"},
      {"bundel", [&](Api& a) { return web_doorgeven_bundel(a, kPass, bundle).has_value(); }, Reply::empty(204), "POST",
       "/api/v1/web/doorgeven/bundel", "", R"({"bundel":"AQID","pas_id":")" + kPassText + R"("})"},
  };
  expect_wire(cases);
}

// A poll has three outcomes, and mixing them up matters: no answer yet is a success without a
// value, whereas a malformed answer is a failure.
TEST_F(WebHandoverEndpoints, ReadAPollAsNoAnswerAnAnswerOrUnreadable) {
  struct Case {
    std::string name;
    std::string body;
    // With the outer optional set, an empty inner one means no answer yet and a filled one is the
    // answer to expect.
    std::optional<std::optional<Peil>> result;  // none: unreadable
  };
  Peil answer;
  answer.browser_sleutel.fill(0);
  answer.mac = std::vector<std::uint8_t>(16, 0);
  Peil empty_mac = answer;
  empty_mac.mac.clear();
  // A bare member without braces, so that the cases can join it with a mac, or with itself to get
  // a duplicate key.
  const std::string key = R"("browser_sleutel":")" + zeros(32) + R"(")";
  // A missing or null browser_sleutel settles it as no answer, even if the mac beside it cannot be
  // decoded. The mac must still be a string, though: a number is refused without any key. Once
  // there is a key it must decode to exactly 32 bytes and the mac must be present, but an empty
  // mac is accepted.
  const Case cases[] = {
      {"empty object", "{}", std::optional<Peil>{}},
      {"key null", R"({"browser_sleutel":null})", std::optional<Peil>{}},
      {"key null, mac not base64url", R"({"browser_sleutel":null,"mac":"***"})", std::optional<Peil>{}},
      {"no key, mac present", R"({"mac":"AQID","other":[1]})", std::optional<Peil>{}},
      {"answer with a 16-byte mac", "{" + key + R"(,"mac":")" + zeros(16) + R"("})", std::optional<Peil>{answer}},
      {"answer with an empty mac", "{" + key + R"(,"mac":""})", std::optional<Peil>{empty_mac}},
      {"key of 31 bytes", R"({"browser_sleutel":")" + zeros(31) + R"(","mac":"AQ"})", std::nullopt},
      {"key of 33 bytes", R"({"browser_sleutel":")" + zeros(33) + R"(","mac":"AQ"})", std::nullopt},
      {"key padded", R"({"browser_sleutel":")" + zeros(32) + R"(=","mac":"AQ"})", std::nullopt},
      {"key without mac", "{" + key + "}", std::nullopt},
      {"key with mac null", "{" + key + R"(,"mac":null})", std::nullopt},
      {"mac not base64url", "{" + key + R"(,"mac":"A+"})", std::nullopt},
      {"key a number", R"({"browser_sleutel":5})", std::nullopt},
      {"mac a number without key", R"({"mac":5})", std::nullopt},
      {"key twice", "{" + key + "," + key + R"(,"mac":"AQ"})", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.body);
    const auto poll = web_doorgeven_peilen(api(), kPass);
    // Compares the outer optional only; the inner one is compared with the poll itself further
    // down.
    if (!c.result) {
      ASSERT_FALSE(poll.has_value());
      EXPECT_TRUE(is_unreadable(poll.error()));
      continue;
    }
    ASSERT_TRUE(poll.has_value()) << poll.error().describe();
    EXPECT_EQ(*poll, *c.result);
  }
}

TEST_F(WebHandoverEndpoints, RegistrationNeedsJsonAndTheBundleAnyTwoHundred) {
  // Any well-formed JSON will do here, not just an object, because the content is not used. The
  // last body includes its quotes, which makes it a JSON string.
  for (const std::string body : {"{}", "null", "[1]", R"("ok")"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    EXPECT_TRUE(web_doorgeven_aanmaken(api(), kPass).has_value());
  }
  // The same word without quotes is not JSON, and neither is an empty body, so both are unreadable
  // despite the successful status.
  for (const std::string body : {"", "ok"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto made = web_doorgeven_aanmaken(api(), kPass);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(is_unreadable(made.error()));
  }
  // The bundle call does not read the body of a successful reply, so the two bodies refused above
  // pass here.
  for (const std::string body : {"", "ok", "{}"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    EXPECT_TRUE(web_doorgeven_bundel(api(), kPass, {}).has_value());
  }
  // The reply has no body to take a code or text from, so the failure must be the fixed one for
  // its status.
  reply_next(Reply::empty(401));
  const auto expired = web_doorgeven_peilen(api(), kPass);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), status_failure(401));
}

}  // namespace
}  // namespace kestrove::client::api::test
