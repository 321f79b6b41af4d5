// FakeClock: a Clock for tests whose time moves only when the test moves it. Sleepers block until advance()
// carries the continuous time past their due time (or their flag is raised); a FakeLoop on the same clock
// runs its timers as run_until_idle() advances it. Its time zone is UTC. Safe on every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kestrove/platform/clock/clock.h"

namespace kestrove::platform::clock {

class FakeClock : public Clock {
 public:
  // Starts at a wall time of 2024-01-02 03:04:05 UTC and a continuous time of 1000 s.
  FakeClock();

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::nanoseconds continuous_now() const override;
  bool sleep_for(std::chrono::nanoseconds duration, const core::CancelFlag& cancel) const override;
  std::int32_t tz_offset_minutes() const override { return 0; }

  // Moves both clocks forward and wakes the sleepers that are now due.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone (the continuous clock never goes back).
  void set_wall(std::chrono::system_clock::time_point wall);
  // How many threads are blocked in sleep_for now; lets a test wait until a sleeper is in place.
  std::size_t sleepers() const;
  // Blocks until at least `count` threads sleep (up to 10 s of real time); true when they do.
  bool wait_for_sleepers(std::size_t count) const;

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds continuous_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace kestrove::platform::clock
