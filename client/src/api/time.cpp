/*
 * Converts between DateTime, held as whole Unix seconds plus nanoseconds, and RFC 3339 text, and
 * reads such text from JSON values. Writing splits the seconds into a day number and a second of
 * the day and turns the day into a date with civil_from_days. Parsing walks the text once with a
 * shared position, checks the ranges, and goes back to seconds through days_from_civil. Both
 * directions round towards the past for times before 1970, so the nanoseconds count forward from
 * the second.
 */
#include "kestrove/client/api/time.h"

#include <array>
#include <cstdio>

namespace kestrove::client::api {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Days since 1970-01-01 of a proleptic Gregorian date (the civil-from-days inverse of H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years run from March here, so that a leap day is the last day of its year. January and
  // February therefore belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero; taking off 399 first makes it round down for negative years.
  // Year -1 gives -400 / 400 = -1, which leaves year_of_era at 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives 155
  // / 5 = 31, May 308 / 5 = 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Undoes days_from_civil step by step: era, year of the era, day of the March-based year, then
// month and day.
constexpr Civil civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  // Takes out the leap days before dividing by 365. Day 1460, the 29th of February that ends the
  // first four years, becomes 1459 and so stays in year 3 instead of opening year 4.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // The inverse of the month formula: day 30 gives 152 / 153 = 0 (March 31), day 31 gives 157 /
  // 153 = 1 (April 1).
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get that year back.
  return Civil{static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// These checks tie the literal bounds to the calendar arithmetic at compile time; a slip in either
// stops the build.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) * kSecondsPerDay == kFirstSecond);
static_assert(days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1 == kLastSecond);

constexpr bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `at`; advances `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // Needs at <= text.size(), or the unsigned subtraction would wrap. On failure the position stays
  // where it was.
  if (text.size() - at < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return value;
}

// Takes one character out of a set, so "Tt" accepts either case. The position moves on success
// only.
bool expect(std::string_view text, std::size_t& at, std::string_view allowed) {
  if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

// Rounds down, so the remainder is 0 to 999 for negative input too: -1 ms becomes second -1 with
// 999,000,000 nanoseconds.
DateTime DateTime::from_unix_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return DateTime{seconds, static_cast<std::uint32_t>(rest) * 1'000'000u};
}

// Writes UTC with the shortest of no, three, six or nine fraction digits that loses nothing:
// 500,000,000 ns gives ".500" and 1,500,000 ns gives ".001500".
std::string write_rfc3339(const DateTime& time) {
  std::int64_t days = time.unix_seconds / kSecondsPerDay;
  std::int64_t second_of_day = time.unix_seconds % kSecondsPerDay;
  // Second -1 divides to day 0 and rest -1; the correction makes it day -1, second 86,399, which
  // is 1969-12-31T23:59:59Z.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    days -= 1;
  }
  const Civil date = civil_from_days(days);
  std::array<char, 64> out{};
  int length =
      std::snprintf(out.data(), out.size(), "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                    date.month, date.day, static_cast<long long>(second_of_day / 3600),
                    static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60));
  std::string text(out.data(), static_cast<std::size_t>(length));
  if (time.nanos != 0) {
    if (time.nanos % 1'000'000 == 0) {
      length = std::snprintf(out.data(), out.size(), ".%03u", time.nanos / 1'000'000);
    } else if (time.nanos % 1'000 == 0) {
      length = std::snprintf(out.data(), out.size(), ".%06u", time.nanos / 1'000);
    } else {
      length = std::snprintf(out.data(), out.size(), ".%09u", time.nanos);
    }
    text.append(out.data(), static_cast<std::size_t>(length));
  }
  text.push_back('Z');
  return text;
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, "-")) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || !expect(text, at, "Tt")) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ":")) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ":")) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  // The month test has to come before days_in_month, which would otherwise index outside its
  // table.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  // A leap second is taken as 60 and simply adds up, so 23:59:60 becomes 00:00:00 of the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are read but dropped, so the value is cut off rather than rounded
      // and cannot overflow 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    ++at;
    const auto offset_hour = digits(text, at, 2);
    if (!offset_hour || !expect(text, at, ":")) return std::nullopt;
    const auto offset_minute = digits(text, at, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, and it is subtracted below: 12:00:00+02:00
    // is 10:00:00Z.
    offset = (static_cast<std::int64_t>(*offset_hour) * 60 + *offset_minute) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (at != text.size()) return std::nullopt;

  const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                               static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60 +
                               static_cast<std::int64_t>(*second) - offset;
  // Valid fields can still leave the four-digit years: 0000-01-01T00:00:00+01:00 lies an hour
  // before kFirstSecond.
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  return DateTime{seconds, nanos};
}

JsonResult<DateTime> read_date_time(const JsonDocument&, const nlohmann::json& value) {
  // The type is tested first because get_ref throws when the value is not a string.
  if (!value.is_string()) {
    return std::unexpected(JsonError{std::string("invalid type: ") + value.type_name() + ", expected a date-time"});
  }
  auto time = parse_rfc3339(value.get_ref<const std::string&>());
  if (!time) return std::unexpected(JsonError{"invalid RFC 3339 date-time"});
  return *time;
}

// Null alone means no value; a malformed string is an error and does not turn into an empty
// optional.
JsonResult<std::optional<DateTime>> read_optional_date_time(const JsonDocument& document, const nlohmann::json& value) {
  if (value.is_null()) return std::optional<DateTime>{};
  auto time = read_date_time(document, value);
  if (!time) return std::unexpected(std::move(time.error()));
  return std::optional<DateTime>(*time);
}

}  // namespace kestrove::client::api
