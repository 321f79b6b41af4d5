// The app's watch over the extension process: the process is started detached (it outlives the app), so
// the app cannot wait for it; the supervisor asks it every `period` whether it answers on its control socket
// and reads the system's mount table for its folder (neither waits on a folder whose process hangs).
//
// - A process that answered and then no longer does, without leaving the mark of a stop it was asked for
//   (kStopMark: SIGTERM, the domain's removal), crashed: it is started again at once, so the folder is back
//   within about two seconds. After kQuickRestarts restarts within kCrashWindow each further one waits twice as
//   long as the one before (2 s, 4 s, ... at most kLongestPause); a process that ran kCrashWindow without a
//   crash starts the count again.
// - A stop it was asked for is not a crash: nothing is started, until the app starts it again itself.
// - The folder counts as down once it has not been mounted for kDownAfter; `on_change` hears each change of
//   that judgement (on the supervisor's thread).
//
// One thread of its own, from start() until stop() or destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/worker.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::platform::provider {

// Whether a FUSE file system is mounted at `mountpoint`, from /proc/self/mountinfo (no look at the folder
// itself, which could hang).
bool fuse_mounted_at(const std::filesystem::path& mountpoint);

struct SupervisorOptions {
  DomainClient client;
  std::filesystem::path program;      // the extension program started again, with `args` and `environment`
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::filesystem::path runtime_dir;  // where the process leaves its stop mark
  std::filesystem::path mountpoint;   // the synced folder
  const clock::Clock* clock = nullptr;
  std::chrono::milliseconds period{250};
};

class Supervisor {
 public:
  static constexpr int kQuickRestarts = 3;
  static constexpr std::chrono::seconds kCrashWindow{60};
  static constexpr std::chrono::seconds kLongestPause{60};
  static constexpr std::chrono::seconds kDownAfter{3};

  explicit Supervisor(SupervisorOptions options) : options_(std::move(options)) {}
  ~Supervisor() { stop(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // `changed(up)` hears each change of whether the folder is up; set before start() or at any time.
  void on_change(std::function<void(bool up)> changed);
  void start();
  void stop();

  // Someone else (the app, adding its domain) saw the process answer: from the next look on it counts as
  // running, even if it ends before the supervisor's own question reached it. Any thread.
  void saw_running();

  // The folder has not been mounted for kDownAfter or more.
  bool folder_down() const;
  // Restarts after a crash so far, and the process id of the last one started.
  int restarts() const;
  std::optional<int> last_started() const;

 private:
  void run();
  void tick();
  std::chrono::nanoseconds pause_before_restart(std::chrono::nanoseconds now);

  SupervisorOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                            // Guarded by mutex_.
  std::function<void(bool)> changed_;                // Guarded by mutex_.
  bool down_ = false;                                // Guarded by mutex_.
  int restarts_ = 0;                                 // Guarded by mutex_.
  std::optional<int> last_started_;                  // Guarded by mutex_.
  bool told_running_ = false;                        // Guarded by mutex_.
  // The supervisor's thread alone:
  bool seen_running_ = false;
  std::optional<std::chrono::nanoseconds> unmounted_since_;
  std::optional<std::chrono::nanoseconds> starting_until_;
  std::deque<std::chrono::nanoseconds> recent_restarts_;
  std::optional<std::chrono::nanoseconds> last_restart_;
  core::Worker worker_;
};

}  // namespace kestrove::platform::provider
