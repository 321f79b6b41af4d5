// The profile lock: an exclusive advisory lock (flock) on "profiel.lock" beside the profile, held around every
// read-modify-write of "profiel.json" by both programs and by every task within one.
//
// The lock belongs to the open file, not to the thread or the process (flock, never fcntl record locks, which
// two opens in one process would share): two separately acquired ProfileLocks exclude each other whether they
// live in one process or two. So a holder must never acquire the lock again for the same home while it holds
// it; the second would wait for the first forever. The lock is released when the value is destroyed, and by
// the system when the process ends. The lock file is created on first use, stays empty and is never deleted.
// A ProfileLock is move-only; it may be moved to another thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "kestrove/client/client_error.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client {

inline constexpr std::string_view kProfileLockFileName = "profiel.lock";
inline constexpr std::string_view kLockWaitStopped = "Het wachten op het profielslot is afgebroken.";

class ProfileLock {
 public:
  // Waits, without a time limit and blocking the calling thread, until the lock is free, then takes it.
  [[nodiscard]] static ClientResult<ProfileLock> acquire(const std::filesystem::path& home);
  // Waits until the lock is free, then takes it; gives up once `stop` is raised (a local I/O error of kind
  // Interrupted with kLockWaitStopped), looking at it at least every kStopPoll.
  [[nodiscard]] static ClientResult<ProfileLock> acquire(const std::filesystem::path& home,
                                                         const core::CancelFlag& stop);
  // Takes the lock if it is free at once; none (and no file left open) when another holder has it.
  [[nodiscard]] static ClientResult<std::optional<ProfileLock>> try_acquire(const std::filesystem::path& home);

  ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

  static constexpr std::chrono::milliseconds kStopPoll{20};

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}

  // Invariant: fd_ is the open lock file holding the lock, or -1 once moved from.
  int fd_;
};

namespace profile_lock {

// The shared first step: makes sure the home exists (0700), then opens "profiel.lock" for writing, creating it
// with 0600 when missing, without truncating, closed on exec. Returns the open file descriptor, which the
// caller owns.
[[nodiscard]] ClientResult<int> open_lock_file(const std::filesystem::path& home);

}  // namespace profile_lock
}  // namespace kestrove::client
