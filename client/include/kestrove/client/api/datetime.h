// Date-times in the server's JSON: RFC 3339 text. Written in UTC ending in "Z"; read with any offset and
// converted to UTC. Anything else fails the read like any other wrong value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/client/utc_time.h"

namespace kestrove::client::api {

[[nodiscard]] core::JsonResult<UtcTime> read_datetime(const core::JsonDocument& document, const nlohmann::json& value);
[[nodiscard]] core::JsonResult<std::optional<UtcTime>> read_optional_datetime(const core::JsonDocument& document,
                                                                              const nlohmann::json& value);
std::string write_datetime(UtcTime time);

}  // namespace kestrove::client::api
