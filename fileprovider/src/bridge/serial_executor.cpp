#include "bridge/serial_executor.h"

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
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kestrove::fileprovider::bridge
