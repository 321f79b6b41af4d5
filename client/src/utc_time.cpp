#include "kestrove/client/utc_time.h"

#include <cstdint>
#include <cstdio>

namespace kestrove::client {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads `count` decimal digits at `at`; -1 when any is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string format_utc(UtcTime time) {
  // The day and the time of day from the nanosecond count itself. Turning the day back into nanoseconds to
  // subtract it would overflow on the first day a UtcTime holds (1677-09-21 starts before its earliest instant).
  constexpr std::int64_t kDay = 86'400'000'000'000;
  std::int64_t day_count = time.time_since_epoch().count() / kDay;
  std::int64_t time_of_day = time.time_since_epoch().count() % kDay;
  if (time_of_day < 0) {
    day_count -= 1;
    time_of_day += kDay;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{days{day_count}}};
  const std::chrono::hh_mm_ss clock{nanoseconds{time_of_day}};
  const auto fraction = static_cast<std::uint32_t>(clock.subseconds().count());
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  if (fraction == 0) {
    // whole seconds: no fraction
  } else if (fraction % 1'000'000 == 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%03u", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06u", fraction / 1'000);
  } else {
    length += std::snprintf(text + length, sizeof text - length, ".%09u", fraction);
  }
  return std::string(text, length) + "Z";
}

std::optional<UtcTime> parse_utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is a leap second. It reads as the last second of its minute (fraction kept), so it sorts after
  // every other second of that minute and never spills into the next minute, hour or day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const int whole_second = second == 60 ? 59 : second;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      fraction += (text[at] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int offset_hours = digits_at(zone, 1, 2), offset_mins = digits_at(zone, 4, 2);
    if (offset_hours < 0 || offset_mins < 0 || offset_hours > 23 || offset_mins > 59) return std::nullopt;
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (offset_hours * 60 + offset_mins);
  } else {
    return std::nullopt;
  }
  // The instant in whole seconds, offset applied: years 0 to 9999 and an offset below a day keep this far
  // inside 64 bits.
  std::int64_t seconds = std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86'400 +
                         hour * 3'600 + minute * 60 + whole_second - offset_minutes * 60;
  // A UtcTime counts nanoseconds in 64 bits, which reaches from 1677 to 2262. An instant outside that range is
  // refused rather than wrapped into a wrong time (a far-off "never expires" date would otherwise read as a
  // date in the past). The check is on the final instant, so every time accepted here is one that
  // format_utc writes and this function reads back. A negative second count with a fraction is rewritten as
  // one second more and a negative fraction, so the product below cannot overflow on the way to a value that
  // fits.
  std::int64_t sub = fraction;
  if (seconds < 0 && sub > 0) {
    seconds += 1;
    sub -= 1'000'000'000;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, sub, &count)) {
    return std::nullopt;
  }
  return UtcTime{nanoseconds{count}};
}

}  // namespace kestrove::client
