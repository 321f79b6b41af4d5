/*
 * Gives wall-clock time in milliseconds since the epoch and the local UTC offset in minutes,
 * through one shared SystemClock.
 */
#include "kestrove/core/clock.h"

#include <ctime>

namespace kestrove::core {

std::int64_t SystemClock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int32_t SystemClock::tz_offset_minutes() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time cannot be determined the offset is 0, which callers cannot tell from UTC.
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);  // truncated toward zero, as the offset's minutes
}

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kestrove::core
