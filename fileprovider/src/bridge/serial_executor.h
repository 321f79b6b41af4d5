// SerialExecutor: one thread that runs posted jobs one after another, in the order posted. The bridge's state
// is touched only by its jobs, so no two steps of the bridge ever interleave. run() posts a job and blocks
// until it has run, giving its result; called from a job of the same executor, it runs the job at once.
// Destroying the executor runs the jobs already posted, then joins the thread. Safe on every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrove/core/worker.h"

namespace kestrove::fileprovider::bridge {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job);
  bool on_executor() const { return std::this_thread::get_id() == id_.load(); }

  template <class F>
  auto run(F&& job) -> std::invoke_result_t<F&> {
    if (on_executor()) return job();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(job));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  // Jobs after which the executor, once it has nothing left to run, returns the freed heap to the system.
  static constexpr std::size_t kTrimAfterJobs = 64;

  void loop();

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<std::thread::id> id_{};  // The executor's thread, set by it as it starts.
  // Last, so the thread starts after the members it uses.
  core::Worker thread_;
};

}  // namespace kestrove::fileprovider::bridge
