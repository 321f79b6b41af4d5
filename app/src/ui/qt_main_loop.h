// QtMainLoop: the platform's main loop on Qt's event loop, so that the shared flows, the round loop and the
// controllers post their work to the thread that draws. Jobs run on the thread of the QObject given (the GUI
// thread in the app), in the order they were posted. Timers are due on the continuous clock, which counts
// through suspend: one Qt timer is armed for the nearest due time and looks again at least once a second, so a
// machine that slept runs its due timers within a second of waking.
//
// Every member may be called from any thread. Destroy it on its loop thread; jobs and timers still waiting then
// never run.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/main_loop.h"

namespace kestrove::app::ui {

class QtMainLoop : public platform::loop::MainLoop {
 public:
  // Requires: `context` outlives this loop; `clock` too.
  QtMainLoop(QObject& context, const platform::clock::Clock& clock);
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  void post(platform::loop::Job job) override;
  platform::loop::TimerId post_after(std::chrono::milliseconds delay, platform::loop::Job job) override;
  void cancel_timer(platform::loop::TimerId id) override;
  bool on_loop_thread() const override;

 private:
  // Runs on the loop thread: every timer due by now, then the Qt timer armed for the next one.
  void run_due();
  void arm();

  // Constant after construction.
  QObject& context_;
  const platform::clock::Clock& clock_;
  // Shared with the jobs posted to Qt, so that a job arriving after destruction finds the loop gone.
  std::shared_ptr<bool> alive_;
  QTimer* tick_;  // owned by context_'s thread; deleted with this loop

  // Guarded by mutex_.
  std::mutex mutex_;
  // Keyed by (due time in continuous nanoseconds, id): equal times keep the order they were set in.
  std::map<std::pair<std::int64_t, platform::loop::TimerId>, platform::loop::Job> timers_;
  std::map<platform::loop::TimerId, std::int64_t> due_of_;
  platform::loop::TimerId next_id_ = 1;
};

}  // namespace kestrove::app::ui
