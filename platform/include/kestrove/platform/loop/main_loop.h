// MainLoop: the one thread of a program on which its controllers run. Work reaches it as posted jobs and
// timers; nothing else. The interface is kept this small so that a toolkit's own event loop can stand
// behind it (the app puts Qt's there); ThreadLoop is ours, for programs without a toolkit, and FakeLoop
// (fake_loop.h) drives tests on fake time.
//
// Every member may be called from any thread; jobs run one at a time, on the loop's thread, in the order
// they were posted (timers by due time, then by the order they were set).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kestrove/core/worker.h"

namespace kestrove::platform::clock {
class Clock;
}

namespace kestrove::platform::loop {

using Job = std::move_only_function<void()>;
using TimerId = std::uint64_t;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `job` on the loop thread after the jobs posted before it.
  virtual void post(Job job) = 0;
  // Runs `job` on the loop thread once `delay` has passed on the continuous clock (which counts through
  // suspend). The id is never 0.
  virtual TimerId post_after(std::chrono::milliseconds delay, Job job) = 0;
  // A timer that has not fired yet never fires; an unknown or fired id changes nothing.
  virtual void cancel_timer(TimerId id) = 0;
  // True on the thread that runs the loop's jobs.
  virtual bool on_loop_thread() const = 0;
};

// A loop of our own: run() turns the calling thread into the loop thread until quit(). Jobs still queued
// when it quits are dropped. Timers wait on the given clock's continuous time, looking again at least once
// a second, so a machine that slept runs its due timers within a second of waking.
class ThreadLoop : public MainLoop {
 public:
  explicit ThreadLoop(const clock::Clock& clock);
  ~ThreadLoop() override;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  void post(Job job) override;
  TimerId post_after(std::chrono::milliseconds delay, Job job) override;
  void cancel_timer(TimerId id) override;
  bool on_loop_thread() const override;

  // Requires: not running already.
  void run();
  // Makes run() return once the running job (if any) ends. Safe from any thread, also before run().
  void quit();
  // Runs the loop on a thread of its own until stop() or destruction.
  void start();
  void stop();

 private:
  // Constant after construction.
  const clock::Clock& clock_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  // Keyed by (due time in continuous nanoseconds, id): equal times keep the order they were set in.
  std::map<std::pair<std::int64_t, TimerId>, Job> timers_;
  std::map<TimerId, std::int64_t> due_of_;
  TimerId next_id_ = 1;
  bool quit_ = false;
  std::thread::id loop_thread_{};

  core::Worker thread_;
};

}  // namespace kestrove::platform::loop
