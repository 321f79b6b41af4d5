/*
 * Takes a database's lock file exclusively without waiting and sorts the outcome into a held lock,
 * nothing to lock, or an error.
 */
#include "account/open_cores.h"

#include <system_error>

namespace kestrove::coreapi::account {

std::expected<std::optional<lock::DbLock>, CoreError> lock_out_open_cores(const std::filesystem::path& db_path) {
  // A bare file name has an empty parent path; it skips the folder check and goes straight to the
  // lock.
  std::error_code error;
  const auto folder = db_path.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(CoreError::storage("io"));
    return std::nullopt;  // no folder, so no database and no core on it
  }
  auto held = lock::DbLock::exclusive(db_path);
  if (!held) {
    if (held.error() == lock::DbLock::Failure::Busy) return std::unexpected(CoreError::busy(0));
    return std::unexpected(CoreError::storage("io"));
  }
  return std::optional<lock::DbLock>(std::move(*held));
}

}  // namespace kestrove::coreapi::account
