// Clock: the two times a program reads. The wall clock says what time it is (for texts and stored dates);
// the continuous clock measures how long something waited and keeps counting while the computer sleeps
// (CLOCK_BOOTTIME), so a round planned for "60 s after the last one" is due after 60 s of real time even
// when the lid was shut in between. Sleeps wait on the continuous clock and end early when their flag is
// raised.
//
// system_clock() is the machine's; FakeClock (fake_clock.h) is for tests. Both are safe on every thread.
#pragma once

#include <chrono>

#include "kestrove/client/cancel.h"

namespace kestrove::platform::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Time since an arbitrary fixed start (boot), counting suspended time.
  virtual std::chrono::nanoseconds continuous_now() const = 0;
  // Blocks until `duration` has passed on the continuous clock or `cancel` is raised; true when the whole
  // time passed, false when the flag ended the sleep (also when it was raised before the call).
  [[nodiscard]] virtual bool sleep_for(std::chrono::nanoseconds duration,
                                       const client::CancelFlag& cancel) const = 0;
};

// The machine's clocks: system time, and CLOCK_BOOTTIME. A sleep looks at the continuous clock again at
// least once a second, so it ends within a second of its due time when the machine slept through it.
const Clock& system_clock();

}  // namespace kestrove::platform::clock
