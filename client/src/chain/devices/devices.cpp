/*
 * Lists the account's devices and revokes one in two stages: first at the server for the account,
 * then unit by unit through Steps. begin_revoke returns the unit ids that the second stage,
 * retire_device_in_unit, can work through.
 */
#include "kestrove/client/chain/devices/devices.h"

#include <string>
#include <utility>

#include "kestrove/client/chain/source.h"
#include "kestrove/client/io.h"

namespace kestrove::client::chain::devices {

ClientResult<std::vector<DeviceInfo>> devices(api::FolderApi& api) {
  auto own = api.own_devices();
  if (!own) return std::unexpected(ClientError::from(own.error()));
  std::vector<DeviceInfo> list;
  list.reserve(own->size());
  for (const auto& device : *own) {
    // One device without a creation date fails the whole list, so callers never get a partial one.
    if (!device.created_at) return std::unexpected(ClientError::integrity(std::string(kDeviceWithoutDate)));
    list.push_back(DeviceInfo{device.writer_id, io::sanitize(device.name), *device.created_at, std::nullopt,
                              device.current});
  }
  return list;
}

ClientResult<std::vector<core::Id16>> begin_revoke(api::FolderApi& api, const core::Id16& writer_id) {
  // The folders are listed before the revocation: if listing fails, the device has not been
  // revoked yet and the call can simply be repeated.
  auto folders = list_folders(api);
  if (!folders) return std::unexpected(folders.error());
  if (auto revoked = api.revoke_device(writer_id); !revoked) return std::unexpected(ClientError::from(revoked.error()));
  std::vector<core::Id16> units;
  units.reserve(folders->size());
  for (const auto& folder : *folders) units.push_back(folder.folder_id);
  return units;
}

ClientResult<bool> retire_device_in_unit(Steps& steps, const core::Id16& unit,
                                         const core::WriterId& device) {
  // retire_loaded_device works on a unit that has been loaded, so the load comes first and its
  // failure stops the step.
  if (auto loaded = steps.load(unit); !loaded) return std::unexpected(loaded.error());
  return steps.retire_loaded_device(unit, device);
}

}  // namespace kestrove::client::chain::devices
