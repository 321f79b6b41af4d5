/*
 * Exercises the strict JSON layer and the small readers built on it: ids, chain heads, error
 * bodies and timestamps. A sample record with a reader of its own shows the rules for named,
 * unknown, missing and repeated keys; text goes through core::read_json, which parses it and hands
 * the document to the given reader. Failures come back as values with a detail text. The
 * error-body tests go one step further and check which failure a status and body turn into,
 * including the fallback when the body cannot be read.
 */
#include "kestrove/core/json.h"

#include <array>

#include <gtest/gtest.h>

#include "kestrove/client/api/datetime.h"
#include "kestrove/client/api/error_body.h"
#include "kestrove/client/api/head_json.h"

namespace kestrove::client::api {
namespace {

// A small record of each presence rule: {"id": uuid (required), "n": i64 (required), "tag": text (absent: "")}.
struct Sample {
  core::Id16 id;
  std::int64_t n = 0;
  std::string tag;
};
// The index of a key here is the index read_sample passes to the reader and also its place in the
// array form, so the two have to change together. Errors name the keys by these texts.
constexpr std::array<std::string_view, 3> kSampleKeys = {"id", "n", "tag"};

// The three calls do not report their outcome one by one; finish does, and the sample is handed
// out only after it succeeds. A half-filled record therefore does not reach the caller.
core::JsonResult<Sample> read_sample(const core::JsonDocument& document, const nlohmann::json& value) {
  Sample sample;
  core::RecordReader in(document, value, "Sample", kSampleKeys);
  in.required(0, sample.id, core::read_uuid);
  in.required(1, sample.n, core::read_i64);
  in.absent_default(2, sample.tag, core::read_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return sample;
}

constexpr std::string_view kId = "0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(StrictJson, ReadsObjectAndArrayFormsAndSkipsUnknownKeys) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view tag;
  };
  const std::string id = "\"" + std::string(kId) + "\"";
  // Objects may list their keys in any order, and a missing tag gives an empty text in both forms.
  // Inside x the repeated n belongs to another object, so it counts neither as the sample's n nor
  // as a duplicate of it.
  const Case cases[] = {
      {"plain", R"({"id":)" + id + R"(,"n":-3,"tag":"x"})", "x"},
      {"absent default", R"({"n":-3,"id":)" + id + "}", ""},
      {"unknown keys of any kind, even repeated",
       R"( {"x":{"a":[1,{"b":null}]},"id":)" + id + R"(,"x":[],"n":-3,"y":1.5,"tag":"x"} )", "x"},
      {"an unknown key repeated over an object with repeats of its own",
       R"({"x":{"n":1,"n":2},"x":0,"id":)" + id + R"(,"n":-3,"tag":"x"})", "x"},
      {"array form", "[" + id + R"(,-3,"x"])", "x"},
      {"array form without the trailing default", "[" + id + ",-3]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = core::read_json(c.text, read_sample);
    ASSERT_TRUE(sample.has_value()) << sample.error().detail;
    EXPECT_EQ(sample->id.to_uuid_text(), kId);
    EXPECT_EQ(sample->n, -3);
    EXPECT_EQ(sample->tag, c.tag);
  }
}

TEST(StrictJson, RefusesEveryUnreadableForm) {
  const std::string id = "\"" + std::string(kId) + "\"";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view detail;  // a part of the error, empty when any error will do
  };
  // The two large numbers are 2^63 and 2^64: the first still fits an unsigned 64-bit integer but
  // not the signed field, the second fits neither. In array form two elements are enough, because
  // tag has a default, so one is too short and four are too long. The byte 0xff cannot occur in
  // UTF-8.
  const Case cases[] = {
      {"empty text", "", ""},
      {"not JSON", "<html>", ""},
      {"trailing garbage", R"({"id":)" + id + R"(,"n":1} x)", ""},
      {"named key twice", R"({"id":)" + id + R"(,"n":1,"n":1})", "duplicate field `n`"},
      {"defaulted key twice", R"({"id":)" + id + R"(,"n":1,"tag":"a","tag":"a"})", "duplicate field `tag`"},
      {"missing required", R"({"n":1})", "missing field `id`"},
      {"empty object names the first required key", "{}", "missing field `id`"},
      {"null for a defaulted key", R"({"id":)" + id + R"(,"n":1,"tag":null})", ""},
      {"wrong type", R"({"id":)" + id + R"(,"n":"1"})", ""},
      {"fraction", R"({"id":)" + id + R"(,"n":1.0})", ""},
      {"above i64", R"({"id":)" + id + R"(,"n":9223372036854775808})", ""},
      {"above u64", R"({"id":)" + id + R"(,"n":18446744073709551616})", ""},
      {"bad uuid", R"({"id":"0f8e1a2b","n":1})", ""},
      {"record as string", "\"x\"", "expected struct Sample"},
      {"short array", "[" + id + "]", "invalid length 1, expected struct Sample with 3 elements"},
      {"long array", "[" + id + R"(,1,"a",2])", "invalid length 4"},
      {"bad UTF-8 in a string", "{\"id\":" + id + ",\"n\":1,\"tag\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = core::read_json(c.text, read_sample);
    ASSERT_FALSE(sample.has_value());
    // Searching for an empty text finds it at position 0, so cases without a detail pass on the
    // refusal alone.
    EXPECT_NE(sample.error().detail.find(c.detail), std::string::npos) << sample.error().detail;
  }
}

TEST(StrictJson, RefusesNestingOf128Containers) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 open containers are the deepest that still read; one more is refused.
  EXPECT_TRUE(core::parse_json(nested(127)).has_value());
  EXPECT_FALSE(core::parse_json(nested(128)).has_value());
  // These brackets are not even closed. The depth limit has to stop the parse early, with an
  // ordinary error instead of an exhausted stack.
  EXPECT_FALSE(core::parse_json(std::string(100000, '[')).has_value());
}

TEST(StrictJson, ReadsUuidInItsFourForms) {
  // The four forms are hyphenated, bare digits, braced and urn-prefixed. Case does not matter in
  // the digits or in the prefix, and every spelling gives the same id.
  const std::string_view forms[] = {
      "0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",          "0F8E1A2B3C4D4E5F8A9B0C1D2E3F4A5B",
      "{0f8e1a2b-3c4d-4e5f-8A9B-0c1d2e3f4a5b}",        "urn:uuid:0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
      "URN:UUID:0F8E1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B",
  };
  for (auto form : forms) {
    SCOPED_TRACE(form);
    const auto id = core::parse_uuid_any_form(form);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_uuid_text(), kId);
  }
  // Several of these have the right length, so counting characters is not enough: one has a hyphen
  // shifted by a place, one has its last hyphen at the end, and urn:uid:- is as long as the real
  // prefix. The others include 31 digits, a g among the digits, and parentheses for braces.
  const std::string_view bad[] = {
      "",
      "0f8e1a2b3c4d4e5f8a9b0c1d2e3f4a5",
      "0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5g",
      "(0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b)",
      "urn:uid:-0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
      "0f8e1a2b3-c4d-4e5f-8a9b-0c1d2e3f4a5b",
      "0f8e1a2b-3c4d-4e5f-8a9b0c1d2e3f4a5b-",
      "0f8e1a2b-3c4d4e5f8a9b0c1d2e3f4a5b",
  };
  for (auto form : bad) {
    SCOPED_TRACE(form);
    EXPECT_FALSE(core::parse_uuid_any_form(form).has_value());
  }
}

