/*
 * Checks the day label made from a clock, the conversion of a zone offset from seconds to minutes,
 * and a cancel flag shared by threads. Each label case sets a fake clock to one instant and one
 * offset, so no real time or zone plays a part. The flag test uses real threads that can be joined
 * only after the flag is raised.
 */
#include "kestrove/sync/clock.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/sync/cancel.h"

#include "fakes/fake_clock.h"

namespace kestrove::sync {
namespace {

TEST(DateLabel, GivesTheLocalDate) {
  constexpr std::int64_t k2024 = 1704067200000;  // 2024-01-01T00:00:00Z
  const struct {
    std::int64_t now_ms;
    // Minutes east of UTC, negative to the west.
    std::int32_t offset;
    std::string label;
  } cases[] = {
      {0, 0, "01-01-1970"},
      {k2024 - 30 * 60'000, 60, "01-01-2024"},   // 23:30 UTC on 31 Dec 2023, one hour east
      {k2024 + 30 * 60'000, -60, "31-12-2023"},  // 00:30 UTC on 1 Jan 2024, one hour west
      {1709596800000, 0, "05-03-2024"},
      {-1, 0, "31-12-1969"},  // floor division: just before the epoch is the day before
      {std::numeric_limits<std::int64_t>::max(), 60, "01-01-1970"},
      {std::numeric_limits<std::int64_t>::min(), -60, "01-01-1970"},
  };
  // The last two cases push the instant past the ends of int64 once the offset is added, and the
  // label expected there is the epoch's day.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeClock clock(c.now_ms, c.offset);
    EXPECT_EQ(clock::date_label(clock), c.label);
  }
}

TEST(DateLabel, OffsetsTruncateTowardZero) {
  EXPECT_EQ(clock::offset_seconds_to_minutes(-9000), -150);
  EXPECT_EQ(clock::offset_seconds_to_minutes(19800), 330);
  // The case that tells truncation from floor division: -59 / 60 gives 0, where flooring would
  // give -1. The two above divide evenly.
  EXPECT_EQ(clock::offset_seconds_to_minutes(-59), 0);
}

TEST(CancelFlag, CheckFailsOnceRaisedAndWaitersWake) {
  core::CancelFlag flag;
  EXPECT_TRUE(check_cancelled(flag).has_value());
  std::thread first([&] { flag.wait(); });
  std::thread second([&] { flag.wait(); });
  flag.cancel();
  // Both joins return only if one cancel wakes every waiter; waking a single thread would hang
  // here.
  first.join();
  second.join();
  flag.cancel();
  EXPECT_TRUE(flag.is_cancelled());
  ASSERT_FALSE(check_cancelled(flag).has_value());
  EXPECT_EQ(check_cancelled(flag).error().kind(), SyncError::Kind::Cancelled);
  flag.wait();  // already raised: returns at once
}

}  // namespace
}  // namespace kestrove::sync
