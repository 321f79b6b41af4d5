// CancelFlag: a flag that long operations poll (is_cancelled, check) or wait on (wait), raised once by whoever
// holds the matching token. Shared between the canceller and the operation (std::shared_ptr); every member is
// safe to call from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kestrove/sync/error.h"

namespace kestrove::sync {

class CancelFlag {
 public:
  // Raises the flag and wakes every waiter. A second call changes nothing.
  void cancel();
  bool is_cancelled() const { return raised_.load(std::memory_order_seq_cst); }
  // Nothing while the flag is clear; SyncError::Cancelled once it is raised.
  [[nodiscard]] Result<void> check() const;
  // Blocks the calling thread until the flag is raised (returns at once if it already is).
  void wait() const;

 private:
  // Invariant: raised_ goes from false to true once and never back.
  std::atomic<bool> raised_{false};
  // Guards nothing but the hand-over between cancel() and wait(), so no wake-up is lost.
  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_;
};

}  // namespace kestrove::sync
