// Whether a core still has a state database open. Every open core holds a shared advisory lock (flock) on a lock
// file beside its database, for as long as it is open; signing out takes that lock exclusively, without waiting,
// before it deletes the database, so that no core of this process or another keeps writing into a deleted file.
// flock locks belong to an open file: two opens in one process exclude each other as two processes do.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

// The lock file of the database at `db_path`: the same path with ".lock" appended. It is never deleted.
std::filesystem::path open_cores_lock_file(const std::filesystem::path& db_path);

// One hold on the lock file, released when destroyed. Move-only.
class DbLock {
 public:
  DbLock(DbLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DbLock& operator=(DbLock&&) = delete;
  DbLock(const DbLock&) = delete;
  ~DbLock();

 private:
  friend std::expected<DbLock, CoreError> hold_open(const std::filesystem::path& db_path);
  friend std::expected<std::optional<DbLock>, CoreError> lock_out_open_cores(const std::filesystem::path& db_path);
  explicit DbLock(int fd) : fd_(fd) {}
  int fd_;
};

// What an opening core holds: the lock shared (waits while a logout holds it exclusively). The database's folder
// must exist; a lock file that cannot be made or locked is Storage "io".
[[nodiscard]] std::expected<DbLock, CoreError> hold_open(const std::filesystem::path& db_path);

// The lock exclusively, at once: Busy with 0 while any core holds it. Nothing to lock (none) when the database's
// folder does not exist: no core can have opened a database there. Other failures: Storage "io".
[[nodiscard]] std::expected<std::optional<DbLock>, CoreError> lock_out_open_cores(const std::filesystem::path& db_path);

}  // namespace kestrove::coreapi::account