TEST(HeadJson, ReadsAnyHashLengthAndAnchorsOnly32Bytes) {
  const std::string hash32(43, 'A');
  // The sequence number is 2^64 - 1, the largest the field holds. The keys arrive as hash, seq and
  // an unknown x, but are written back as seq and hash only.
  auto head = core::read_json(R"({"hash":")" + hash32 + R"(","seq":18446744073709551615,"x":1})", read_head_json);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->seq, 18446744073709551615u);
  ASSERT_TRUE(head->anchor().has_value());
  EXPECT_EQ(head->to_json().dump(), R"({"seq":18446744073709551615,"hash":")" + hash32 + "\"}");

  // AAAA decodes to 3 bytes. Such a head still reads, and the length is judged only when an anchor
  // is asked for, so callers that need a 32-byte hash have to go through anchor().
  head = core::read_json(R"({"seq":1,"hash":"AAAA"})", read_head_json);
  ASSERT_TRUE(head.has_value());
  ASSERT_FALSE(head->anchor().has_value());
  EXPECT_EQ(head->anchor().error(), ClientError::integrity("De server gaf een ongeldige kop."));
  EXPECT_FALSE(core::read_json(R"({"seq":-1,"hash":""})", read_head_json).has_value());
  EXPECT_FALSE(core::read_json(R"({"seq":1,"hash":"AA=="})", read_head_json).has_value());
}

// The length of unpadded base64url for a number of zero bytes. 32 bytes give 128 / 3 = 42, plus 1
// for the remainder, so 43 characters; 31 give 42, and 33 divide evenly into 44.
std::string hash_text(std::size_t bytes) { return std::string(bytes * 4 / 3 + (bytes % 3 == 0 ? 0 : 1), 'A'); }

