/*
 * Keeps the reminder page's state in step with the stored dates. refresh() works out whether the
 * reminder is due, set_input() fills the field, and verify() hands a trimmed copy of it to the
 * run_test() coroutine, which writes the outcome back when the answer arrives. State changes end
 * in notify(), so observers read settled values through the getters. A right code, a snooze,
 * closing or a loss wipes the field; a wrong code stays there to be corrected.
 */
#include "pages/recovery_reminder.h"

#include <algorithm>
#include <utility>

#include "kestrove/appshared/texts/white_space.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::pages {
namespace {

// The typed code is a secret: overwritten, not just dropped.
void wipe(std::string& typed) {
  std::fill(typed.begin(), typed.end(), '\0');
  typed.clear();
}

}  // namespace

RecoveryReminderController::~RecoveryReminderController() { wipe(input_); }

RecoveryReminderController::RecoveryReminderController(appshared::reminders::ReminderStore store,
                                                       std::shared_ptr<ReminderVerifier> verifier)
    : store_(std::move(store)), verifier_(std::move(verifier)) {}

std::uint64_t RecoveryReminderController::observe(std::function<void()> observer) {
  observers_.emplace_back(next_token_, std::move(observer));
  return next_token_++;
}

// Tokens count up from 1 and are not reused, so a stale or unknown token removes nothing.
void RecoveryReminderController::stop_observing(std::uint64_t token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void RecoveryReminderController::notify() {
  // Iterates over a copy, because an observer may register or remove observers while it runs; one
  // removed during the round is still called in that round.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer();
}

void RecoveryReminderController::set_input(std::string text) {
  wipe(input_);
  input_ = std::move(text);
  notify();
}

void RecoveryReminderController::refresh(Date now) {
  // Must come before load(), so that a date stored here already counts in the is_due() decision
  // below.
  if (verifier_->has_check()) store_.start_if_unknown(now);
  const auto state = store_.load();
  due_ = appshared::reminders::is_due(state, verifier_->has_check(), now);
  if (due_) stage_ = Stage::Ask;
  notify();
}

void RecoveryReminderController::verify() {
  auto code = appshared::texts::trim_white_space(input_);
  if (code.empty() || busy_) {
    wipe(code);
    return;
  }
  // Set before the coroutine starts, so a second verify() stops at the guard above.
  busy_ = true;
  message_.reset();
  notify();
  run_test(std::move(code)).detach();
}

Task<void> RecoveryReminderController::run_test(std::string code) {
  auto test = verifier_->verify(code);
  // verify() took its own copy by value, so this one need not survive the wait.
  wipe(code);
  const std::optional<bool> result = co_await test;
  busy_ = false;
  // No value means the test could not be made: the field and the stored state stay, so the user
  // can try again.
  if (!result) {
    message_ = std::string(kCannotTest);
  } else if (*result) {
    wipe(input_);
    store_.mark_done();
    stage_ = Stage::Right;
  } else {
    message_ = std::string(appshared::reminders::text::kWrong);
  }
  notify();
}

void RecoveryReminderController::later(Date now) {
  wipe(input_);
  store_.snooze(now);
  due_ = false;
  notify();
}

void RecoveryReminderController::close() {
  wipe(input_);
  message_.reset();
  due_ = false;
  stage_ = Stage::Ask;
  notify();
}

void RecoveryReminderController::lost() {
  wipe(input_);
  store_.mark_done();
  stage_ = Stage::Lost;
  notify();
}

void RecoveryReminderController::signed_up(Date now) {
  store_.signed_up(now);
  due_ = false;
  notify();
}

bool reminder_check_enabled(const RecoveryReminderController& reminder) {
  return !reminder.busy() && !reminder.input().empty();
}

}  // namespace kestrove::app::pages

#pragma GCC diagnostic pop
