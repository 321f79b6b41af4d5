// The extension's request work: every request of the host runs on a thread of its own, and the bridge the
// requests use sits in one slot that dropping the core empties. Both are shared by the extension object and
// its enumerators, which the host may keep a while; safe on every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "kestrove/fileprovider/bridge/core_bridge.h"

namespace kestrove::fileprovider::work {

class Tasks {
 public:
  // Runs `work` on a new thread (detached; the thread keeps `tasks` and whatever `work` holds alive).
  static void spawn(const std::shared_ptr<Tasks>& tasks, std::function<void()> work);
  // Waits until no work runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);
  // Counts work running on the caller's own thread (a call of the host) as running until the token goes.
  [[nodiscard]] static std::shared_ptr<void> hold(const std::shared_ptr<Tasks>& tasks);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // Guarded by mutex_.
};

class BridgeSlot {
 public:
  explicit BridgeSlot(std::shared_ptr<bridge::CoreBridge> bridge) : bridge_(std::move(bridge)) {}
  // The bridge; none once it was taken.
  std::shared_ptr<bridge::CoreBridge> get() const;
  std::shared_ptr<bridge::CoreBridge> take();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<bridge::CoreBridge> bridge_;  // Guarded by mutex_.
};

// What every request handler shares.
struct Context {
  std::shared_ptr<BridgeSlot> bridge;
  std::shared_ptr<Tasks> tasks;
};

}  // namespace kestrove::fileprovider::work
