// The sign-out's two calls into the core, as the program makes them: the core's free logout, which keeps the
// device (the account's device list still knows it), and the connection probe through the device list. Inline:
// only the program and its end-to-end tests link the core's functions.
#pragma once

#include <filesystem>
#include <optional>

#include "kestrove/core/secret.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::app::settings {

inline kern::Result<void> core_logout(const std::filesystem::path& home, const std::filesystem::path& db,
                                      const core::SecretBuffer& kek, bool discard_pending) {
  return kern::functions::logout(home.string(), db.string(), kern::records::Secret(kek.clone()), false,
                                 discard_pending);
}

// None when the server answered; else the core's refusal (a fault of the bindings counts as Internal).
inline std::optional<kern::error::CoreError> probe_device_list(kern::synccore::SyncCoreProtocol& core) {
  auto listed = core.devices();
  if (listed) return std::nullopt;
  if (const auto* refused = listed.error().core()) return *refused;
  return kern::error::CoreError::internal("onbekend");
}

}  // namespace kestrove::app::settings
