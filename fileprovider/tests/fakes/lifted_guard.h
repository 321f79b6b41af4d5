// The folder process leaves its mount point read-only while it is not mounted: a test that ran the process in
// a temporary home makes it writable again when it ends, once the mount has gone, so that its temporary folder
// can be removed by a user without the power to override file permissions.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrove/fileprovider/control/mount.h"
#include "kestrove/platform/provider/supervisor.h"

namespace kestrove::fileprovider::testing {

struct LiftedGuard {
  std::filesystem::path folder;
  ~LiftedGuard() {
    for (int i = 0; i < 100 && platform::provider::fuse_mounted_at(folder); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    control::release_mount_point(folder);
  }
};

}  // namespace kestrove::fileprovider::testing
