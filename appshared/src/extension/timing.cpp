#include "kestrove/appshared/extension/timing.h"

#include <memory>
#include <thread>

#include "kestrove/core/cancel.h"
#include "kestrove/core/worker.h"

namespace kestrove::appshared::extension {
namespace {

// The waiter of answer(): resumed once, by whoever comes first. Shared with the timer and the replies,
// which may outlive the call.
struct ResumeOnce {
  std::mutex mutex;
  std::condition_variable resumed;
  std::optional<bool> value;  // guarded by mutex; set once
  core::CancelFlag timer_done;

  void resume(bool v) {
    {
      std::scoped_lock lock(mutex);
      if (value) return;
      value = v;
    }
    resumed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    resumed.wait(lock, [this] { return value.has_value(); });
    return *value;
  }
};

}  // namespace

bool answer(const platform::clock::Clock& clock, std::chrono::nanoseconds within, bool otherwise,
            const std::function<void(std::function<void(bool)> reply)>& body) {
  auto waiter = std::make_shared<ResumeOnce>();
  // The timer ends when its time has passed or when the answer came first (the flag cuts its sleep short).
  core::Worker timer("answer-timer", [waiter, &clock, within, otherwise] {
    (void)clock.sleep_for(within, waiter->timer_done);  // a sleep cut short ends in the same resume
    waiter->resume(otherwise);
  });
  body([waiter](bool value) { waiter->resume(value); });
  const bool result = waiter->wait();
  waiter->timer_done.cancel();
  timer.join();
  return result;
}

bool wait_at_most(const platform::clock::Clock& clock, std::chrono::nanoseconds within, std::function<void()> work) {
  return answer(clock, within, false, [&work](std::function<void(bool)> reply) {
    // Detached on purpose: the caller goes on at its deadline while the work may still run (a hung keychain
    // or core call); nothing could join it without waiting for that work after all.
    std::thread([work = std::move(work), reply = std::move(reply)] {
      work();
      reply(true);
    }).detach();
  });
}

bool SingleFlight::run(const std::function<bool()>& op) {
  std::unique_lock lock(mutex_);
  if (running_) {
    const auto flight = running_;
    ++joined_;
    finished_.wait(lock, [&flight] { return flight->done; });
    --joined_;
    return flight->result;
  }
  const auto flight = std::make_shared<Flight>();
  running_ = flight;
  lock.unlock();
  const bool result = op();
  lock.lock();
  flight->result = result;
  flight->done = true;
  running_.reset();
  lock.unlock();
  finished_.notify_all();
  return result;
}

std::size_t SingleFlight::joined() const {
  std::scoped_lock lock(mutex_);
  return joined_;
}

}  // namespace kestrove::appshared::extension
