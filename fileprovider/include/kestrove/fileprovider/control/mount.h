// The synced folder as a real folder: the FUSE front over the process's host, on the folder the user sees
// ("Kestrove" in the home). The front hangs on the host and stops with it. Where the folder cannot be
// mounted (no /dev/fuse, mounting refused), the process runs with its host alone: the log says why, and the
// host answers that the folder is not visible (the app hears no visible path).
//
// While the folder is not mounted (the process ended, crashed or was killed) its mount point takes no
// writes: once mounted, the folder's own directory underneath is left read-only (mode 0500), so that a
// program of the user writing into the unmounted folder gets EACCES instead of a file the next mount would
// hide (a program with the power to override file permissions, root's, is not held back). Whatever is found in the mount point when the
// folder mounts (the guard could not be set, or was taken off) is moved into the container's "Bewaard", in a
// folder of its own ("<date> niet aangekoppeld"; next to the mount point where the container is on another
// file system), and a log line names it: nothing is hidden under the mount.
#pragma once

#include <filesystem>
#include <string_view>

#include "kestrove/platform/provider/host.h"

namespace kestrove::fileprovider::control {

inline constexpr std::string_view kFoundWhileUnmounted = "niet aangekoppeld";

// True when the folder is mounted. `container` is where "Bewaard" is.
bool mount_folder(platform::provider::Host& host, const std::filesystem::path& visible_root,
                  const std::filesystem::path& container);

// After the domain's removal: the mount point is an ordinary folder again (writable).
void release_mount_point(const std::filesystem::path& visible_root);

}  // namespace kestrove::fileprovider::control
