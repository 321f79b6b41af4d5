// WorkerPool: a few plain threads for blocking work (core calls, keychain, files) that must not run on the
// main loop. Jobs run in the order submitted, several at once. Destruction finishes every job already
// submitted before it joins: work handed over is never silently dropped. submit() is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "kestrove/core/worker.h"
#include "kestrove/platform/loop/main_loop.h"

namespace kestrove::platform::loop {

class WorkerPool {
 public:
  // Requires: threads >= 1.
  explicit WorkerPool(std::size_t threads = 4);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);

 private:
  void work();

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;

  std::vector<core::Worker> threads_;
};

}  // namespace kestrove::platform::loop
