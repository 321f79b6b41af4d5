#include "work/tasks.h"

#include <thread>

namespace kestrove::fileprovider::work {

void Tasks::spawn(const std::shared_ptr<Tasks>& tasks, std::function<void()> work) {
  {
    std::scoped_lock lock(tasks->mutex_);
    ++tasks->running_;
  }
  // Detached on purpose: wait_idle gives up at its limit and its caller goes on while a hung task runs on.
  std::thread([tasks, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work held goes before the count says it ended
    std::scoped_lock lock(tasks->mutex_);
    --tasks->running_;
    tasks->idle_.notify_all();
  }).detach();
}

std::shared_ptr<void> Tasks::hold(const std::shared_ptr<Tasks>& tasks) {
  {
    std::scoped_lock lock(tasks->mutex_);
    ++tasks->running_;
  }
  return std::shared_ptr<void>(tasks.get(), [tasks](void*) {
    std::scoped_lock lock(tasks->mutex_);
    --tasks->running_;
    tasks->idle_.notify_all();
  });
}

bool Tasks::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t Tasks::running() const {
  std::scoped_lock lock(mutex_);
  return running_;
}

std::shared_ptr<bridge::CoreBridge> BridgeSlot::get() const {
  std::scoped_lock lock(mutex_);
  return bridge_;
}

std::shared_ptr<bridge::CoreBridge> BridgeSlot::take() {
  std::scoped_lock lock(mutex_);
  return std::move(bridge_);
}

}  // namespace kestrove::fileprovider::work
