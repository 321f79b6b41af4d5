// Date-times on the server interface: RFC 3339 text. We write UTC with "Z", whole seconds always and a
// fraction only when there is one (3 digits for whole milliseconds, 6 for whole microseconds, else 9); we read
// any offset and hold the instant in UTC. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/json.h"

namespace kestrove::client::api {

// An instant in UTC: seconds since the Unix epoch and the nanoseconds past that second.
// Invariant: nanos < 1'000'000'000; the instant lies in the years 0000 to 9999, which RFC 3339 can write.
struct DateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  // Requires: the instant lies in the years 0000 to 9999.
  static DateTime from_unix_millis(std::int64_t millis);

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// "2026-12-16T12:00:00Z", "2026-12-16T12:00:00.250Z", ….
std::string write_rfc3339(const DateTime& time);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past the ninth are dropped), then "Z" or
// "+HH:MM" / "-HH:MM". "T" and "Z" may be lower case. A leap second (:60) reads as the second after :59.
// Refuses calendar dates that do not exist and instants outside the years 0000 to 9999 once in UTC.
[[nodiscard]] std::optional<DateTime> parse_rfc3339(std::string_view text);

// Field readers for RecordReader; null is accepted only by the optional one.
[[nodiscard]] JsonResult<DateTime> read_date_time(const JsonDocument& document, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::optional<DateTime>> read_optional_date_time(const JsonDocument& document,
                                                                          const nlohmann::json& value);

}  // namespace kestrove::client::api
