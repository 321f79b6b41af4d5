/*
 * Converts between JSON date-time strings and UtcTime, reporting bad input as a JsonError.
 */
#include "kestrove/client/api/datetime.h"

namespace kestrove::client::api {

core::JsonResult<UtcTime> read_datetime(const core::JsonDocument&, const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(
        core::JsonError{std::string("invalid type: ") + value.type_name() + ", expected a date-time"});
  }
  // The type check has to come first: get_ref throws when the value is not a string.
  auto time = parse_utc(value.get_ref<const std::string&>());
  if (!time) return std::unexpected(core::JsonError{"invalid RFC 3339 date-time"});
  return *time;
}

core::JsonResult<std::optional<UtcTime>> read_optional_datetime(const core::JsonDocument& document,
                                                                const nlohmann::json& value) {
  // Null is tested here because read_datetime would refuse it as a wrong type. Other malformed
  // values still fail.
  if (value.is_null()) return std::optional<UtcTime>{};
  auto time = read_datetime(document, value);
  if (!time) return std::unexpected(std::move(time.error()));
  return std::optional<UtcTime>(*time);
}

std::string write_datetime(UtcTime time) { return format_utc(time); }

}  // namespace kestrove::client::api
