/*
 * Tests helpers that repeat a check around a piece of work, fall back when an answer takes too
 * long, bound a wait and share one run between concurrent callers. Time limits run on a fake
 * clock, so a test waits until the code under test sleeps on it and only then advances it.
 * Promises hold work open, which makes the overlaps certain.
 */
#include "kestrove/appshared/extension/timing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"

namespace kestrove::appshared::extension {
namespace {

using namespace std::chrono_literals;

TEST(AdmitAround, ChecksWorksAndChecksAgainOnlyWhenTheFirstCheckGaveNothing) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> checks;
    std::optional<int> result;
    int work_runs;
  };
  const Case cases[] = {
      {"first check answers", {7}, 7, 0},
      {"second check answers", {std::nullopt, 8}, 8, 1},
      {"neither answers", {std::nullopt, std::nullopt}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked = 0;
    int worked = 0;
    // at() throws when the check is called more often than the case lists, so an extra check fails
    // the test.
    const auto result = admit_around<int>([&] { return c.checks.at(asked++); }, [&] { ++worked; });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(asked, c.checks.size());
    EXPECT_EQ(worked, c.work_runs);
  }
}

TEST(Answer, TheFirstValueWinsWhetherReplyOrTimer) {
  platform::clock::FakeClock clock;
  // A reply before the time: the timer is cut short, no clock movement needed.
  EXPECT_TRUE(answer(clock, 1s, false, [](auto reply) {
    reply(true);
    reply(false);
  }));
  // No reply: the fallback once the time has passed, and a late reply is dropped.
  std::function<void(bool)> late;
  auto waiting = std::async(std::launch::async, [&] {
    return answer(clock, 2s, true, [&late](auto reply) { late = std::move(reply); });
  });
  // Advancing before the timer sleeps could make it count from the later time, and get() would
  // then wait forever.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1999ms);
  // The clock stands 1 ms short of the 2 s limit; this real wait gives an answer that comes too
  // early the chance to show.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_TRUE(waiting.get());
  late(false);  // after the call returned: harmless
}

TEST(WaitAtMost, GivesUpAtTheLimitWhileTheWorkRunsOn) {
  platform::clock::FakeClock clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The work outlives wait_at_most, so it owns its promise through a shared_ptr captured by value.
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_later = finished->get_future();
  auto waiting = std::async(std::launch::async, [&] {
    return wait_at_most(clock, 1s, [released, finished] {
      released.wait();
      finished->set_value();
    });
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(finished_later.wait_for(0ms), std::future_status::timeout) << "still running";
  release.set_value();
  EXPECT_EQ(finished_later.wait_for(10s), std::future_status::ready);

  EXPECT_TRUE(wait_at_most(clock, 1s, [] {})) << "work that ends in time, without the clock moving";
}

TEST(SingleFlightTest, ConcurrentCallersShareOneRunAndALaterCallRunsAgain) {
  SingleFlight flight;
  std::atomic<int> runs{0};
  std::promise<void> go;
  auto go_future = go.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return flight.run([&] {
      ++runs;
      go_future.wait();
      return true;
    });
  });
  while (runs.load() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] {
    return flight.run([&] {
      ++runs;
      return false;
    });
  });
  while (flight.joined() == 0) std::this_thread::yield();
  // joined() is above zero by now, so the second caller is attached to the first run before that
  // run may end.
  go.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get()) << "the joiner gets the running operation's result, not its own";
  EXPECT_EQ(runs.load(), 1);

  EXPECT_FALSE(flight.run([&] {
    ++runs;
    return false;
  }));
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace kestrove::appshared::extension
