// Pins between the profile's map and the pins table: times in whole milliseconds, the id order, NULL e-mail.
#include "engine/core/pins.h"

#include <gtest/gtest.h>

#include "kestrove/client/utc_time.h"
#include "kestrove/test/ids.h"

namespace kestrove::sync::engine {
namespace {

using namespace std::chrono;

client::UtcTime at(std::string_view text) { return *client::parse_utc(text); }

TEST(EnginePins, TimesRoundTripInWholeMilliseconds) {
  struct Case {
    std::string_view name;
    std::int64_t ms;
    std::string_view text;
  };
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z"},
      {"one millisecond before the epoch", -1, "1969-12-31T23:59:59.999Z"},
      {"a recent time", 1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client::format_utc(utc_from_ms(c.ms)), c.text);
    EXPECT_EQ(utc_to_ms(at(c.text)), c.ms);
  }
  // A fraction of a millisecond is cut off, toward the past also before 1970.
  EXPECT_EQ(utc_to_ms(at("2023-11-14T22:13:20.123999999Z")), 1'700'000'000'123);
  EXPECT_EQ(utc_to_ms(at("1969-12-31T23:59:59.9995Z")), -1);
  // Counts the UTC time cannot hold read as the epoch.
  for (const auto ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                        std::int64_t{9'300'000'000'000'000}, std::int64_t{-9'300'000'000'000'000}}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(client::format_utc(utc_from_ms(ms)), "1970-01-01T00:00:00Z");
  }
}

TEST(EnginePins, RowsAndPinsConvertBothWaysAndListInIdOrder) {
  const auto low = kestrove::test::id(0x00, 1);
  const auto high = kestrove::test::id(0xff, 1);
  store::PinRow with_mail{high, {1, 2}, "11111", std::string("bo@example.test"), 1'600'000'000'001, true};
  store::PinRow without_mail{low, {3}, "22222", std::nullopt, -5, false};
  const auto pins = pins_map({with_mail, without_mail});
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins.begin()->first, low);
  EXPECT_FALSE(pins.at(low).email.has_value());
  EXPECT_EQ(pins.at(high).email, "bo@example.test");
  EXPECT_TRUE(pins.at(high).confirmed);
  for (const auto& row : {with_mail, without_mail}) {
    SCOPED_TRACE(row.fingerprint);
    EXPECT_EQ(pin_to_row(row.user_id, pin_from_row(row)), row);
  }
}

}  // namespace
}  // namespace kestrove::sync::engine
