// Two timing objects of the share window, on the main loop. WakeTimer runs an action once at a moment (the
// queue tells it, after each run, when it next wants to run; the action runs the queue). ShareWindowCloser
// closes the share window 1.5 s after a queued submission, unless a new session of the window began.
//
// Both use loop timers, which wait on the continuous clock. Main loop only; destroying either cancels what
// it has pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/platform/loop/main_loop.h"

namespace kestrove::appshared::sharejobs {

class WakeTimer {
 public:
  static constexpr std::chrono::milliseconds kMinimumDelay{1000};

  WakeTimer(platform::loop::MainLoop& loop, std::function<sharing::Moment()> now, std::function<void()> action);
  ~WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  // Runs the action at `when` (at least kMinimumDelay from now), replacing a pending wake; none cancels.
  // The same moment while its wake is pending changes nothing.
  void set(std::optional<sharing::Moment> when);
  std::chrono::milliseconds delay(sharing::Moment until) const;
  bool is_set() const { return timer_ != 0; }
  const std::optional<sharing::Moment>& fire_date() const { return fire_date_; }

 private:
  void cancel();

  platform::loop::MainLoop& loop_;
  std::function<sharing::Moment()> now_;
  std::function<void()> action_;
  std::optional<sharing::Moment> fire_date_;
  platform::loop::TimerId timer_ = 0;
  std::uint64_t ticket_ = 0;
};

// What the window does after a submission.
struct ShareWindowAfterSubmit {
  struct Close {
    std::string confirmation;
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct StayOpen {
    std::string message;
    friend bool operator==(const StayOpen&, const StayOpen&) = default;
  };
  using Value = std::variant<Close, StayOpen>;
  Value value;

  static ShareWindowAfterSubmit of(const sharing::ShareSubmitOutcome& outcome);
  friend bool operator==(const ShareWindowAfterSubmit&, const ShareWindowAfterSubmit&) = default;
};

class ShareWindowCloser {
 public:
  static constexpr std::chrono::milliseconds kConfirmation{1500};

  explicit ShareWindowCloser(platform::loop::MainLoop& loop) : loop_(loop) {}
  ~ShareWindowCloser();
  ShareWindowCloser(const ShareWindowCloser&) = delete;
  ShareWindowCloser& operator=(const ShareWindowCloser&) = delete;

  // The window was reset (opened for an item, detached, closed): a pending close is dropped.
  void new_session();
  bool is_closing() const { return timer_ != 0; }
  // A queued outcome closes the window after kConfirmation (unless a new session begins); a rejected one
  // leaves the window open and a pending close as it is.
  ShareWindowAfterSubmit after(const sharing::ShareSubmitOutcome& outcome, std::function<void()> close);

 private:
  platform::loop::MainLoop& loop_;
  std::uint64_t session_ = 0;
  platform::loop::TimerId timer_ = 0;
};

}  // namespace kestrove::appshared::sharejobs
