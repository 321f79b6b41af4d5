// CancelFlag: a one-shot stop request that long operations poll (is_cancelled) or wait on (wait, wait_for),
// raised once by whoever may cancel them. Created clear; once raised it stays raised, so a later operation
// needs a new flag. Shared between the canceller and the operation (by reference or std::shared_ptr); every
// member is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrove::core {

class CancelFlag {
 public:
  // Raises the flag and wakes every waiter. A second call changes nothing.
  void cancel();
  bool is_cancelled() const { return raised_.load(std::memory_order_seq_cst); }
  // Blocks the calling thread until the flag is raised (returns at once if it already is).
  void wait() const;
  // Waits up to `duration`; true when the flag was raised (before or during the wait).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds duration) const;

 private:
  // Invariant: raised_ goes from false to true once and never back.
  std::atomic<bool> raised_{false};
  // Guards nothing but the hand-over between cancel() and the waits, so no wake-up is lost.
  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_;
};

}  // namespace kestrove::core
