/*
 * Drives the planner and the round loop on fake time and compares the moments at which rounds
 * begin with hand-worked schedules. A Rig owns clock, loop and round loop: its body notes the
 * start time and the token, runs an optional hook, then sleeps for the round length. Tests act on
 * the loop between calls that move time on 1 ms at a time, so expected starts can be exact. Times
 * are counted from the Rig's creation and read from the continuous clock, which lets one test
 * shift the wall clock without disturbing them.
 */
#include "kestrove/appshared/rounds/round_loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/rounds/planner.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::rounds {
namespace {

using namespace std::chrono_literals;
using platform::loop::Task;
using std::chrono::milliseconds;

// A round loop on fake time whose rounds record when they start and last `round_length` (0: the body
// returns without suspending).
class Rig {
 public:
  Rig() {
    rounds_.emplace(
        loop_, clock_,
        [this] {
          if (unsent_hook) unsent_hook();
          return unsent;
        },
        [this](RoundToken token) { return body(token); });
  }
  // The round loop goes first, while the clock, the fake loop and this object, which a suspended
  // body still uses, are alive.
  ~Rig() {
    // Let a round still in flight return, so that no coroutine is left waiting on a dropped timer.
    rounds_.reset();
    // One minute outlasts the longest round used here, 35 s. run_until tests rounds_ before
    // reading it because it is already empty at this point.
    run_for(1min);
  }

  RoundLoop& rounds() { return *rounds_; }
  milliseconds now() const { return std::chrono::duration_cast<milliseconds>(clock_.continuous_now() - start_); }

  // Moves fake time on in steps of 1 ms, running every job and timer that falls due, up to `until`.
  void run_until(milliseconds until) {
    // Work already due runs before time moves, so even run_until(0s) starts what has been queued.
    loop_.run_ready();
    while (now() < until) {
      clock_.advance(1ms);
      loop_.run_ready();
      if (rounds_) {
        // Checked after each step, so a restart that left two loops running side by side would
        // fail here even if the recorded starts looked right.
        ASSERT_LE(rounds_->loops_running(), 1);
      }
    }
  }
  void run_for(milliseconds span) { run_until(now() + span); }
  // Like run_for, but returns as soon as `task` is done; the time it took.
  milliseconds run_until_done(const Task<bool>& task, milliseconds limit) {
    // The limit ends the wait as well, so the returned time alone does not prove completion;
    // callers check task.done() afterwards.
    const auto begun = now();
    loop_.run_ready();
    while (!task.done() && now() - begun < limit) {
      clock_.advance(1ms);
      loop_.run_ready();
    }
    return now() - begun;
  }

  platform::clock::FakeClock& clock() { return clock_; }
  platform::loop::FakeLoop& loop() { return loop_; }

  // Returned to the loop each time it asks for the unsent count; the tests use 0 for the 60 s
  // pause and 3 for the 30 s one.
  std::uint64_t unsent = 0;
  milliseconds round_length = 5s;
  std::vector<milliseconds> starts;
  std::vector<RoundToken> tokens;
  // Run inside the owner's functions: the unsent count as the loop plans, the round body before it suspends.
  std::function<void()> unsent_hook;
  std::function<void()> body_hook;

