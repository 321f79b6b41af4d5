#include "bridge/serial_executor.h"

#include <malloc.h>

namespace kestrove::fileprovider::bridge {

SerialExecutor::SerialExecutor()
    : thread_("bridge-serial", [this] {
        id_ = std::this_thread::get_id();
        loop();
      }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> job) {
  {
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialExecutor::loop() {
  std::size_t since_trim = 0;
  for (;;) {
    std::function<void()> job;
    bool drained = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    job = nullptr;
    {
      std::scoped_lock lock(mutex_);
      drained = jobs_.empty();
    }
    // A burst of work on a large unit (its listing, a pull) frees most of what it took; without handing that back
    // the process keeps the high-water mark of every thread's heap resident. Once the burst is over, not per job.
    if (++since_trim >= kTrimAfterJobs && drained) {
      ::malloc_trim(0);
      since_trim = 0;
    }
  }
}

}  // namespace kestrove::fileprovider::bridge
