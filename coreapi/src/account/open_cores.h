// Logout's look at the cores that still have a state database open. Every open core holds the database's lock
// file shared (lock/db_lock.h) for as long as it is open; signing out takes it exclusively, without waiting,
// before it deletes the database, so that no core of this process or another keeps writing into a deleted file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "kestrove/coreapi/error/core_error.h"
#include "lock/db_lock.h"

namespace kestrove::coreapi::account {

// The lock exclusively, at once: Busy with 0 while any core holds it. Nothing to lock (none) when the database's
// folder does not exist: no core can have opened a database there. Other failures: Storage "io".
[[nodiscard]] std::expected<std::optional<lock::DbLock>, CoreError> lock_out_open_cores(
    const std::filesystem::path& db_path);

}  // namespace kestrove::coreapi::account
