/*
 * Serialises work on a profile directory, between processes and threads alike, with an exclusive
 * flock on a lock file. Each attempt opens the file afresh, and a successful one hands the
 * descriptor to a ProfileLock, which holds the lock until it closes it. Since flock belongs to the
 * open file, a caller that already holds the lock and calls the blocking acquire again waits on
 * itself.
 */
#include "kestrove/client/profile_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kestrove/core/cancel.h"
#include "kestrove/client/profile.h"

namespace kestrove::client {
namespace {

std::unexpected<ClientError> cannot_lock(int error_number) {
  return std::unexpected(
      ClientError::local_io("Kon het profielslot niet nemen.", core::io_kind_of_errno(error_number)));
}

}  // namespace

namespace profile_lock {

// The caller owns the returned descriptor. Without O_CLOEXEC a copy inherited across exec would
// keep the lock held after this process closed its own.
ClientResult<int> open_lock_file(const std::filesystem::path& home) {
  if (auto ready = profile::ensure_home(home); !ready) return std::unexpected(ready.error());
  const int fd = ::open((home / kProfileLockFileName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(ClientError::local_io("Kon het profielslot niet openen.", core::io_kind_of_errno(errno)));
  }
  return fd;
}

}  // namespace profile_lock

ClientResult<ProfileLock> ProfileLock::acquire(const std::filesystem::path& home) {
  auto fd = profile_lock::open_lock_file(home);
  if (!fd) return std::unexpected(fd.error());
  int locked = 0;
  do {
    locked = ::flock(*fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);  // a signal while waiting is not a failure to lock
  if (locked != 0) {
    // Saved first, as close may overwrite errno.
    const int error_number = errno;
    ::close(*fd);
    return cannot_lock(error_number);
  }
  return ProfileLock(*fd);
}

ClientResult<ProfileLock> ProfileLock::acquire(const std::filesystem::path& home, const core::CancelFlag& stop) {
  // flock has no wait that a flag can end: poll it, and sleep on the flag between the attempts.
  for (;;) {
    // Checked before each attempt, so a cancelled flag ends the call even when the lock is free.
    if (stop.is_cancelled()) {
      return std::unexpected(ClientError::local_io(std::string(kLockWaitStopped), core::IoKind::Interrupted));
    }
    auto taken = try_acquire(home);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    (void)stop.wait_for(kStopPoll);
  }
}

ClientResult<std::optional<ProfileLock>> ProfileLock::try_acquire(const std::filesystem::path& home) {
  auto fd = profile_lock::open_lock_file(home);
  if (!fd) return std::unexpected(fd.error());
  int locked = 0;
  do {
    locked = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error_number = errno;
    ::close(*fd);
    // Another open file holds the lock: an empty optional, not an error.
    if (error_number == EWOULDBLOCK) return std::optional<ProfileLock>{};
    return cannot_lock(error_number);
  }
  return std::optional<ProfileLock>(ProfileLock(*fd));
}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  // Without this test, self-assignment would close the descriptor yet keep its number, to be
  // closed again later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  // Closing the only descriptor of this open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrove::client
