/*
 * Checks both ways of reading a clock, as milliseconds and as a time point, and the zone offset.
 * FixedClock supplies only milliseconds and offset, so its now() comes from the base class; the
 * system clock is bracketed between two direct readings.
 */
#include "kestrove/core/clock.h"

#include <gtest/gtest.h>

namespace kestrove::core {
namespace {

class FixedClock final : public Clock {
 public:
  // The final 123 would be lost if the time point were built from whole seconds.
  std::int64_t now_ms() const override { return 1'700'000'000'123; }
  std::int32_t tz_offset_minutes() const override { return 60; }
};

TEST(Clock, AClockThatKnowsOnlyMillisecondsGivesThatMomentAsItsTimePoint) {
  const FixedClock clock;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(),
            1'700'000'000'123);
}

TEST(Clock, TheSystemClockReadsTheSystemTimeInBothForms) {
  const auto before = std::chrono::system_clock::now();
  const auto moment = system_clock().now();
  const auto ms = system_clock().now_ms();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, moment);
  EXPECT_LE(moment, after);
  // now_ms() has no fraction, so the bounds are cut to milliseconds too: a start of 5.7 ms would
  // otherwise exceed a reading of 5.
  const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count();
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count(), ms);
  EXPECT_LE(ms, after_ms);
  // Offsets of real zones lie within a day.
  EXPECT_LT(std::abs(system_clock().tz_offset_minutes()), 24 * 60);
}

}  // namespace
}  // namespace kestrove::core
