// The account's own devices: the list as the server gives it, the revocation at the server, and a revoked
// device taken out as a writer of one unit (an action over Steps, steps.h). Blocking calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain::devices {

inline constexpr std::string_view kDeviceWithoutDate = "De server noemt een apparaat zonder datum.";

struct DeviceInfo {
  core::Id16 writer_id;
  std::string name;  // made safe for display
  UtcTime created_at{};
  std::optional<UtcTime> last_seen;
  bool current = false;
};

// The account's own devices in the server's order. A device without a creation time fails the whole list.
[[nodiscard]] ClientResult<std::vector<DeviceInfo>> devices(api::FolderApi& api);
// Lists the account's units, then revokes the device on the server; the units in which to retire it next.
[[nodiscard]] ClientResult<std::vector<core::Id16>> begin_revoke(api::FolderApi& api, const core::Id16& writer_id);
// Loads the unit and, when the device's account owns it, takes the device out as a writer and rotates.
[[nodiscard]] ClientResult<bool> retire_device_in_unit(Steps& steps, const core::Id16& unit,
                                                       const core::WriterId& device);

}  // namespace kestrove::client::chain::devices
