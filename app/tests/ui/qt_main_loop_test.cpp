/*
 * Checks that QtMainLoop runs posted jobs and timers on Qt's thread, in order, and drops them when
 * it is destroyed. Each test builds the loop on a QObject and a FakeClock, and jobs run only while
 * spin_until lets Qt process events. Timers follow the fake clock, so a test moves time by
 * advancing it.
 */
#include "ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"

namespace kestrove::app::ui {
namespace {

using namespace std::chrono_literals;

// Lets Qt run its queue until `done` holds or `limit` of real time has passed.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds limit = 3s) {
  // The condition is checked first, so one that already holds returns without running Qt. With a
  // condition that never holds, this serves as a plain wait of the given length.
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(QtMainLoop, JobsFromAnyThreadRunOnTheLoopThreadInTheirOrder) {
  QObject context;
  platform::clock::FakeClock clock;
  QtMainLoop loop(context, clock);
  std::vector<int> ran;
  bool all_on_loop = true;
  // The loop's thread waits in join while all 50 jobs are posted, so none runs before spin_until.
  // The list needs no lock, as only jobs on the loop's thread write to it.
  std::thread poster([&] {
    EXPECT_FALSE(loop.on_loop_thread());
    for (int i = 0; i < 50; ++i) {
      loop.post([&, i] {
        all_on_loop = all_on_loop && loop.on_loop_thread();
        ran.push_back(i);
      });
    }
  });
  poster.join();
  ASSERT_TRUE(spin_until([&] { return ran.size() == 50; }));
  EXPECT_TRUE(all_on_loop);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(loop.on_loop_thread());
}

TEST(QtMainLoop, TimersAreDueOnTheContinuousClockAndACancelledOneNeverRuns) {
  QObject context;
  platform::clock::FakeClock clock;
  QtMainLoop loop(context, clock);
  std::vector<int> ran;
  loop.post_after(60s, [&] { ran.push_back(60); });
  const auto cancelled = loop.post_after(30s, [&] { ran.push_back(30); });
  // Posted last but due first, so the result shows order by due time.
  loop.post_after(0ms, [&] { ran.push_back(0); });
  EXPECT_NE(cancelled, 0u);
  loop.cancel_timer(cancelled);
  loop.cancel_timer(cancelled);  // twice changes nothing
  ASSERT_TRUE(spin_until([&] { return ran.size() == 1; }));
  EXPECT_EQ(ran, std::vector<int>{0});

  // Real time passing does not make the 60 s timer due: only the continuous clock does (a suspend moves it
  // without any timer of Qt's firing).
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(ran.size(), 1u);
  clock.advance(59s);
  // At 59 s the timer is one second short, and even 1.2 s of real waiting must not run it.
  spin_until([] { return false; }, 1200ms);
  EXPECT_EQ(ran.size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(spin_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 60}));
}

TEST(QtMainLoop, NothingWaitingRunsOnceTheLoopIsGone) {
  QObject context;
  platform::clock::FakeClock clock;
  int ran = 0;
  {
    // The context outlives the loop, so it must be the loop's own end that drops both jobs.
    QtMainLoop loop(context, clock);
    loop.post([&] { ++ran; });
    loop.post_after(0ms, [&] { ++ran; });
  }
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kestrove::app::ui
