// The folder process leaves its mount point guarded while it is not mounted (read-only, immutable where it may
// be set): a test that ran the process in a temporary home lifts the guard when it ends, once the mount has
// gone, so that its temporary folder can be removed.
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
