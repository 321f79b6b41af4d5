/*
 * Tests how raw anchor and version bytes become text and numbers, and how often a unit may be
 * pulled. Malformed input comes back as an empty optional, or as an empty string from for_core, so
 * callers have no exception to handle. The throttle gets the current time as an argument, which
 * lets its tests step through seconds and hours without waiting.
 */
#include "kestrove/appshared/provider/anchors.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

using namespace std::chrono_literals;

// Copies the characters unchanged and without a terminator, so an escape such as \xC3 reaches the
// parser as the single byte 0xC3.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(AnchorText, DecodesOnlyPlainAsciiWithoutWhiteSpace) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> decoded;
  };
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so that row is malformed; C3
  // A9 and C2 A0 are valid UTF-8 and are refused for not being ASCII. The non-breaking space
  // literal is split because \xA0 directly followed by 17 would be read as one longer hex escape.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"not UTF-8", {'3', 0xC3, 0x28}, std::nullopt},
      {"a space inside", bytes_of("3: 17"), std::nullopt},
      {"a trailing line break", bytes_of("3:17\r\n"), std::nullopt},
      {"a tab", bytes_of("3\t17"), std::nullopt},
      {"a non-ASCII letter", bytes_of("3:1\xC3\xA9"), std::nullopt},
      {"a non-breaking space", bytes_of("3\xC2\xA0" "17"), std::nullopt},
      {"an anchor", bytes_of("3:17"), "3:17"},
      {"other ASCII punctuation", bytes_of("a-b_c/9"), "a-b_c/9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anchor_text::decode(c.bytes), c.decoded);
    EXPECT_EQ(anchor_text::for_core(c.bytes), c.decoded.value_or(""));
  }
  EXPECT_EQ(anchor_text::encode("3:17"), bytes_of("3:17"));
  // Encoding accepts the empty string, but the way back does not: decoding empty bytes gives
  // nullopt, as the first row shows.
  EXPECT_TRUE(anchor_text::encode("").empty());
}

TEST(AnchorText, ReadsDecimalNumbersThatFitIn64Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The limit is the value, not the length: 2^64 - 1 passes even behind a long run of zeros, and
  // one more is refused instead of wrapping to 0. A sign, a space or a stray letter refuses the
  // whole text; no leading part such as the 4 of 4x2 is kept.
  const Case cases[] = {
      {"0042", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"000000000000000000000000000018446744073709551615", 18446744073709551615ULL},
      {"+42", std::nullopt},
      {"-1", std::nullopt},
      {"42 ", std::nullopt},
      {" 42", std::nullopt},
      {"", std::nullopt},
      {"4x2", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit three: a digit, but not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(anchor_text::number(bytes_of(c.text)), c.value);
  }
}

TEST(ItemVersionTextTest, ParsesExactlyTwoNumbersAroundOneColon) {
  struct Case {
    const char* text;
    std::optional<ItemVersionText> parsed;
  };
  // One bad half loses the whole pair, and each half has the same 64-bit limit:
  // 18446744073709551615 passes as the first number, 18446744073709551616 does not.
  const Case cases[] = {
      {"12:3", ItemVersionText{12, 3}},
      {"0:0", ItemVersionText{0, 0}},
      {"18446744073709551615:1", ItemVersionText{18446744073709551615ULL, 1}},
      {":3", std::nullopt},
      {"12:", std::nullopt},
      {":", std::nullopt},
      {"12:3:4", std::nullopt},
      {"12::3", std::nullopt},
      {"123", std::nullopt},
      {"", std::nullopt},
      {"12:a", std::nullopt},
      {"1b:3", std::nullopt},
      {"12: 3", std::nullopt},
      {"18446744073709551616:3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ItemVersionText::parse(bytes_of(c.text)), c.parsed);
  }
  EXPECT_EQ(ItemVersionText::parse(Bytes{'1', ':', 0xFF}), std::nullopt);
  EXPECT_EQ((ItemVersionText{12, 3}).text(), "12:3");
  // The largest value in the second half shows that text() writes all its digits and parse reads
  // them back.
  const ItemVersionText round{7, 18446744073709551615ULL};
  EXPECT_EQ(ItemVersionText::parse(bytes_of(round.text())), round);
}

TEST(ItemVersionTextTest, RequestedVersionIsTheFirstNumber) {
  EXPECT_EQ(requested_version(std::nullopt), std::nullopt);
  EXPECT_EQ(requested_version(bytes_of("12:3")), 12u);
  // A lone number is not taken as a version: without the colon the text does not parse, and the
  // result is the same as for no version at all.
  EXPECT_EQ(requested_version(bytes_of("12")), std::nullopt);
  EXPECT_EQ(requested_version(Bytes{}), std::nullopt);
}

TEST(PullThrottleTest, PullsAUnitAtMostOncePerInterval) {
  // A fixed moment, 50 years of 365 days after the clock's epoch, so the result does not depend on
  // when the test runs.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  PullThrottle throttle(10s);
  EXPECT_TRUE(throttle.should_pull("u", t0));
  EXPECT_FALSE(throttle.should_pull("u", t0));
  EXPECT_FALSE(throttle.should_pull("u", t0 + 9900ms));
  EXPECT_TRUE(throttle.should_pull("other", t0 + 9900ms)) << "units are throttled apart";
  // The interval is inclusive: exactly 10 s later is due. It also shows that a refusal is not
  // recorded, for the refused call at 9.9 s would otherwise have moved the next pull to 19.9 s.
  EXPECT_TRUE(throttle.should_pull("u", t0 + 10s));
  EXPECT_FALSE(throttle.should_pull("u", t0 + 19s)) << "the pull at 10 s was recorded";
}

TEST(PullThrottleTest, AFutureRecordIsReplacedByNow) {
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  PullThrottle throttle(10s);
  ASSERT_TRUE(throttle.should_pull("u", t0 + 1h));
  // The clock went back an hour: the unit is due, and from now on measured from the earlier time.
  EXPECT_TRUE(throttle.should_pull("u", t0));
  // Refused because the record is now t0. Had it stayed at t0 + 1h, this call would again look
  // like a clock set back and be let through, and so would every call in that hour.
  EXPECT_FALSE(throttle.should_pull("u", t0 + 5s));
  EXPECT_TRUE(throttle.should_pull("u", t0 + 10s));
}

}  // namespace
}  // namespace kestrove::appshared::provider
