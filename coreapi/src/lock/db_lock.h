// The state database's lock file: "<database path>.lock" beside the database. Every open engine object holds a
// shared lock on it for as long as it lives; what deletes the database first takes it exclusively without
// waiting, and so never deletes a database that a core (of this process or another) still has open. The locks
// are `flock` locks on a descriptor of their own, so two cores of one process are two holders and a process that
// dies lets go of its hold. The file itself is never removed: a lock on a removed file guards nothing.
//
// A DbLock is owned by one object and released when destroyed; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kestrove/core/unique_fd.h"

namespace kestrove::coreapi::lock {

class DbLock {
 public:
  enum class Failure : std::uint8_t {
    Busy,  // another holder keeps a lock that excludes this one
    Io,    // the lock file could not be opened or locked
  };

  // A shared hold; Busy while someone holds the file exclusively (a database being deleted).
  [[nodiscard]] static std::expected<DbLock, Failure> shared(const std::filesystem::path& db_path);
  // An exclusive hold; Busy while any other hold, shared or exclusive, exists.
  [[nodiscard]] static std::expected<DbLock, Failure> exclusive(const std::filesystem::path& db_path);

  DbLock(DbLock&&) noexcept = default;
  DbLock& operator=(DbLock&&) noexcept = default;
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  ~DbLock() = default;

 private:
  explicit DbLock(int fd) : fd_(fd) {}
  // Invariant: an open descriptor holding the lock (closing it releases the lock), or none once moved from.
  core::UniqueFd fd_;
};

std::filesystem::path lock_path(const std::filesystem::path& db_path);

}  // namespace kestrove::coreapi::lock