 private:
  Task<void> body(RoundToken token) {
    // Recorded before the hook runs, so a hook that sees starts.size() == 1 knows it is inside the
    // first round.
    starts.push_back(now());
    tokens.push_back(token);
    if (body_hook) body_hook();
    if (round_length > 0ms) {
      auto pause = platform::loop::after(loop_, round_length);
      co_await pause;
    }
  }

  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  // Initialised after clock_ and before rounds_, so the zero point is fixed before any round can
  // read now().
  const std::chrono::nanoseconds start_ = clock_.continuous_now();
  std::optional<RoundLoop> rounds_;
};

// Exercises the planner alone, with times passed in by hand. After an end at 1000 s, the next
// start is 1060 s with nothing unsent, 1030 s with 3 unsent, and on request 1002 s or now,
// whichever is later.
TEST(RoundPlanner, PlansFromTheLastEnd) {
  const Instant end = 1000s;
  RoundPlanner fresh;
  EXPECT_EQ(fresh.next_start(5s, 7), 5s) << "the first round starts at once";

  RoundPlanner planner;
  ASSERT_TRUE(planner.begin());
  EXPECT_FALSE(planner.begin()) << "a second begin while running";
  planner.end(end);
  EXPECT_EQ(planner.next_start(end + 1s, 0), end + 60s);
  EXPECT_EQ(planner.next_start(end + 1s, 3), end + 30s);
  // At end + 90 s the answer is still end + 60 s, a moment in the past, so a caller must accept a
  // start that is already overdue.
  EXPECT_EQ(planner.next_start(end + 90s, 0), end + 60s) << "an overdue start is not raised to now";
  planner.request();
  // 0.5 s after the end a request still has to keep the 2 s gap; at 10 s after it, the next line
  // gets the present moment.
  EXPECT_EQ(planner.next_start(end + 500ms, 0), end + 2s);
  EXPECT_EQ(planner.next_start(end + 10s, 0), end + 10s);
  ASSERT_TRUE(planner.begin());
  EXPECT_FALSE(planner.requested) << "begin clears the request";
}

enum class Act { Start, Request, Stop };
// One step of a script. Steps must be listed in time order, because run_until can't go back.
struct Event {
  milliseconds at;
  Act act;
};

TEST(RoundLoop, StartsRoundsOnSchedule) {
  struct Case {
    std::string_view name;
    std::uint64_t unsent;
    milliseconds round_length;
    std::vector<Event> script;
    milliseconds horizon;
    std::vector<milliseconds> starts;
  };
  // Gaps count from a round's end, not its start. With 5 s rounds and nothing unsent: start 0, end
  // 5, start 65, end 70, start 130. With 3 unsent: 0, 35, 70, 105. A request at 5.5 s waits for 5
  // + 2 = 7 s.
  const Case cases[] = {
      {"nothing unsent: 60 s from each end", 0, 5s, {{0s, Act::Start}}, 140s, {0s, 65s, 130s}},
      {"changes unsent: 30 s from each end", 3, 5s, {{0s, Act::Start}}, 110s, {0s, 35s, 70s, 105s}},
      {"a round that returns at once", 0, 0s, {{0s, Act::Start}}, 130s, {0s, 60s, 120s}},
      {"request 10 s after the end: at once", 0, 5s, {{0s, Act::Start}, {15s, Act::Request}}, 60s, {0s, 15s}},
      {"request 0.5 s after the end: 1.5 s later", 0, 5s, {{0s, Act::Start}, {5500ms, Act::Request}}, 60s, {0s, 7s}},
      {"three requests during a round: one round 2 s after its end",
       0,
       5s,
       {{0s, Act::Start}, {1s, Act::Request}, {2s, Act::Request}, {3s, Act::Request}},
       60s,
       {0s, 7s}},
      {"a request before start runs nothing", 0, 5s, {{0s, Act::Request}, {20s, Act::Start}}, 70s, {20s}},
      {"restart during a round: waits for it, then at once",
       0,
       35s,
       {{0s, Act::Start}, {5s, Act::Start}},
       60s,
       {0s, 35s}},
      {"start, start again: only the newest launches",
       0,
       35s,
       {{0s, Act::Start}, {5s, Act::Start}, {6s, Act::Start}},
       60s,
       {0s, 35s}},
      {"start, then stop: nothing launches", 0, 35s, {{0s, Act::Start}, {5s, Act::Start}, {6s, Act::Stop}}, 200s, {0s}},
      {"stop, then start: waits for the round, then at once",
       0,
       35s,
       {{0s, Act::Start}, {5s, Act::Stop}, {16s, Act::Start}},
       60s,
       {0s, 35s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.unsent = c.unsent;
    rig.round_length = c.round_length;
    // Keeps the stop tasks until the case ends; declared after rig, they are destroyed before it.
    std::vector<Task<bool>> stops;
    for (const auto& event : c.script) {
      rig.run_until(event.at);
      switch (event.act) {
        case Act::Start:
          rig.rounds().start();
          break;
        case Act::Request:
          rig.rounds().request();
          break;
        case Act::Stop:
          stops.push_back(rig.rounds().stop(1s));
          break;
      }
    }
    // Running on to the horizon also shows that no extra round starts after the last expected one.
    rig.run_until(c.horizon);
    EXPECT_EQ(rig.starts, c.starts);
    // A round of an older generation is stale; the newest is current exactly while the loop is started.
    ASSERT_FALSE(rig.tokens.empty());
    const auto newest = rig.tokens.back().generation();
    for (const auto& token : rig.tokens) {
      if (token.generation() != newest) {
        EXPECT_FALSE(token.is_current());
      }
    }
    EXPECT_EQ(rig.tokens.back().is_current(), rig.rounds().is_started());
  }
}

TEST(RoundLoop, StopWithATimeLimitLeavesTheRoundRunningStale) {
  Rig rig;
  rig.round_length = 35s;
  rig.rounds().start();
  rig.run_until(5s);
  ASSERT_EQ(rig.tokens.size(), 1u);
  ASSERT_TRUE(rig.tokens[0].is_current());

  auto stopping = rig.rounds().stop(10s);
  // Checked before the loop runs again, so the stop must take effect inside the call itself and
  // not at its first poll.
  EXPECT_FALSE(rig.tokens[0].is_current()) << "stale from the first moment";
  EXPECT_FALSE(rig.rounds().is_started());
  const auto took = rig.run_until_done(stopping, 60s);
  ASSERT_TRUE(stopping.done());
  EXPECT_FALSE(stopping.result()) << "the round still runs";
  EXPECT_GE(took, 10s);
  // The round would end at 35 s but the limit expires at 15 s. The stop may notice that up to one
  // poll interval late, hence the margin.
  EXPECT_LE(took, 10s + RoundLoop::kStopPoll);
  EXPECT_TRUE(rig.rounds().round_in_flight());

  rig.run_until(36s);
  EXPECT_FALSE(rig.rounds().round_in_flight()) << "the round ended and said so";
  EXPECT_EQ(rig.rounds().loops_running(), 0);
  // Far beyond the 95 s at which a loop still started would have begun its next round.
  rig.run_until(300s);
  EXPECT_EQ(rig.starts.size(), 1u);
}

TEST(RoundLoop, AStartRightAfterAStopThatTimedOutWaitsForTheOldRound) {
  Rig rig;
  rig.round_length = 35s;
  rig.rounds().start();
  rig.run_until(5s);
  auto stopping = rig.rounds().stop(10s);
  rig.run_until_done(stopping, 60s);
  ASSERT_TRUE(stopping.done());
  ASSERT_FALSE(stopping.result());

  rig.rounds().start();
  EXPECT_TRUE(rig.rounds().is_started());
  // Being started and waiting to start hold together: the new start is accepted, but its first
  // round is held back until the old one returns at 35 s.
  EXPECT_TRUE(rig.rounds().is_waiting_to_start());
  EXPECT_FALSE(rig.tokens[0].is_current()) << "the old round stays stale";
  rig.run_until(34s);
  EXPECT_EQ(rig.starts.size(), 1u) << "no second round beside the old one";
  rig.run_until(40s);
  EXPECT_EQ(rig.starts, (std::vector<milliseconds>{0s, 35s})) << "at once when the old round returns";
  EXPECT_TRUE(rig.tokens.back().is_current());
  EXPECT_FALSE(rig.rounds().is_waiting_to_start());
}

TEST(RoundLoop, StopWithoutALimitWaitsForTheRoundAndIdleStopReturnsAtOnce) {
  Rig rig;
  rig.round_length = 35s;
  rig.rounds().start();
  rig.run_until(5s);
  auto stopping = rig.rounds().stop(std::nullopt);
  const auto took = rig.run_until_done(stopping, 120s);
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.result());
  // Stopped at 5 s, the 35 s round has 30 s left, and the true result means it really ended.
  EXPECT_GE(took, 30s);
  EXPECT_LE(took, 30s + RoundLoop::kStopPoll);

  rig.rounds().start();
  // The second round starts at about 35 s and ends at about 70 s. The next is due 60 s later, so
  // 100 s falls in the idle gap.
  rig.run_until(100s);
  ASSERT_EQ(rig.starts.size(), 2u);
  auto idle = rig.rounds().stop(10s);
  EXPECT_TRUE(idle.done()) << "no round in flight: no wait";
  EXPECT_TRUE(idle.result());
}

TEST(RoundLoop, TheOwnersFunctionsMayRestartIt) {
  {
    SCOPED_TRACE("the unsent count restarts the loop while it plans");
    Rig rig;
    int asked = 0;
    rig.unsent_hook = [&] {
      // The second question comes when the first round has ended at 5 s. The restart inside it
      // must discard the plan being made and start at once, giving 5 s, then 10 + 60 = 70 s.
      if (++asked == 2) rig.rounds().start();
    };
    rig.rounds().start();
    rig.run_until(70s);
    EXPECT_EQ(rig.starts, (std::vector<milliseconds>{0s, 5s, 70s}));
  }
  {
    SCOPED_TRACE("the round body restarts the loop before it suspends");
    Rig rig;
    rig.body_hook = [&] {
      // Restarts from the first round only; otherwise each round would replace its own loop. The
      // new loop waits for this round to end at 5 s.
      if (rig.starts.size() == 1) rig.rounds().start();
    };
    rig.rounds().start();
    rig.run_until(70s);
    EXPECT_EQ(rig.starts, (std::vector<milliseconds>{0s, 5s, 70s}));
    EXPECT_FALSE(rig.tokens[0].is_current());
  }
}

TEST(RoundLoop, FollowsTheContinuousClock) {
  {
    SCOPED_TRACE("wall clock set back by an hour");
    Rig rig;
    rig.rounds().start();
    rig.run_until(10s);
    // Measured on the wall clock, the last end would now lie almost an hour ahead. The request at
    // 20 s must still start at once, and the round ending at 25 s puts the next at 85 s.
    rig.clock().set_wall(rig.clock().wall_now() - 1h);
    rig.run_until(20s);
    rig.rounds().request();
    rig.run_until(90s);
    EXPECT_EQ(rig.starts, (std::vector<milliseconds>{0s, 20s, 85s}));
  }
  {
    SCOPED_TRACE("a sleep of 60 s across a suspend of an hour ends at wake");
    Rig rig;
    rig.rounds().start();
    rig.run_until(10s);
    // One jump past the start due at 65 s. A single overdue round runs on waking, with no catching
    // up for the hour missed.
    rig.clock().advance(1h);
    rig.loop().run_ready();
    EXPECT_EQ(rig.starts, (std::vector<milliseconds>{0s, 1h + 10s}));
  }
}

}  // namespace
}  // namespace kestrove::appshared::rounds
