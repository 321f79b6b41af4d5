/*
 * Checks two timers of the share window on a fake clock and loop, so that delays can be compared
 * exactly. WakeTimer runs a callback at a wall-clock date, and ShareWindowCloser closes the window
 * shortly after a queued submission. Each has at most one action pending: a new date or a new
 * submission replaces it, and the same date again leaves it alone.
 */
#include "kestrove/appshared/sharejobs/timers.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::appshared::sharejobs {
namespace {

using namespace std::chrono_literals;
using O = sharing::ShareSubmitOutcome;
using After = ShareWindowAfterSubmit;

class TimersTest : public ::testing::Test {
 protected:
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  std::vector<std::chrono::nanoseconds> fired_;
  // Declared last because it uses the loop, the clock and fired_: members are built in this order
  // and destroyed in reverse.
  WakeTimer timer_{loop_, [this] { return clock_.wall_now(); }, [this] { fired_.push_back(clock_.continuous_now()); }};
};

TEST_F(TimersTest, WakeTimerRunsOnceAtItsDate) {
  const auto start = clock_.continuous_now();
  timer_.set(clock_.wall_now() - 1h);  // past: after the minimum delay, not at once
  EXPECT_TRUE(timer_.is_set());
  loop_.run_ready();
  EXPECT_TRUE(fired_.empty());
  loop_.run_until_idle();
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0] - start, 1s);
  EXPECT_FALSE(timer_.is_set());
  EXPECT_FALSE(timer_.fire_date().has_value());

  // The same date while pending starts nothing new; another date replaces it.
  const auto at = clock_.wall_now() + 30s;
  timer_.set(at);
  timer_.set(at);
  EXPECT_EQ(loop_.pending_timers(), 1u);
  timer_.set(at + 10s);
  EXPECT_EQ(loop_.pending_timers(), 1u);
  const auto before = clock_.continuous_now();
  loop_.run_until_idle();
  ASSERT_EQ(fired_.size(), 2u);
  // The clock has not moved since at was set to 30 s ahead, so at + 10s is due after 40 s. A
  // leftover first wake would have fired at 30 s.
  EXPECT_EQ(fired_[1] - before, 40s);

  // After it ran, the same date schedules again; none cancels at once.
  timer_.set(at + 100s);
  EXPECT_EQ(timer_.fire_date(), at + 100s);
  timer_.set(std::nullopt);
  EXPECT_FALSE(timer_.is_set());
  EXPECT_FALSE(timer_.fire_date().has_value());
  loop_.run_until_idle();
  EXPECT_EQ(fired_.size(), 2u);
  // The delay is the time left, but at least one second: 2500 ms stays as it is and 300 ms becomes
  // 1000 ms.
  EXPECT_EQ(timer_.delay(clock_.wall_now() + 2500ms), 2500ms);
  EXPECT_EQ(timer_.delay(clock_.wall_now() + 300ms), 1000ms);
}

TEST_F(TimersTest, TheSameDateWhilePendingKeepsTheWakeThatIsRunning) {
  // A replaced wake would start its delay over; the kept one fires when it was first due.
  struct Case {
    const char* name;
    std::chrono::system_clock::duration date_from_now;
    std::function<void()> between;
    // A replaced wake would give other numbers: the past date would fire at 500 + 1000 = 1500 ms,
    // and the future one after 25 s, because the wall clock jumped 5 s ahead.
    std::chrono::milliseconds fires_after;
  };
  const std::vector<Case> cases = {
      {"a past date, asked again half a second later", -1h, [this] { clock_.advance(500ms); }, 1000ms},
      {"a future date, asked again after the wall clock jumped", 30s, [this] { clock_.set_wall(clock_.wall_now() + 5s); }, 30000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    const auto start = clock_.continuous_now();
    const auto date = clock_.wall_now() + c.date_from_now;
    timer_.set(date);
    c.between();
    // Lets the loop see the new time before the date is set again; the wake is not due yet in
    // either case.
    loop_.run_ready();
    timer_.set(date);
    EXPECT_EQ(timer_.fire_date(), date);
    loop_.run_until_idle();
    ASSERT_EQ(fired_.size(), 1u);
    EXPECT_EQ(fired_[0] - start, c.fires_after);
  }
}

// Each queued submission starts the 1.5 s again. The second comes one second after the first, so
// the window closes 2.5 s after the first, and once only.
TEST_F(TimersTest, TheCloserClosesAfterTheLastQueuedSubmission) {
  ShareWindowCloser closer(loop_);
  std::vector<std::chrono::nanoseconds> closed;
  const auto close = [&] { closed.push_back(clock_.continuous_now()); };
  const O queued{O::Queued{"j", {"a@x.nl"}, "Gedeeld."}};
  const O rejected{O::Rejected{"Vul een e-mailadres in."}};

  EXPECT_EQ(closer.after(queued, close), (After{After::Close{"Gedeeld."}}));
  clock_.advance(1s);
  loop_.run_ready();
  const auto second = clock_.continuous_now();
  EXPECT_EQ(closer.after(queued, close), (After{After::Close{"Gedeeld."}}));
  EXPECT_EQ(closer.after(rejected, close), (After{After::StayOpen{"Vul een e-mailadres in."}}));
  EXPECT_TRUE(closer.is_closing());  // a refusal leaves the pending close
  loop_.run_until_idle();
  ASSERT_EQ(closed.size(), 1u);
  // If the first close were still pending, it would have come 500 ms after the second submission.
  EXPECT_EQ(closed[0] - second, 1500ms);
  EXPECT_FALSE(closer.is_closing());

  // A new session within the 1.5 s keeps the window open.
  (void)closer.after(queued, close);
  clock_.advance(1s);
  loop_.run_ready();
  // One second of the 1.5 has passed, so a close is still pending for the new session to cancel.
  closer.new_session();
  loop_.run_until_idle();
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closer.is_closing());
}

}  // namespace
}  // namespace kestrove::appshared::sharejobs
