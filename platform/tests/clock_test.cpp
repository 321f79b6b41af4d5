/*
 * Tests the system clock against the kernel's boot-time clock, and the fake clock against time
 * that the test moves by hand. Sleeps run on a second thread while the test raises a flag or moves
 * time. A sleep returns true when its time has passed and false when its flag ended it. The last
 * test reads a fake clock through the core's own clock interface.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <time.h>

#include "kestrove/core/clock.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/clock/fake_clock.h"

namespace kestrove::platform::clock {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, ContinuousTimeIsBootTimeAndSleepsEndOnTheirFlag) {
  const auto& clock = system_clock();
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto measured = clock.continuous_now();
  EXPECT_NEAR(std::chrono::duration<double>(measured).count(), boot.tv_sec + boot.tv_nsec / 1e9, 0.5);

  core::CancelFlag never;
  const auto before = clock.continuous_now();
  EXPECT_TRUE(clock.sleep_for(20ms, never));
  EXPECT_GE(clock.continuous_now() - before, 20ms);

  core::CancelFlag flag;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(30s, flag); });
  // Lets the sleeper get into its sleep first. If it has not, the result is still false, as the
  // last check of this test shows.
  std::this_thread::sleep_for(20ms);
  flag.cancel();
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_FALSE(clock.sleep_for(1ms, flag)) << "a raised flag ends a sleep before it starts";
}

TEST(FakeClock, SleepersWakeOnlyWhenTheTestMovesTime) {
  FakeClock clock;
  core::CancelFlag never;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(60s, never); });
  // Time may move only once the sleeper waits; otherwise it could count its 60 s from the later
  // moment.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  // 59 of the 60 s have passed, so the sleeper gets 30 ms of real time to wake wrongly.
  EXPECT_EQ(sleeper.wait_for(30ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());

  core::CancelFlag flag;
  auto cancelled = std::async(std::launch::async, [&] { return clock.sleep_for(60s, flag); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  flag.cancel();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());

  const auto wall = clock.wall_now();
  clock.advance(2s);
  EXPECT_EQ(clock.wall_now() - wall, 2s);
}

// Handed to the core as its clock seam, a FakeClock's wall time is what the core reads, and it moves with the test.
TEST(FakeClock, IsTheCoreClockSeamThroughItsWallTime) {
  FakeClock clock;
  const core::Clock& seam = clock;
  EXPECT_EQ(seam.now(), clock.wall_now());
  EXPECT_EQ(seam.now_ms(), 1704164645000);  // 2024-01-02 03:04:05 UTC
  EXPECT_EQ(seam.tz_offset_minutes(), 0);
  clock.advance(1500ms);
  EXPECT_EQ(seam.now_ms(), 1704164646500);
  clock.set_wall(std::chrono::system_clock::time_point{std::chrono::milliseconds{42}});
  EXPECT_EQ(seam.now_ms(), 42);

  // Compared with the core's own clock, not with a number, so this holds in whatever time zone the
  // machine is set to.
  const core::Clock& machine = system_clock();
  EXPECT_EQ(machine.tz_offset_minutes(), core::system_clock().tz_offset_minutes());
}

}  // namespace
}  // namespace kestrove::platform::clock
