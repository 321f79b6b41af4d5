// The domain registry as the extension process reads it. The registry file is the app's and the process's
// shared record of the domain; another process may put anything in its place (text that is no JSON, a link,
// a FIFO, a huge file). Reading never follows a link, never waits and reads at most the registry's limit;
// a registry that cannot be read that way is moved aside ("bestandsdienst.json.beschadigd", replacing an
// older one) and written anew from what this device has: the domain "kestrove", switched on, when the device
// holds an account's state or the host's replica, else no domain. A log line says what happened.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::control {

inline constexpr std::string_view kDamagedRegistrySuffix = ".beschadigd";
// The host's replica, under the container: the process opens it there, and a rebuilt registry counts it as a
// sign that the domain was there.
inline constexpr std::string_view kReplicaFolder = "bestandsdienst";

// The recorded domains; a damaged registry is set aside and rebuilt first. Fails only when the rebuilt
// registry cannot be written.
[[nodiscard]] std::expected<std::vector<platform::provider::DomainRecord>, platform::provider::Error>
load_or_rebuild_registry(const std::filesystem::path& container);

}  // namespace kestrove::fileprovider::control
