/*
 * Reads and writes small JSON shapes and converts time points to and from seconds held in a
 * double. A case is an object in which one known member names the choice and holds its payload,
 * itself an object; write_case() wraps a payload that way without checking it, and read_case()
 * takes it apart. Both readers report bad input as a JsonError, while the conversions from seconds
 * answer nullopt.
 */
#include "kestrove/platform/json/conventions.h"

#include <cmath>

namespace kestrove::platform::json {
namespace {
// The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
constexpr double kMaxSeconds = 250.0 * 366 * 86400;
}

// The result points into object, so object must outlive it. Names outside cases are not counted:
// with cases a and b, {"b": {}, "x": 1} gives index 1, while {} and {"a": {}, "b": {}} both fail
// on the count.
core::JsonResult<CaseMember> read_case(const nlohmann::json& object, std::span<const std::string_view> cases) {
  if (!object.is_object()) return std::unexpected(core::JsonError{"invalid type: expected an object"});
  std::optional<CaseMember> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto member = object.find(cases[i]);
    if (member == object.end()) continue;
    ++count;
    found = CaseMember{i, &*member};
  }
  if (count != 1) return std::unexpected(core::JsonError{std::string(kWrongKeyCount)});
  if (!found->value->is_object()) {
    return std::unexpected(core::JsonError{"invalid type: expected an object for " + std::string(cases[found->index])});
  }
  return *found;
}

nlohmann::json write_case(std::string_view name, nlohmann::json payload) {
  nlohmann::json object = nlohmann::json::object();
  object[std::string(name)] = std::move(payload);
  return object;
}

core::JsonResult<double> read_number(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(core::JsonError{"invalid type: expected a number"});
  return value.get<double>();
}

double seconds_since_1970(Moment moment) { return std::chrono::duration<double>(moment.time_since_epoch()).count(); }

double seconds_since_2001(Moment moment) { return seconds_since_1970(moment) - kSeconds2001; }

std::optional<Moment> from_seconds_since_1970(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxSeconds) return std::nullopt;
  // A double holds today's seconds to about a quarter of a microsecond: keep whole microseconds.
  return Moment(std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds)));
}

std::optional<Moment> from_seconds_since_2001(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxSeconds) return std::nullopt;
  // The sum is tested again by the callee, because the range that matters to the clock is counted
  // from 1970.
  return from_seconds_since_1970(seconds + kSeconds2001);
}

}  // namespace kestrove::platform::json
