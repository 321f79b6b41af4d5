/*
 * Tells other processes that the app is running through an flock on a file in the group directory.
 * The app keeps an exclusive lock for as long as its PresenceHold has the descriptor, and a probe
 * tests for it with a shared lock. The kernel drops the lock when the holder dies, so a leftover
 * file does not count as a running app.
 */
#include "kestrove/appshared/container/presence.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kestrove/platform/files/files.h"

namespace kestrove::appshared::container {

// The explicit unlock ends the lock even if a duplicate of the descriptor is still open elsewhere.
// A second call finds no valid descriptor and does nothing.
void PresenceHold::release() {
  if (!descriptor_.valid()) return;
  ::flock(descriptor_.get(), LOCK_UN);
  descriptor_.reset();
}

namespace presence {

std::filesystem::path lock_file(const PathLayout& layout) { return layout.group() / kFileName; }

std::shared_ptr<PresenceHold> hold_at(const std::filesystem::path& file, int attempts, std::chrono::microseconds pause) {
  auto opened = platform::files::open_regular(file, O_RDWR | O_CREAT, 0600);
  if (!opened) return nullptr;
  core::UniqueFd fd(*opened);
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::make_shared<PresenceHold>(fd.release());
    // A probe's brief shared lock also causes EWOULDBLOCK, so a retry can outlast it. With
    // attempts at 3 there are three tries and two pauses.
    if (errno != EWOULDBLOCK || attempt >= attempts) break;
    ::usleep(static_cast<useconds_t>(pause.count()));
  }
  return nullptr;
}

std::shared_ptr<PresenceHold> hold() {
  auto layout = paths::layout();
  if (!layout) return nullptr;
  return hold_at(lock_file(*layout), kAttempts, kPause);
}

bool is_app_running_at(const std::filesystem::path& file) {
  // Another process may put a link or a FIFO in the file's place: neither is followed or waited on.
  auto opened = platform::files::open_regular(file, O_RDONLY);
  if (!opened) return false;
  const core::UniqueFd fd(*opened);
  bool running = false;
  // Shared, so that two simultaneous probes do not take each other for the app.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
  } else {
    running = errno == EWOULDBLOCK;
  }
  return running;
}

bool is_app_running() {
  auto layout = paths::layout();
  if (!layout) return false;
  return is_app_running_at(lock_file(*layout));
}

}  // namespace presence

}  // namespace kestrove::appshared::container
