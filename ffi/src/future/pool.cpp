#include "future/pool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kestrove::ffi::future {

Pool::Pool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back("core-pool", [this] { work(); });
  }
}

void Pool::submit(std::move_only_function<void()> job) {
  {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Pool::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

Pool& pool() {
  // Never destroyed: see the header. The pointer stays reachable, so leak checkers do not count it.
  static Pool* const instance = new Pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *instance;
}

}  // namespace kestrove::ffi::future
