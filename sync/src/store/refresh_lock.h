// The refresh lease: which process is refreshing the session tokens, so that the app and the extension never
// spend the same refresh token twice. One row of table refresh_lease (id 1), created by the first acquisition
// and deleted by a release. Unlike a unit lease, acquire refuses while any live holder exists, the caller
// itself included. Each operation is one write transaction of its own.
// RefreshLock is the seam the session layer reaches it through; StoreRefreshLock is the implementation, and
// may be shared between threads (it meets the rest of the store at the store's mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrove/sync/error.h"

#include "store/store.h"

namespace kestrove::sync::store {

inline constexpr std::int64_t kRefreshLeaseMs = 30'000;

class RefreshLock {
 public:
  virtual ~RefreshLock() = default;
  // True when the caller now holds the lease; false while a live holder exists.
  [[nodiscard]] virtual Result<bool> acquire(std::string_view holder, std::int64_t ttl_ms) = 0;
  // True when the caller still held the row and its end was moved (also after it went stale unclaimed).
  [[nodiscard]] virtual Result<bool> renew(std::string_view holder, std::int64_t ttl_ms) = 0;
  // Deletes the row when this holder has it; another holder's row stays.
  [[nodiscard]] virtual Result<void> release(std::string_view holder) = 0;
};

class StoreRefreshLock final : public RefreshLock {
 public:
  explicit StoreRefreshLock(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  [[nodiscard]] Result<bool> acquire(std::string_view holder, std::int64_t ttl_ms) override;
  [[nodiscard]] Result<bool> renew(std::string_view holder, std::int64_t ttl_ms) override;
  [[nodiscard]] Result<void> release(std::string_view holder) override;

 private:
  // Constant after construction.
  const std::shared_ptr<Store> store_;
};

}  // namespace kestrove::sync::store