TEST(FailureFromReply, MapsErrorBodiesAndFallsBackToTheStatus) {
  const auto server = [](std::string code, std::string message, std::optional<std::string> reason,
                         std::uint16_t status) {
    return ApiFailure(ApiFailure::Server{code, message, reason, status});
  };
  // The empty braces leave the expected hash all zeros, which is what the letters A from hash_text
  // decode to.
  const auto conflict = [](std::uint64_t seq) { return ApiFailure(ApiFailure::ChainConflict{{seq, {}}}); };
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string body;
    ApiFailure expected;
  };
  const std::string unauthorized = "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.";
  // There are three outcomes. A chain_conflict with a 32-byte head becomes a conflict; with a
  // missing, null or wrongly sized head it stays a plain server failure that keeps its code and
  // message. A hash that is not valid base64url, such as a padded one, spoils the whole body, and
  // then only the status decides. A head beside any other code is ignored.
  const Case cases[] = {
      {"401 without body", 401, "", server("unauthorized", unauthorized, {}, 401)},
      {"401 with the server's text", 401, R"({"error":"unauthorized","message":"Weg."})",
       server("unauthorized", "Weg.", {}, 401)},
      {"reason", 403, R"({"error":"forbidden","message":"Nee.","reason":"quota"})",
       server("forbidden", "Nee.", "quota", 403)},
      {"null reason, no message", 400, R"({"error":"bad","reason":null})", server("bad", "", {}, 400)},
      {"chain conflict", 409,
       R"({"error":"chain_conflict","message":"m","head":{"seq":7,"hash":")" + hash_text(32) + "\"}}", conflict(7)},
      {"chain conflict without head", 409, R"({"error":"chain_conflict","message":"m"})",
       server("chain_conflict", "m", {}, 409)},
      {"chain conflict with null head", 409, R"({"error":"chain_conflict","message":"m","head":null})",
       server("chain_conflict", "m", {}, 409)},
      {"chain conflict with a 31-byte hash", 409,
       R"({"error":"chain_conflict","message":"m","head":{"seq":7,"hash":")" + hash_text(31) + "\"}}",
       server("chain_conflict", "m", {}, 409)},
      {"chain conflict with a 33-byte hash", 409,
       R"({"error":"chain_conflict","message":"m","head":{"seq":7,"hash":")" + hash_text(33) + "\"}}",
       server("chain_conflict", "m", {}, 409)},
      {"padded hash makes the body unreadable", 409,
       R"({"error":"chain_conflict","head":{"seq":7,"hash":")" + hash_text(32) + "=\"}}", status_failure(409)},
      {"hash outside the alphabet", 409,
       R"({"error":"chain_conflict","head":{"seq":7,"hash":"+)" + hash_text(32).substr(1) + "\"}}",
       status_failure(409)},
      {"head with another code is dropped", 400,
       R"({"error":"bad","message":"m","head":{"seq":7,"hash":")" + hash_text(32) + "\"}}",
       server("bad", "m", {}, 400)},
      {"no error key", 400, R"({"message":"m"})", status_failure(400)},
      {"error key twice", 400, R"({"error":"a","error":"b"})", status_failure(400)},
      {"error of the wrong type", 400, R"({"error":5})", status_failure(400)},
      {"HTML page", 503, "<html>Service Unavailable</html>", status_failure(503)},
      {"418 without body", 418, "", status_failure(418)},
      {"500 without body", 500, "", status_failure(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_from_reply(c.status, c.body), c.expected) << failure_from_reply(c.status, c.body).describe();
  }
  // The message for a status without a readable body contains the number, so the user can pass it
  // on.
  EXPECT_EQ(status_failure(503).server()->message,
            "De server is tijdelijk niet bereikbaar (status 503); probeer het zo opnieuw.");
}

}  // namespace
}  // namespace kestrove::client::api

namespace kestrove::client::api {
namespace {

TEST(DateTimeJson, ReadsRfc3339WithAnyOffsetAndRefusesTheRest) {
  const auto utc = core::read_json(R"("2024-02-29T12:00:00Z")", read_datetime);
  ASSERT_TRUE(utc.has_value());
  // 14:00 at two hours ahead of UTC is 12:00 UTC, so both texts name one instant.
  const auto shifted = core::read_json(R"("2024-02-29T14:00:00+02:00")", read_datetime);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(*utc, *shifted);
  EXPECT_EQ(write_datetime(*utc), "2024-02-29T12:00:00Z");
  // 2024 is a leap year, yet February has no 30th. The second text lacks the T and the offset. The
  // number is the same instant in Unix seconds, but only a string is read as a time.
  for (auto bad : {R"("2024-02-30T12:00:00Z")", R"("2024-02-29 12:00:00")", R"("yesterday")", "1709208000", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::read_json(bad, read_datetime).has_value());
  }
  // Null is accepted only through the optional reader; read_datetime refused it above.
  EXPECT_EQ(core::read_json("null", read_optional_datetime).value(), std::nullopt);
}

}  // namespace
}  // namespace kestrove::client::api
