#include "kestrove/sync/cancel.h"

namespace kestrove::sync {

void CancelFlag::cancel() {
  {
    // Raising under the mutex closes the gap between a waiter's test and its sleep.
    std::scoped_lock lock(mutex_);
    if (raised_.exchange(true, std::memory_order_seq_cst)) return;
  }
  waiters_.notify_all();
}

Result<void> CancelFlag::check() const {
  if (is_cancelled()) return std::unexpected(SyncError::cancelled());
  return {};
}

void CancelFlag::wait() const {
  std::unique_lock lock(mutex_);
  waiters_.wait(lock, [this] { return is_cancelled(); });
}

}  // namespace kestrove::sync
