/*
 * Runs delayed actions on the main loop: a wake-up at a chosen moment, and the closing of the
 * share window shortly after a submit was queued. Both hold at most one pending timer and cancel
 * it on destruction, because the callbacks capture this. A number captured with each callback is
 * compared when it runs, so a replaced callback does nothing.
 */
#include "kestrove/appshared/sharejobs/timers.h"

#include <algorithm>
#include <utility>

namespace kestrove::appshared::sharejobs {

WakeTimer::WakeTimer(platform::loop::MainLoop& loop, std::function<sharing::Moment()> now, std::function<void()> action)
    : loop_(loop), now_(std::move(now)), action_(std::move(action)) {}

WakeTimer::~WakeTimer() { cancel(); }

void WakeTimer::cancel() {
  if (timer_ != 0) loop_.cancel_timer(timer_);
  timer_ = 0;
}

std::chrono::milliseconds WakeTimer::delay(sharing::Moment until) const {
  // Rounding up keeps the wake from coming early: 1.2 ms left becomes 2 ms. A moment already past
  // gets the minimum delay.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now_());
  return std::max(left, kMinimumDelay);
}

void WakeTimer::set(std::optional<sharing::Moment> when) {
  if (when && when == fire_date_ && is_set()) return;
  cancel();
  fire_date_ = when;
  const auto ticket = ++ticket_;
  if (!when) return;
  timer_ = loop_.post_after(delay(*when), [this, ticket] {
    // A newer set() replaced this wake; it must not run.
    if (ticket != ticket_) return;
    // Cleared before the action runs, so the action may call set() again, even for the same
    // moment.
    timer_ = 0;
    fire_date_.reset();
    if (action_) action_();
  });
}

ShareWindowAfterSubmit ShareWindowAfterSubmit::of(const sharing::ShareSubmitOutcome& outcome) {
  using O = sharing::ShareSubmitOutcome;
  if (const auto* queued = std::get_if<O::Queued>(&outcome.value)) return {Close{queued->message}};
  // Whatever is not Queued is taken as Rejected; std::get throws if a third alternative is ever
  // added and held.
  return {StayOpen{std::get<O::Rejected>(outcome.value).message}};
}

ShareWindowCloser::~ShareWindowCloser() {
  if (timer_ != 0) loop_.cancel_timer(timer_);
}

void ShareWindowCloser::new_session() {
  // Raising the number disarms a callback that still carries the old one.
  ++session_;
  if (timer_ != 0) loop_.cancel_timer(timer_);
  timer_ = 0;
}

ShareWindowAfterSubmit ShareWindowCloser::after(const sharing::ShareSubmitOutcome& outcome, std::function<void()> close) {
  auto answer = ShareWindowAfterSubmit::of(outcome);
  if (std::holds_alternative<ShareWindowAfterSubmit::StayOpen>(answer.value)) return answer;
  new_session();
  const auto session = session_;
  timer_ = loop_.post_after(kConfirmation, [this, session, close = std::move(close)] {
    if (session != session_) return;
    timer_ = 0;
    if (close) close();
  });
  return answer;
}

}  // namespace kestrove::appshared::sharejobs
