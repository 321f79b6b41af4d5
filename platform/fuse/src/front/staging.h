// A staging file: the new content of a file while it is open for writing, in the host's staging directory
// (the replica's file system, so that handing it over is a rename). Until handed over it is removed with
// the last reference; once taken, only its descriptor is closed. A file made by this front is written in
// place instead: its first content goes into the empty content file the host made for it, which nothing
// reads before that content is handed over, and which is never removed from here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ctime>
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
  bool in_place = false;  // the new file's own content file in the replica, not a file of the staging directory
  // When its first writer opened it (a copy made after a hand-over keeps its original's): no write the kernel
  // timed for this content came before.
  timespec opened{};

  // A new staging file, with a copy of `from` when given (its holes stay holes: only the ranges with data are
  // copied); the errno when it cannot be made.
  static std::expected<std::shared_ptr<Staging>, int> make(const std::filesystem::path& dir,
                                                           provider::NodeId node,
                                                           const std::optional<std::filesystem::path>& from);
  // The empty content file of a file just made, opened to be written in place.
  static std::expected<std::shared_ptr<Staging>, int> in_place_of(const std::filesystem::path& content);
  // Removes the file now (not handed over; a file written in place stays, for the host to drop).
  void discard();
  ~Staging();
};

// Whether the staging file `fd` may become `size` bytes long: 0, or ENOSPC when that grows it past its current
// size by more than its file system has free. A file's content is copied whole on its way to the core, so a
// size the disk cannot hold (`truncate -s 1T`, a write far past the end) is refused where it is asked for.
int room_for(int fd, off_t size);
// The same for a write of `length` bytes at `offset`: only a write that leaves a hole before it is judged (one
// that continues the file takes its room as it goes, and fails by itself where there is none).
int room_for_write(int fd, off_t offset, std::size_t length);

}  // namespace kestrove::platform::fuse
