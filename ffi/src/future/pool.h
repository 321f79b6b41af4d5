// The core's worker pool: the bodies of asynchronous operations run here, one job per body. Jobs never wait on
// other jobs, and long-lived tasks (a watch loop, a web hand-over) get threads of their own instead of a worker,
// so a fixed number of workers is enough: no body ever waits for a body still queued.
//
// The pool is made on first use and lives until the process ends: its workers (named "core-pool") are never
// joined, since a static destructor that joined a body waiting on the network could hold up the end of the
// process.
// Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>  // std::move_only_function
#include <mutex>
#include <vector>

#include "kestrove/core/worker.h"

namespace kestrove::ffi::future {

class Pool {
 public:
  explicit Pool(std::size_t workers);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `job`; a worker runs it. A job must not throw (the future's job catches everything itself).
  void submit(std::move_only_function<void()> job);
  std::size_t workers() const { return workers_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_.
  std::deque<std::move_only_function<void()>> queue_;
  // Constant after construction.
  std::vector<core::Worker> workers_;
};

// The process's pool: at least 4 workers, more on a machine with more cores.
Pool& pool();

}  // namespace kestrove::ffi::future
