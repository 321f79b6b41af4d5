/*
 * Tests the fake and the threaded loop, coroutine tasks and the worker pool. In the task tests the
 * test's own thread plays the loop thread: a posted job creates the task, which runs at once up to
 * its first wait. Work given to a worker comes back as a job on the loop, and running that job
 * resumes the task. Tests that destroy a task early check that nothing resumes it.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/loop/worker_pool.h"

namespace kestrove::platform::loop {
namespace {

using namespace std::chrono_literals;

TEST(FakeLoop, RunsJobsInOrderAndTimersByDueTimeOnFakeTime) {
  clock::FakeClock clock;
  FakeLoop loop(clock);
  std::vector<std::string> ran;
  const auto start = clock.continuous_now();
  loop.post_after(300ms, [&] { ran.push_back("300"); });
  loop.post_after(100ms, [&] { ran.push_back("100a"); });
  // Due at the same time as 100a; timers are ordered by due time and then by id, so the one armed
  // first runs first.
  loop.post_after(100ms, [&] { ran.push_back("100b"); });
  const auto dropped = loop.post_after(200ms, [&] { ran.push_back("200"); });
  loop.post([&] {
    ran.push_back("job");
    loop.post([&] { ran.push_back("posted by job"); });
  });
  loop.cancel_timer(dropped);
  loop.cancel_timer(dropped);  // a second cancel changes nothing

  EXPECT_EQ(loop.run_ready(), 2u);
  EXPECT_EQ(clock.continuous_now(), start) << "ready jobs run without moving the clock";
  // 100a, 100b and 300 are left. Delays count from the moment of arming, so the clock ends at 300
  // ms, not at the sum.
  EXPECT_EQ(loop.run_until_idle(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"job", "posted by job", "100a", "100b", "300"}));
  EXPECT_EQ(clock.continuous_now() - start, 300ms);
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST(ThreadLoop, RunsPostsAndTimersOnItsOwnThread) {
  ThreadLoop loop(clock::system_clock());
  loop.start();
  std::atomic<bool> on_loop{false};
  std::atomic<int> fired{0};
  std::promise<void> done;
  loop.post([&] { on_loop = loop.on_loop_thread(); });
  // Due before the other timer and worth 100, so if it fired despite the cancel, the count would
  // be 101 instead of 1.
  const auto cancelled = loop.post_after(10ms, [&] { fired += 100; });
  loop.cancel_timer(cancelled);
  loop.post_after(30ms, [&] {
    fired += 1;
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(on_loop.load());
  EXPECT_FALSE(loop.on_loop_thread());
  EXPECT_EQ(fired.load(), 1);
  // The jobs refer to locals declared after the loop, which are destroyed before it; the loop is
  // stopped while they still exist.
  loop.stop();
}

// A blocking step on a worker, resumed on the loop, as the account flows and the opener await the core.
Task<int> add_on_worker(WorkerPool& pool, MainLoop& loop, int a, int b, std::vector<std::thread::id>& seen) {
  seen.push_back(std::this_thread::get_id());
  // The worker writes to seen without a lock. That works because the coroutine adds its own entry
  // before this step and the next one only after it has been resumed.
  auto waiting = on_worker(pool, loop, [&, a, b] {
    seen.push_back(std::this_thread::get_id());
    return a + b;
  });
  const int sum = co_await waiting;
  seen.push_back(std::this_thread::get_id());
  co_return sum;
}

// The steps give 1 + 2 = 3 and 3 + 10 = 13. Each adds three thread ids: before the wait, on the
// worker and after the wait.
Task<int> twice(WorkerPool& pool, MainLoop& loop, std::vector<std::thread::id>& seen) {
  auto first_step = add_on_worker(pool, loop, 1, 2, seen);
  const int first = co_await first_step;
  auto second_step = add_on_worker(pool, loop, first, 10, seen);
  const int second = co_await second_step;
  co_return second;
}

TEST(Task, AwaitsWorkOnAWorkerAndResumesOnTheLoop) {
  clock::FakeClock clock;
  FakeLoop loop(clock);
  WorkerPool pool(2);
  std::vector<std::thread::id> seen;
  std::optional<Task<int>> task;
  loop.post([&] { task.emplace(twice(pool, loop, seen)); });
  // The hand-back comes from another thread, so run_until_idle could find nothing to do and return
  // too early; run_until waits for posts.
  ASSERT_TRUE(loop.run_until([&] { return task && task->done(); }));
  EXPECT_EQ(task->result(), 13);
  const auto main = std::this_thread::get_id();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], main);
  EXPECT_NE(seen[1], main) << "the blocking step ran on a worker";
  EXPECT_EQ(seen[2], main) << "and the coroutine went on on the loop";
  EXPECT_NE(seen[4], main);
  EXPECT_EQ(seen[5], main);
}

TEST(Task, DestroyedWhileWaitingDropsTheResultButTheWorkRunsToItsEnd) {
  clock::FakeClock clock;
  FakeLoop loop(clock);
  auto pool = std::make_unique<WorkerPool>(1);
  std::promise<void> release;
  // Holds the worker inside its work until the test releases it. The job gets its own copy of the
  // shared future.
  auto gate = release.get_future().share();
  std::atomic<bool> work_finished{false};
  bool resumed = false;
  // Kept in a variable because a coroutine reaches the captures through the lambda object, which
  // has to outlive it.
  auto body = [&]() -> Task<void> {
    auto waiting = on_worker(*pool, loop, [&, gate] {
      gate.wait();
      work_finished = true;
    });
    co_await waiting;
    resumed = true;
  };
  std::optional<Task<void>> task;
  loop.post([&] { task.emplace(body()); });
  loop.run_ready();
  // Destroyed on the loop, the same thread that would have resumed it.
  loop.post([&] { task.reset(); });  // the caller gives up while the work still runs
  loop.run_ready();
  release.set_value();
  pool.reset();  // joins: the work ended and its hand-back is queued on the loop
  EXPECT_TRUE(work_finished.load());
  EXPECT_EQ(loop.run_ready(), 1u) << "the hand-back still reaches the loop";
  EXPECT_FALSE(resumed) << "nobody waits any more: the result is dropped";
}

TEST(Task, DetachedTaskEndsOnItsOwnAndAfterWaitsOnTheLoopClock) {
  clock::FakeClock clock;
  FakeLoop loop(clock);
  std::vector<int> steps;
  auto body = [&]() -> Task<void> {
    steps.push_back(1);
    auto sleeping = after(loop, 60s);
    co_await sleeping;
    steps.push_back(2);
  };
  const auto start = clock.continuous_now();
  // The Task object is a temporary that is gone when this job ends; detach lets the coroutine go
  // on without it.
  loop.post([&] { body().detach(); });
  loop.run_until_idle();
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.continuous_now() - start, 60s);
}

TEST(Task, DestroyedWhileSleepingTakesItsTimerWithIt) {
  clock::FakeClock clock;
  FakeLoop loop(clock);
  bool woke = false;
  auto body = [&]() -> Task<void> {
    auto sleeping = after(loop, 10s);
    co_await sleeping;
    woke = true;
  };
  std::optional<Task<void>> task;
  loop.post([&] { task.emplace(body()); });
  // Runs the task up to its sleep, which arms one timer; the clock does not move.
  loop.run_ready();
  EXPECT_EQ(loop.pending_timers(), 1u);
  task.reset();
  EXPECT_EQ(loop.pending_timers(), 0u);
  loop.run_until_idle();
  EXPECT_FALSE(woke);
}

TEST(WorkerPool, FinishesEverySubmittedJobBeforeItIsGone) {
  std::atomic<int> done{0};
  {
    // Most of the 50 jobs are likely still queued when this scope ends, so the pool's destructor
    // has to see them through. The counter lives outside the scope because the jobs refer to it.
    WorkerPool pool(3);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace kestrove::platform::loop
