// UTC times as text: RFC 3339, as the profile stores them and the server's JSON carries them. The profile and
// the server interface both read and write times through here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::client {

// A UTC time with the nanosecond precision the profile keeps.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, as few as keep the time exact.
std::string format_utc(UtcTime time);
// Any RFC 3339 date-time with an offset, converted to UTC; none when it is not one.
std::optional<UtcTime> parse_utc(std::string_view text);

}  // namespace kestrove::client
