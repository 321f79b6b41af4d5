/*
 * Runs jobs one at a time on a single thread, either the caller of run() or the one start()
 * creates. post() and post_after() fill a queue and a timer map under one mutex, and run() takes
 * from both, releasing the mutex while a job executes so that the job can post, cancel timers or
 * quit. quit() ends the loop after the current job, and stop() also joins the thread.
 */
#include "kestrove/platform/loop/main_loop.h"

#include <algorithm>
#include <cassert>
#include <future>

#include "kestrove/platform/clock/clock.h"

namespace kestrove::platform::loop {
namespace {
using namespace std::chrono_literals;
}

ThreadLoop::ThreadLoop(const clock::Clock& clock) : clock_(clock) {}

ThreadLoop::~ThreadLoop() { stop(); }

void ThreadLoop::post(Job job) {
  {
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

TimerId ThreadLoop::post_after(std::chrono::milliseconds delay, Job job) {
  const auto due = (clock_.continuous_now() + std::max(delay, 0ms)).count();
  TimerId id = 0;
  {
    std::scoped_lock lock(mutex_);
    id = next_id_++;
    // The id in the key keeps timers with equal due times apart and in the order they were made.
    // due_of_ lets cancel_timer() rebuild the key from the id alone.
    timers_.emplace(std::pair{due, id}, std::move(job));
    due_of_.emplace(id, due);
  }
  wake_.notify_one();
  return id;
}

void ThreadLoop::cancel_timer(TimerId id) {
  Job dropped;  // destroyed outside the lock: a job's captures may post again
  {
    std::scoped_lock lock(mutex_);
    const auto found = due_of_.find(id);
    // run() drops the id before it runs the job, so cancelling a timer that has already fired does
    // nothing.
    if (found == due_of_.end()) return;
    auto timer = timers_.find({found->second, id});
    if (timer != timers_.end()) {
      dropped = std::move(timer->second);
      timers_.erase(timer);
    }
    due_of_.erase(found);
  }
}

bool ThreadLoop::on_loop_thread() const {
  std::scoped_lock lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void ThreadLoop::run() {
  std::unique_lock lock(mutex_);
  assert(loop_thread_ == std::thread::id{});
  loop_thread_ = std::this_thread::get_id();
  while (!quit_) {
    Job job;
    // Queued jobs go first: a due timer waits until jobs_ is empty.
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (!timers_.empty()) {
      const auto now = clock_.continuous_now().count();
      auto first = timers_.begin();
      if (first->first.first <= now) {
        job = std::move(first->second);
        due_of_.erase(first->first.second);
        timers_.erase(first);
      } else {
        // Waits on the monotonic clock, which stops while the machine sleeps: wake at least once a second
        // to compare with the continuous clock.
        const auto left = std::chrono::nanoseconds(first->first.first - now);
        // With 2.5 s left this waits 1 s, 1 s and 0.5 s if nothing wakes it sooner.
        wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, 1s));
        continue;
      }
    } else {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    job();
    // Destroys the captures before the mutex is taken again, because their destructors may post.
    job = nullptr;
    lock.lock();
  }
  quit_ = false;
  loop_thread_ = std::thread::id{};
  jobs_.clear();
}

void ThreadLoop::quit() {
  {
    std::scoped_lock lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void ThreadLoop::start() {
  assert(!thread_.joinable());
  std::promise<void> running;
  auto started = running.get_future();
  // run() owns the loop before start() returns, so on_loop_thread() is right from the first job on.
  post([&running] { running.set_value(); });
  thread_ = core::Worker("thread-loop", [this] { run(); });
  started.wait();
}

void ThreadLoop::stop() {
  if (!thread_.joinable()) return;
  quit();
  thread_.join();
}

}  // namespace kestrove::platform::loop
