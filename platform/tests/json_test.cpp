/*
 * Tests the JSON conventions in both directions: objects in which one recognised member names the
 * case, optional members, and moments as seconds since 1970 or 2001. Reading goes through a table
 * of texts with the expected outcome; writing is compared as dumped text.
 */
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/json.h"
#include "kestrove/platform/json/conventions.h"

namespace kestrove::platform::json {
namespace {

using namespace std::chrono_literals;

// A case is reported by its position in this list, so showStatus is 1.
constexpr std::string_view kCases[] = {"share", "showStatus", "notice"};

TEST(CaseObjects, ExactlyOneRecognisedMemberIsRead) {
  struct Case {
    const char* text;
    std::optional<std::size_t> index;  // nothing: refused
    bool wrong_count;
  };
  // An unrecognised member beside a recognised one is ignored. Two recognised members, or none,
  // are refused for their count; a value or document of the wrong type is refused for another
  // reason.
  const Case cases[] = {
      {R"({"showStatus":{}})", 1, false},
      {R"({"showStatus":{},"extra":1})", 1, false},
      {R"({"share":{"itemId":"x"},"notice":{"_0":"contentLost"}})", std::nullopt, true},
      {R"({"other":{}})", std::nullopt, true},
      {R"({})", std::nullopt, true},
      {R"({"share":"not an object"})", std::nullopt, false},
      {R"([])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = core::parse_json(c.text);
    ASSERT_TRUE(document.has_value());
    const auto found = read_case(document->root(), kCases);
    if (c.index) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->index, *c.index);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().detail == kWrongKeyCount, c.wrong_count);
    }
  }
}

TEST(CaseObjects, WrittenWithTheUnnamedPayloadUnderUnderscoreZeroAndOptionalsLeftOut) {
  nlohmann::json payload = nlohmann::json::object();
  payload[std::string(kUnnamedPayload)] = "contentLost";
  EXPECT_EQ(write_case("notice", payload).dump(), R"({"notice":{"_0":"contentLost"}})");
  EXPECT_EQ(write_case("showStatus").dump(), R"({"showStatus":{}})");
  nlohmann::json object = nlohmann::json::object();
  put_optional(object, "absent", std::optional<int>{});
  put_optional(object, "present", std::optional<int>{3});
  EXPECT_EQ(object.dump(), R"({"present":3})");
}

TEST(Moments, TheTwoEpochsAreThirtyOneYearsApart) {
  // From 1970 to 2001 is 31 × 365 + 8 leap days = 11323 days, times 86400 is 978307200 s.
  const Moment start_2001 = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
  EXPECT_EQ(seconds_since_1970(start_2001), 978307200.0);
  EXPECT_EQ(seconds_since_2001(start_2001), 0.0);
  // A double holds 90.5 s exactly from either epoch, so the round trip can be compared for
  // equality.
  const Moment later = start_2001 + 90s + 500ms;
  EXPECT_EQ(from_seconds_since_2001(seconds_since_2001(later)), later);
  EXPECT_EQ(from_seconds_since_1970(seconds_since_1970(later)), later);
  EXPECT_FALSE(from_seconds_since_1970(1e300).has_value());
  EXPECT_FALSE(from_seconds_since_1970(std::numeric_limits<double>::quiet_NaN()).has_value());
}

}  // namespace
}  // namespace kestrove::platform::json
