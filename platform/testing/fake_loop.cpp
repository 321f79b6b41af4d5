/*
 * Runs posted jobs and timers on whichever thread calls one of the run methods. Each of these
 * marks that thread as the loop thread and takes work through run_one_ready(), which prefers
 * queued jobs to due timers. run_until_idle() moves the clock to the next timer itself, while
 * run_until() waits in real time for jobs from other threads. mutex_ guards the queues and is
 * released while a job runs, so jobs can post and cancel.
 */
#include "kestrove/platform/loop/fake_loop.h"

#include <algorithm>

namespace kestrove::platform::loop {
namespace {
using namespace std::chrono_literals;

// Marks the calling thread as the loop thread for the length of a run.
class Running {
 public:
  Running(std::mutex& mutex, std::thread::id& runner) : mutex_(mutex), runner_(runner) {
    std::scoped_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
  }
  ~Running() {
    std::scoped_lock lock(mutex_);
    runner_ = std::thread::id{};
  }

 private:
  std::mutex& mutex_;
  std::thread::id& runner_;
};
}  // namespace

void FakeLoop::post(Job job) {
  {
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  posted_.notify_all();
}

TimerId FakeLoop::post_after(std::chrono::milliseconds delay, Job job) {
  const auto due = (clock_.continuous_now() + std::max(delay, 0ms)).count();
  std::scoped_lock lock(mutex_);
  const TimerId id = next_id_++;
  // The id breaks ties, so timers due at the same moment run in the order they were posted.
  timers_.emplace(std::pair{due, id}, std::move(job));
  due_of_.emplace(id, due);
  return id;
}

void FakeLoop::cancel_timer(TimerId id) {
  // Declared before the lock, so the job is destroyed after the mutex is released; its captures
  // may call back into the loop as they go.
  Job dropped;
  std::scoped_lock lock(mutex_);
  const auto found = due_of_.find(id);
  if (found == due_of_.end()) return;
  if (auto timer = timers_.find({found->second, id}); timer != timers_.end()) {
    dropped = std::move(timer->second);
    timers_.erase(timer);
  }
  due_of_.erase(found);
}

bool FakeLoop::on_loop_thread() const {
  std::scoped_lock lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

bool FakeLoop::run_one_ready() {
  Job job;
  {
    std::scoped_lock lock(mutex_);
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= clock_.continuous_now().count()) {
      auto first = timers_.begin();
      job = std::move(first->second);
      due_of_.erase(first->first.second);
      timers_.erase(first);
    } else {
      return false;
    }
  }
  job();
  return true;
}

std::size_t FakeLoop::run_ready() {
  Running running(mutex_, runner_);
  std::size_t ran = 0;
  while (run_one_ready()) ++ran;
  return ran;
}

std::size_t FakeLoop::run_until_idle(std::size_t limit) {
  Running running(mutex_, runner_);
  std::size_t ran = 0;
  while (ran < limit) {
    if (run_one_ready()) {
      ++ran;
      continue;
    }
    std::int64_t next = 0;
    {
      std::scoped_lock lock(mutex_);
      if (timers_.empty()) break;
      next = timers_.begin()->first.first;
    }
    const auto now = clock_.continuous_now().count();
    // Jumps exactly to the due time: with the clock at 1000 s and a timer 50 ms out, it advances
    // 50 ms and the next pass runs the timer.
    if (next > now) clock_.advance(std::chrono::nanoseconds(next - now));
  }
  return ran;
}

bool FakeLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  Running running(mutex_, runner_);
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (run_one_ready()) {
    }
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Checked under the lock that post() needs: a job queued since the last pass may have given
    // its notification before the wait below begins.
    if (!jobs_.empty()) continue;
    if (posted_.wait_until(lock, give_up) == std::cv_status::timeout && jobs_.empty()) {
      lock.unlock();
      return done();
    }
  }
}

std::size_t FakeLoop::pending_timers() const {
  std::scoped_lock lock(mutex_);
  return timers_.size();
}

std::size_t FakeLoop::queued_jobs() const {
  std::scoped_lock lock(mutex_);
  return jobs_.size();
}

}  // namespace kestrove::platform::loop
