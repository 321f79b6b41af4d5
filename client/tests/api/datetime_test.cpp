// Date-times at the edges of what a UtcTime holds, with offsets and leap seconds, and the promise that every
// time we accept comes back unchanged after a write and a read.
#include "kestrove/client/api/datetime.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrove::client::api {
namespace {

using std::chrono::nanoseconds;

constexpr UtcTime kLatest{nanoseconds{std::numeric_limits<std::int64_t>::max()}};
constexpr UtcTime kEarliest{nanoseconds{std::numeric_limits<std::int64_t>::min()}};

// The first day a UtcTime holds begins before its earliest instant, so its start in nanoseconds overflows: count
// back from the day's end there.
UtcTime at(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  using std::chrono::days;
  if (day.time_since_epoch() < days{0}) return UtcTime{(day + days{1}) - (days{1} - time_of_day)};
  return UtcTime{day + time_of_day};
}

TEST(DateTimeRange, ChecksTheInstantAfterItsOffset) {
  using namespace std::chrono;
  const auto last_day = sys_days{year{2262} / 4 / 11};
  const auto first_day = sys_days{year{1677} / 9 / 21};
  struct Case {
    std::string_view text;
    std::optional<UtcTime> expected;
  };
  const Case cases[] = {
      // The offset carries it past the last representable instant: refused, never wrapped into 1677.
      {"2262-04-10T23:59:59-23:59", std::nullopt},
      // The offset carries it into the last day, which holds it: accepted.
      {"2262-04-10T23:47:16-04:22", at(last_day, hours{4} + minutes{9} + seconds{16})},
      {"2262-04-11T23:47:16.854775807Z", kLatest},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:00:00+23:59", at(last_day, minutes{1})},
      {"1677-09-21T00:12:43.145224192Z", kEarliest},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-20T20:00:00-05:00", at(first_day, hours{1})},
      {"1677-09-21T01:00:00+01:00", std::nullopt},
      {"1677-09-21T23:59:59+23:59", std::nullopt},
      {"1677-09-22T00:12:00+23:58", at(first_day, minutes{14})},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = core::read_json("\"" + std::string(c.text) + "\"", read_datetime);
    if (!c.expected) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().detail;
    EXPECT_EQ(*read, *c.expected);
    const auto again = core::read_json("\"" + write_datetime(*read) + "\"", read_datetime);
    ASSERT_TRUE(again.has_value()) << write_datetime(*read);
    EXPECT_EQ(*again, *read);
  }
}

// The first and the last day a UtcTime holds are written like any other: the first day begins before the
// earliest instant, so its time of day cannot be found by subtracting the day's start in nanoseconds.
TEST(DateTimeRange, WritesTheFirstAndTheLastDayExactly) {
  using namespace std::chrono;
  const auto first_day = sys_days{year{1677} / 9 / 21};
  struct Case {
    UtcTime time;
    std::string_view text;
  };
  const Case cases[] = {
      {kEarliest, "1677-09-21T00:12:43.145224192Z"},
      {kEarliest + nanoseconds{999}, "1677-09-21T00:12:43.145225191Z"},
      {at(first_day, hours{23} + minutes{59} + seconds{59}), "1677-09-21T23:59:59Z"},
      {at(first_day, hours{24}), "1677-09-22T00:00:00Z"},
      {kLatest, "2262-04-11T23:47:16.854775807Z"},
      {UtcTime{nanoseconds{-1}}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc(c.time), c.text);
    EXPECT_EQ(parse_utc(c.text), c.time);
  }
}

// A leap second is the last second of its minute: it reads as second 59, fraction kept, and never as the first
// second of the next minute (which could be the next day).
TEST(DateTimeRange, ReadsALeapSecondAsTheLastSecondOfItsMinute) {
  using namespace std::chrono;
  const auto day = sys_days{year{2016} / 12 / 31};
  struct Case {
    std::string_view text;
    std::optional<UtcTime> expected;
  };
  const Case cases[] = {
      {"2016-12-31T23:59:60Z", at(day, hours{23} + minutes{59} + seconds{59})},
      {"2016-12-31T23:59:60.5Z", at(day, hours{23} + minutes{59} + seconds{59} + milliseconds{500})},
      {"2017-01-01T00:59:60+01:00", at(day, hours{23} + minutes{59} + seconds{59})},
      {"2016-12-31T23:59:61Z", std::nullopt},
      {"2016-12-31T23:59:99Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_utc(c.text);
    EXPECT_EQ(read, c.expected);
  }
}

// Every instant a UtcTime holds is written as a text that reads back as the same instant, whatever offset
// the text is rewritten with.
TEST(DateTimeRange, EveryAcceptedTimeSurvivesAWriteAndARead) {
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> any_instant(std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max());
  std::uniform_int_distribution<int> any_offset(-(23 * 60 + 59), 23 * 60 + 59);
  constexpr std::int64_t kSecond = 1'000'000'000;
  for (int i = 0; i < 20'000; ++i) {
    std::int64_t count = any_instant(random);
    // A share of the instants sit right at the two ends, where the offset arithmetic could overflow.
    if (i % 4 == 1) count = std::numeric_limits<std::int64_t>::max() - (count & 0xFFFF'FFFF'FFFF);
    if (i % 4 == 2) count = std::numeric_limits<std::int64_t>::min() + (count & 0xFFFF'FFFF'FFFF);
    if (i % 8 == 3) count -= count % kSecond;
    const UtcTime time{nanoseconds{count}};
    const std::string text = format_utc(time);
    SCOPED_TRACE(text);
    ASSERT_EQ(parse_utc(text), time);

    // The same instant with an offset: shift the local time by whole minutes and say so in the text.
    const int offset = any_offset(random);
    std::int64_t shifted = 0;
    if (__builtin_add_overflow(count, std::int64_t{offset} * 60 * kSecond, &shifted)) continue;  // the local time overflows
    std::string local = format_utc(UtcTime{nanoseconds{shifted}});
    local.pop_back();  // "Z"
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    local += zone;
    SCOPED_TRACE(local);
    const auto read = parse_utc(local);
    ASSERT_EQ(read, time);
    ASSERT_EQ(parse_utc(format_utc(*read)), time);
  }
}

}  // namespace
}  // namespace kestrove::client::api
