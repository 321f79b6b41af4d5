// How the shared programs store their small JSON records (request envelopes, remembered ids, the share-job
// file), on the client's strict reader:
// - an enumeration with payloads is an object with exactly one member named after its case; the member's
//   value is an object holding the payload under its labels, an unlabelled payload under "_0". A reader
//   that finds not exactly one of its case names among the members fails with kWrongKeyCount; members that
//   are no case name are ignored;
// - an absent optional is left out, never written as null;
// - moments are seconds (with fractions) since 1970-01-01 or since 2001-01-01 UTC, as each record says.
// Writing is compact; nlohmann's object keeps its keys in ascending order. Plain functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"

namespace kestrove::platform::json {

inline constexpr std::string_view kUnnamedPayload = "_0";
inline constexpr std::string_view kWrongKeyCount = "Invalid number of keys found, expected one.";

// The case found in a case object: its index in `cases`, and the member's value.
struct CaseMember {
  std::size_t index = 0;
  const nlohmann::json* value = nullptr;
};

// Finds the one member of `object` whose name is in `cases`. Fails when `object` is not an object, when not
// exactly one case name is present (kWrongKeyCount), or when the case's value is not an object.
[[nodiscard]] core::JsonResult<CaseMember> read_case(const nlohmann::json& object,
                                                     std::span<const std::string_view> cases);
// {"<name>": payload}; `payload` must be an object (an empty one for a case without payload).
nlohmann::json write_case(std::string_view name, nlohmann::json payload = nlohmann::json::object());

// A JSON number, integer or not, as a double.
[[nodiscard]] core::JsonResult<double> read_number(const nlohmann::json& value);

// Leaves `key` out when `value` is empty.
template <class T>
void put_optional(nlohmann::json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

using Moment = std::chrono::system_clock::time_point;
// 2001-01-01 00:00:00 UTC in seconds since 1970.
inline constexpr double kSeconds2001 = 978307200.0;

double seconds_since_1970(Moment moment);
double seconds_since_2001(Moment moment);
// Nothing for a value that is not finite or lies more than 250 years from 1970.
std::optional<Moment> from_seconds_since_1970(double seconds);
std::optional<Moment> from_seconds_since_2001(double seconds);

}  // namespace kestrove::platform::json
