#include "kestrove/platform/clock/clock.h"

#include <algorithm>

#include <time.h>

namespace kestrove::platform::clock {
namespace {

using namespace std::chrono_literals;

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return core::system_clock().now(); }

  std::chrono::nanoseconds continuous_now() const override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  bool sleep_for(std::chrono::nanoseconds duration, const core::CancelFlag& cancel) const override {
    const auto due = continuous_now() + duration;
    for (;;) {
      if (cancel.is_cancelled()) return false;
      const auto left = due - continuous_now();
      if (left <= 0ns) return true;
      // The flag's wait runs on the monotonic clock, which stops while the machine sleeps: wait in slices
      // and look at the continuous clock between them.
      const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(left, 1s));
      if (cancel.wait_for(slice)) return false;
    }
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kestrove::platform::clock
