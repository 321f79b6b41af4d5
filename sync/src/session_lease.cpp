/*
 * Forwards the client's lease calls to the wrapped lock and converts its errors into the client's
 * storage error.
 */
#include "session_lease.h"

namespace kestrove::sync {

client::StorageError to_storage_error(const SyncError& error) {
  return client::StorageError{error.message(), error.local_failure()};
}

client::StorageResult<bool> SessionLease::acquire(std::string_view holder, std::int64_t ttl_ms) {
  auto acquired = lock_->acquire(holder, ttl_ms);
  if (!acquired) return std::unexpected(to_storage_error(acquired.error()));
  // False is an answer from the lock, not a failure, and reaches the client as a value.
  return *acquired;
}

client::StorageResult<bool> SessionLease::renew(std::string_view holder, std::int64_t ttl_ms) {
  auto renewed = lock_->renew(holder, ttl_ms);
  if (!renewed) return std::unexpected(to_storage_error(renewed.error()));
  return *renewed;
}

client::StorageResult<void> SessionLease::release(std::string_view holder) {
  auto released = lock_->release(holder);
  if (!released) return std::unexpected(to_storage_error(released.error()));
  // Release reports only whether the lock failed.
  return {};
}

}  // namespace kestrove::sync
