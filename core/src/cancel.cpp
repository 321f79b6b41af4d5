#include "kestrove/core/cancel.h"

namespace kestrove::core {

void CancelFlag::cancel() {
  {
    // Raising under the mutex closes the gap between a waiter's test and its sleep.
    std::scoped_lock lock(mutex_);
    if (raised_.exchange(true, std::memory_order_seq_cst)) return;
  }
  waiters_.notify_all();
}

void CancelFlag::wait() const {
  std::unique_lock lock(mutex_);
  waiters_.wait(lock, [this] { return is_cancelled(); });
}

bool CancelFlag::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return waiters_.wait_for(lock, duration, [this] { return is_cancelled(); });
}

}  // namespace kestrove::core
