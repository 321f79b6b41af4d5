// The one source of the current time for the store and the engine, so that every stored time (lease ends,
// pull times, creation and tamper times) comes from one place that a test can replace as a whole: core's clock
// seam, and the calendar helpers the engine needs of it.
#pragma once

#include <cstdint>
#include <string>

#include "kestrove/core/clock.h"

namespace kestrove::sync {

// The clock seam is core's (kestrove/core/clock.h); the store and the engine take it under these names.
using Clock = core::Clock;
using SystemClock = core::SystemClock;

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
