// The one seam through which the layers read the current time, so that a test can replace the time of a whole
// component (stored times, certificate times, pin times, file ages) in one place. Implementations are safe to
// call from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrove::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch, UTC.
  virtual std::int64_t now_ms() const = 0;
  // The local time zone's current offset from UTC in minutes, positive east of Greenwich.
  virtual std::int32_t tz_offset_minutes() const = 0;
  // The current moment to the clock's own precision; by default the moment of now_ms.
  virtual std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{now_ms()}};
  }
};

// The operating system's clock and time zone, at the system clock's full precision. Stateless.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  std::int32_t tz_offset_minutes() const override;
  std::chrono::system_clock::time_point now() const override;
};

// The one SystemClock of the process, for the callers that are handed no clock.
const Clock& system_clock();

}  // namespace kestrove::core
