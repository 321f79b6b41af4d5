// The one source of the current time for the store and the engine, so that every stored time (lease ends,
// pull times, creation and tamper times) comes from one place that a test can replace as a whole.
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrove::sync {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch, UTC.
  virtual std::int64_t now_ms() const = 0;
  // The local time zone's current offset from UTC in minutes, positive east of Greenwich.
  virtual std::int32_t tz_offset_minutes() const = 0;
};

// The operating system's clock and time zone. Stateless.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  std::int32_t tz_offset_minutes() const override;
};

namespace clock {
// The local date of the clock's current moment as "dd-mm-yyyy" (the year with at least four digits); the
// Unix epoch's date when the moment lies outside the calendar's range. Goes into conflict-copy names.
std::string date_label(const Clock& clock);

// Minutes of an offset in seconds, truncated toward zero (-9000 s gives -150).
std::int32_t offset_seconds_to_minutes(std::int64_t offset_seconds);

// a + b, held at the largest or smallest signed 64-bit value instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
}  // namespace clock

}  // namespace kestrove::sync
