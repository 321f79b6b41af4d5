// The synced folder as a real folder: the FUSE front over the process's host, on the folder the user sees
// ("Kestrove" in the home). The front hangs on the host and stops with it. Where the folder cannot be
// mounted (no /dev/fuse, mounting refused), the process runs with its host alone: the log says why, and the
// host answers that the folder is not visible (the app hears no visible path).
#pragma once

#include <filesystem>

#include "kestrove/platform/provider/host.h"

namespace kestrove::fileprovider::control {

// True when the folder is mounted.
bool mount_folder(platform::provider::Host& host, const std::filesystem::path& visible_root);

}  // namespace kestrove::fileprovider::control
