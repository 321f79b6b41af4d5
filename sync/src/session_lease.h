// The refresh lease of the state database as the client's session layer takes it: client::RefreshLease over a
// store::RefreshLock. The client layer does not know the sync layer, so the session layer declares the seam and
// this adapter fills it; a SyncError crosses as its display text and its local-failure kind (the storage error the
// session layer reports), and SyncError::from_client or from_api makes the same Storage or Io error of it again.
// Shared between threads as freely as the lock it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrove/client/session.h"

#include "store/refresh_lock.h"

namespace kestrove::sync {

class SessionLease final : public client::RefreshLease {
 public:
  explicit SessionLease(std::shared_ptr<store::RefreshLock> lock) : lock_(std::move(lock)) {}

  [[nodiscard]] client::StorageResult<bool> acquire(std::string_view holder, std::int64_t ttl_ms) override;
  [[nodiscard]] client::StorageResult<bool> renew(std::string_view holder, std::int64_t ttl_ms) override;
  [[nodiscard]] client::StorageResult<void> release(std::string_view holder) override;

 private:
  // Constant after construction.
  const std::shared_ptr<store::RefreshLock> lock_;
};

// The one conversion of a SyncError for the client's key store and lease seams: its display text and kind.
client::StorageError to_storage_error(const SyncError& error);

}  // namespace kestrove::sync
