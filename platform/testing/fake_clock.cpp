/*
 * Keeps a wall time and a continuous time that change only through calls. Sleepers block on
 * changed_ until advance() brings the continuous time to their due time; a test can call
 * wait_for_sleepers() first, because a sleeper that starts after advance() counts from the later
 * time. mutex_ guards both times and the sleeper count.
 */
#include "kestrove/platform/clock/fake_clock.h"

#include <algorithm>

namespace kestrove::platform::clock {

using namespace std::chrono_literals;

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s), continuous_(1000s) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::scoped_lock lock(mutex_);
  return wall_;
}

std::chrono::nanoseconds FakeClock::continuous_now() const {
  std::scoped_lock lock(mutex_);
  return continuous_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds duration, const core::CancelFlag& cancel) const {
  std::unique_lock lock(mutex_);
  const auto due = continuous_ + duration;
  ++sleepers_;
  // Wakes wait_for_sleepers(), which watches the count on the same condition variable.
  changed_.notify_all();
  bool whole = true;
  // The flag has no hook into our condition variable: look at it in short real-time slices.
  while (continuous_ < due) {
    if (cancel.is_cancelled()) {
      whole = false;
      break;
    }
    changed_.wait_for(lock, 5ms);
  }
  if (whole && cancel.is_cancelled() && continuous_ < due) whole = false;
  --sleepers_;
  return whole;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  {
    std::scoped_lock lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    continuous_ += by;
  }
  changed_.notify_all();
}

// Wakes nobody, since sleepers wait on the continuous time alone.
void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::scoped_lock lock(mutex_);
  wall_ = wall;
}

std::size_t FakeClock::sleepers() const {
  std::scoped_lock lock(mutex_);
  return sleepers_;
}

bool FakeClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 10s, [&] { return sleepers_ >= count; });
}

}  // namespace kestrove::platform::clock
