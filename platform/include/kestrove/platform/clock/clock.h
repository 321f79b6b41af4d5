// Clock: the two times a program reads. The wall clock says what time it is (for texts and stored dates);
// the continuous clock measures how long something waited and keeps counting while the computer sleeps
// (CLOCK_BOOTTIME), so a round planned for "60 s after the last one" is due after 60 s of real time even
// when the lid was shut in between. Sleeps wait on the continuous clock and end early when their flag is
// raised.
//
// The wall clock is the core's clock seam (core/clock.h): a Clock is a core::Clock whose now() is wall_now(),
// so one clock (a FakeClock in tests) can be handed to the core and to the programs' own parts alike.
//
// system_clock() is the machine's; FakeClock (fake_clock.h) is for tests. Both are safe on every thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "kestrove/core/cancel.h"
#include "kestrove/core/clock.h"

namespace kestrove::platform::clock {

class Clock : public core::Clock {
 public:
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Time since an arbitrary fixed start (boot), counting suspended time.
  virtual std::chrono::nanoseconds continuous_now() const = 0;
  // Blocks until `duration` has passed on the continuous clock or `cancel` is raised; true when the whole
  // time passed, false when the flag ended the sleep (also when it was raised before the call).
  [[nodiscard]] virtual bool sleep_for(std::chrono::nanoseconds duration, const core::CancelFlag& cancel) const = 0;

  // The core's seam, read from the wall clock; the time zone is the machine's unless a clock says otherwise.
  std::int64_t now_ms() const final {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  }
  std::chrono::system_clock::time_point now() const final { return wall_now(); }
  std::int32_t tz_offset_minutes() const override { return core::system_clock().tz_offset_minutes(); }
};

// The machine's clocks: system time (the core's system clock), and CLOCK_BOOTTIME. A sleep looks at the
// continuous clock again at least once a second, so it ends within a second of its due time when the machine
// slept through it.
const Clock& system_clock();

}  // namespace kestrove::platform::clock
