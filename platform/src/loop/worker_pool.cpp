/*
 * Runs submitted jobs on a fixed set of threads that share one queue, one mutex and one condition
 * variable. Jobs are taken in the order submitted, but with several threads they may overlap and
 * finish in another order. The destructor sets stopping_ and joins, and the threads first finish
 * what is still queued.
 */
#include "kestrove/platform/loop/worker_pool.h"

#include <cassert>

namespace kestrove::platform::loop {

WorkerPool::WorkerPool(std::size_t threads) {
  assert(threads >= 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back("worker-pool", [this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(Job job) {
  {
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to finish
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the captures while the mutex is free, so that a destructor may call submit().
    job = nullptr;
    lock.lock();
  }
}

}  // namespace kestrove::platform::loop
