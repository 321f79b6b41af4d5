// A staging file: the new content of a file while it is open for writing, in the host's staging directory
// (the replica's file system, so that handing it over is a rename). Until handed over it is removed with
// the last reference; once taken, only its descriptor is closed.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "kestrove/platform/provider/host.h"

namespace kestrove::platform::fuse {

struct Staging {
  std::filesystem::path path;
  int fd = -1;
  int writers = 0;  // Guarded by the front's mutex.
  std::atomic<bool> dirty{false};
  std::atomic<bool> fresh{false};  // a file made by this open: handed over even when nothing was written
  std::atomic<bool> taken{false};

  // A new staging file, with a copy of `from` when given; the errno when it cannot be made.
  static std::expected<std::shared_ptr<Staging>, int> make(const std::filesystem::path& dir,
                                                           provider::NodeId node,
                                                           const std::optional<std::filesystem::path>& from);
  // Removes the file now (not handed over).
  void discard();
  ~Staging();
};

}  // namespace kestrove::platform::fuse
