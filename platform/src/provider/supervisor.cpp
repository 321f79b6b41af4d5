/*
 * Watches a background process from a worker thread: starts it again when it stops answering
 * without having been asked to stop, and reports when its FUSE mount disappears or returns. run()
 * calls tick() once per period, and tick() judges the process and the mount separately. State
 * shared with callers is guarded by mutex_; the timing state and seen_running_ are used by tick()
 * without it, so they must stay on the worker thread.
 */
#include "kestrove/platform/provider/supervisor.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::platform::provider {
namespace {

const log::Log& supervisor_log() {
  static const log::Log log("app");
  return log;
}

// How long a started process may take to answer before it is judged again.
constexpr std::chrono::seconds kStartGrace{10};
// How long one question on the socket may take: a process that does not answer within it does not answer.
constexpr std::chrono::milliseconds kAskLimit{1500};

// The kernel's escaping of a path in the mount table (space, tab, newline, backslash as octal).
std::string mountinfo_escaped(const std::string& path) {
  // A space (octal 040) becomes \040 and a backslash \134, three bits per digit.
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      static constexpr char kDigits[] = "01234567";
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += kDigits[(u >> 6) & 7];
      out += kDigits[(u >> 3) & 7];
      out += kDigits[u & 7];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool fuse_mounted_at(const std::filesystem::path& mountpoint) {
  std::ifstream table("/proc/self/mountinfo");
  // The comparison is textual, so symbolic links in the mount point are not resolved.
  const std::string wanted = mountinfo_escaped(mountpoint.lexically_normal().string());
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mountpoint options [optional fields] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    if (!(fields >> id >> parent >> device >> root >> at) || at != wanted) continue;
    // The number of optional fields varies, so the type is found from the separator; spaces inside
    // paths are escaped and cannot imitate it.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    if (line.compare(dash + 3, 4, "fuse") == 0) return true;
  }
  return false;
}

void Supervisor::on_change(std::function<void(bool up)> changed) {
  std::scoped_lock lock(mutex_);
  changed_ = std::move(changed);
}

void Supervisor::start() {
  if (worker_.joinable()) return;
  worker_ = core::Worker("supervisie", [this] { run(); });
}

// Joins without holding mutex_, which the worker needs to finish. Must not be called from the
// change callback: that runs on the worker, which cannot join itself. Nothing here clears
// stopping_, so a later start() runs no tick.
void Supervisor::stop() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
    changed_ = nullptr;
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void Supervisor::saw_running() {
  std::scoped_lock lock(mutex_);
  // Only leaves a note; the next tick() moves it into seen_running_, so a process that dies before
  // its first answer there is still restarted.
  told_running_ = true;
}

bool Supervisor::folder_down() const {
  std::scoped_lock lock(mutex_);
  return down_;
}

int Supervisor::restarts() const {
  std::scoped_lock lock(mutex_);
  return restarts_;
}

std::optional<int> Supervisor::last_started() const {
  std::scoped_lock lock(mutex_);
  return last_started_;
}

void Supervisor::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // tick() takes mutex_ itself and may wait on the socket.
    lock.unlock();
    tick();
    lock.lock();
    wake_.wait_for(lock, options_.period, [&] { return stopping_; });
  }
}

// With kQuickRestarts restarts inside kCrashWindow the pause is 2 s, with one more 4 s, then 8 s,
// up to kLongestPause. The oldest restart is in front, so trimming stops at the first recent one.
std::chrono::nanoseconds Supervisor::pause_before_restart(std::chrono::nanoseconds now) {
  while (!recent_restarts_.empty() && now - recent_restarts_.front() > kCrashWindow) recent_restarts_.pop_front();
  const auto quick = static_cast<int>(recent_restarts_.size());
  if (quick < kQuickRestarts) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds pause = std::chrono::seconds(2);
  for (int i = kQuickRestarts; i < quick && pause < kLongestPause; ++i) pause *= 2;
  return std::min<std::chrono::nanoseconds>(pause, kLongestPause);
}

void Supervisor::tick() {
  const auto now = options_.clock->continuous_now();
  {
    std::scoped_lock lock(mutex_);
    if (std::exchange(told_running_, false)) seen_running_ = true;
  }
  const bool answers = options_.client.call("versie", {}, kAskLimit).has_value();
  if (answers) {
    seen_running_ = true;
    starting_until_.reset();
  } else if (seen_running_ && !(starting_until_ && now < *starting_until_)) {
    if (files::exists(options_.runtime_dir / kStopMark)) {
      supervisor_log().info("de bestandsdienst is gestopt zoals gevraagd");
      // Later ticks leave the process alone until it answers again or saw_running() is called.
      seen_running_ = false;
    } else if (!last_restart_ || now - *last_restart_ >= pause_before_restart(now)) {
      auto started = launch_detached(options_.program, options_.args, options_.environment);
      if (started) {
        supervisor_log().error("de bestandsdienst stopte onverwacht en is opnieuw gestart");
      } else {
        supervisor_log().error("de bestandsdienst stopte onverwacht; opnieuw starten mislukte: " +
                               started.error().description);
      }
      // A failed launch counts too, so repeated failures also lengthen the pause.
      recent_restarts_.push_back(now);
      last_restart_ = now;
      // Without an answer, the next attempt waits at least these 10 s, even where the pause is
      // only 2 s.
      starting_until_ = now + kStartGrace;
      std::scoped_lock lock(mutex_);
      ++restarts_;
      if (started) last_started_ = *started;
    }
  }

  const bool mounted = fuse_mounted_at(options_.mountpoint);
  if (mounted) {
    unmounted_since_.reset();
  } else if (!unmounted_since_) {
    unmounted_since_ = now;
  }
  // Absence must last kDownAfter without a break; one tick that finds the mount resets it.
  const bool down = unmounted_since_ && now - *unmounted_since_ >= kDownAfter;
  std::function<void(bool)> changed;
  {
    std::scoped_lock lock(mutex_);
    if (down == down_) return;
    down_ = down;
    // Copied so that the callback runs without mutex_ and may call folder_down().
    changed = changed_;
  }
  supervisor_log().info(down ? "de map is niet aangekoppeld" : "de map is weer aangekoppeld");
  if (changed) changed(!down);
}

}  // namespace kestrove::platform::provider
