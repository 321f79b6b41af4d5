// The texts about devices: when a device was added, and what a sign-off left unfinished or did. Dutch dates are
// written from our own month table ("5 maart 2024"), so they do not depend on the locales a system installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::app::settings::device_text {

// "Toegevoegd op " and the day, month and year of `created_at_ms` (milliseconds since 1970) in the system's
// time zone.
std::string added(std::int64_t created_at_ms);

// The date alone ("5 maart 2024") of an instant in seconds since 1970, in the system's time zone.
std::string dutch_date(std::int64_t seconds);

// What a sign-off left unfinished: `failed` folders where revoking is not done, `unconfirmed` ones waiting for
// the owner's confirmation. None when both are 0.
std::optional<std::string> unfinished(std::size_t failed, std::size_t unconfirmed);

// The hint after a device was signed off; an empty name reads "Dat apparaat".
std::string revoked(std::string_view name);

}  // namespace kestrove::app::settings::device_text
