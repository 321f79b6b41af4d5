// FakeLoop: a MainLoop for tests, on a FakeClock. The test's own thread is the loop thread while it calls
// one of the run functions; jobs posted from other threads (workers) are queued like any other.
// run_until_idle() runs every job that is ready, then moves the clock to the next timer and runs it, until
// no job and no timer is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/main_loop.h"

namespace kestrove::platform::loop {

class FakeLoop : public MainLoop {
 public:
  explicit FakeLoop(clock::FakeClock& clock) : clock_(clock) {}

  void post(Job job) override;
  TimerId post_after(std::chrono::milliseconds delay, Job job) override;
  void cancel_timer(TimerId id) override;
  bool on_loop_thread() const override;

  // Runs the jobs that are ready now (and those they post) without moving the clock; returns how many ran.
  std::size_t run_ready();
  // Runs ready jobs and due timers, advancing the clock from timer to timer, until nothing is left or
  // `limit` jobs ran (a loop that keeps re-arming itself would otherwise never end). Returns how many ran.
  std::size_t run_until_idle(std::size_t limit = 100000);
  // Runs jobs as they come (waiting for posts from other threads, never moving the clock) until `done`
  // holds; false when it still does not after `timeout` of real time.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t pending_timers() const;
  // Jobs posted and not run yet (timers not counted).
  std::size_t queued_jobs() const;

 private:
  bool run_one_ready();

  clock::FakeClock& clock_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Job> jobs_;
  std::map<std::pair<std::int64_t, TimerId>, Job> timers_;
  std::map<TimerId, std::int64_t> due_of_;
  TimerId next_id_ = 1;
  std::thread::id runner_{};
};

}  // namespace kestrove::platform::loop
