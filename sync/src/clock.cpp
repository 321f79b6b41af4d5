/*
 * Turns a clock's milliseconds and zone offset into a day-month-year label, using integer
 * arithmetic throughout. date_label adds the offset with saturation, floors the sum to whole days
 * and passes the day count to civil_from_days.
 */
#include "kestrove/sync/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kestrove::sync {
namespace {

// The range of years a calendar date may have here; beyond it the label falls back to the epoch.
constexpr std::int64_t kMaxYear = 262143;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (days-from-civil inverse, exact for negative days).
CivilDate civil_from_days(std::int64_t days) {
  // Day zero becomes 0000-03-01, so a leap day falls at the end of its year. Day 0 gives 719468:
  // era 4, March-based year 1969, mp 10, which is January 1 and therefore year 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {year + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down: -1 ms over a day gives -1, so 1969-12-31, where plain division gives day 0. b must
// not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

namespace clock {

std::int32_t offset_seconds_to_minutes(std::int64_t offset_seconds) {
  return static_cast<std::int32_t>(offset_seconds / 60);  // C++ division truncates toward zero
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of b tells which end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::string date_label(const Clock& clock) {
  const std::int64_t offset_ms = static_cast<std::int64_t>(clock.tz_offset_minutes()) * 60'000;
  const std::int64_t local_ms = saturating_add(clock.now_ms(), offset_ms);
  CivilDate date = civil_from_days(floor_div(local_ms, 86'400'000));
  if (date.year > kMaxYear || date.year < -kMaxYear) date = {1970, 1, 1};
  char buffer[48];
  // The sign is printed apart so that the digits keep their padding: -5 becomes -0005.
  const char* sign = date.year < 0 ? "-" : "";
  const long long year = date.year < 0 ? -date.year : date.year;
  std::snprintf(buffer, sizeof buffer, "%02u-%02u-%s%04lld", date.day, date.month, sign, year);
  return buffer;
}

}  // namespace clock
}  // namespace kestrove::sync
