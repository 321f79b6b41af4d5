// AppPresence: whether the app runs, as the extension needs to know before it does work the app would
// otherwise do. The app holds an exclusive flock on "app-draait.slot" at the container's root for as long as
// it syncs; the extension probes that lock without ever waiting. The system drops a flock when its process
// ends, so an app that crashed counts as not running without any clean-up. The file is created by the first
// hold, stays empty and is never deleted.
//
// Nothing here reports an error: callers only learn whether they hold the lock and whether the app runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/core/unique_fd.h"

namespace kestrove::appshared::container {

class PresenceHold {
 public:
  explicit PresenceHold(int descriptor) : descriptor_(descriptor) {}
  ~PresenceHold() { release(); }
  PresenceHold(const PresenceHold&) = delete;
  PresenceHold& operator=(const PresenceHold&) = delete;

  // Unlocks and closes at once; a second call does nothing.
  void release();
  bool held() const { return descriptor_.valid(); }

 private:
  core::UniqueFd descriptor_;  // holds none once released
};

namespace presence {
inline constexpr std::string_view kFileName = "app-draait.slot";
inline constexpr int kAttempts = 5;
inline constexpr std::chrono::microseconds kPause{60000};

std::filesystem::path lock_file(const PathLayout& layout);

// Takes the lock: up to `attempts` non-blocking tries with `pause` between them (none after the last); a
// lock error other than "held by another" ends at once. Nothing when the lock was not taken.
std::shared_ptr<PresenceHold> hold_at(const std::filesystem::path& file, int attempts, std::chrono::microseconds pause);
// hold_at() on this user's container with 5 tries 60 ms apart (about 240 ms in all).
std::shared_ptr<PresenceHold> hold();

// True when another descriptor holds the exclusive lock on the file; false when it does not, the file does
// not exist, or anything fails. Never blocks.
bool is_app_running_at(const std::filesystem::path& file);
bool is_app_running();
}  // namespace presence

}  // namespace kestrove::appshared::container
