/*
 * Changes an account's password in two steps: the typed passwords are checked and a change is
 * opened with the backend, then a second factor completes it and the resulting key is stored.
 * Codes and passkey assertions are both wrapped as a Call and share finish(). The stage enforces
 * the order Credentials, SecondFactor, Done. A change handle serves one attempt, so both passwords
 * are kept to open another after a failure. The environment is suspended before the factor is
 * sent, and each way out after that point resumes it.
 */
#include "kestrove/appshared/flows/password_change_flow.h"

#include <utility>

#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/core/cancel.h"
#include "unicode/unicode.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::flows {

using platform::loop::Task;

PasswordChangeFlow::PasswordChangeFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend,
                                       std::filesystem::path home, std::shared_ptr<account::SessionStore> store,
                                       std::shared_ptr<PasswordChangeEnvironment> environment,
                                       const platform::clock::Clock& clock, Options options)
    : threads_(threads),
      backend_(std::move(backend)),
      home_(std::move(home)),
      store_(std::move(store)),
      environment_(std::move(environment)),
      clock_(clock),
      options_(options) {}

Task<FlowResult<PasswordChangeFlow::Outcome>> PasswordChangeFlow::begin(core::SecretBuffer current,
                                                                        core::SecretBuffer new_password,
                                                                        core::SecretBuffer repeated) {
  if (stage_ != Stage::Credentials) co_return std::unexpected(not_ready());
  if (current.empty() || new_password.empty()) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::EmptyField));
  if (!credentials::is_long_enough(new_password.text())) {
    co_return std::unexpected(FlowError::of(AccountFlowError::Kind::PasswordTooShort));
  }
  // Compares by canonical equivalence, so an accented letter typed as one code point in one field
  // and as letter plus combining mark in the other still counts as the same password.
  if (!unicode::canonically_equal(new_password.text(), repeated.text())) {
    co_return std::unexpected(FlowError::of(AccountFlowError::Kind::PasswordsDiffer));
  }
  // Read before anything is kept or sent: finish() needs this id to store the new key, and without
  // it the flow stays as it was.
  auto writer = account::home_files::profile_writer_id(home_);
  if (!writer) co_return std::unexpected(FlowError::core(CoreError::Kind::NotLoggedIn));
  current_ = std::move(current);
  new_ = std::move(new_password);
  writer_id_ = std::move(*writer);

  auto starting = start();
  auto started = co_await starting;
  if (!started) {
    // The stage is still Credentials here, so once the secrets are dropped begin() can be called
    // again.
    clear();
    co_return std::unexpected(started.error());
  }
  stage_ = Stage::SecondFactor;
  co_return Outcome{Outcome::Kind::SecondFactor, {}};
}

Task<FlowResult<void>> PasswordChangeFlow::start() {
  if (!current_ || !new_) co_return std::unexpected(not_ready());
  // Cloning leaves current_ and new_ in place for a later restart, and the lambda owns what it
  // uses, so it does not reach into the flow while it runs.
  auto work = [backend = backend_, home = home_.string(), current = current_->clone(), next = new_->clone()] {
    return backend->begin_password_change(home, current.text(), next.text());
  };
  auto call = on_core(threads_, std::move(work));
  auto begun = co_await call;
  if (!begun) co_return std::unexpected(begun.error());
  change_ = std::move(*begun);
  factors_ = change_->factors();
  passkey_request_ = change_->webauthn_request();
  co_return FlowResult<void>{};
}

Task<FlowResult<PasswordChangeFlow::Outcome>> PasswordChangeFlow::finish_code(core::SecretBuffer code) {
  // White space typed between digits is dropped, so "123 456" is sent as "123456".
  auto cleaned = unicode::without_white_space_secret(code.text());
  code.wipe();
  Call call = [code = std::move(cleaned)](PasswordChangeHandle& change) { return change.finish_totp(code.text()); };
  auto finishing = finish(std::move(call));
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<PasswordChangeFlow::Outcome>> PasswordChangeFlow::finish_assertion(std::string assertion_json) {
  Call call = [assertion = std::move(assertion_json)](PasswordChangeHandle& change) {
    return change.finish_webauthn(assertion);
  };
  auto finishing = finish(std::move(call));
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<PasswordChangeFlow::Outcome>> PasswordChangeFlow::finish(Call call) {
  if (stage_ != Stage::SecondFactor || !writer_id_) co_return std::unexpected(not_ready());
  // The handle is missing when an earlier attempt ended in an error without a successful restart.
  // A new change is opened from the kept passwords before the factor is used.
  if (!change_) {
    auto starting = start();
    auto started = co_await starting;
    if (!started) co_return std::unexpected(started.error());
    if (!change_) co_return std::unexpected(not_ready());
  }

  auto suspending = environment_->suspend();
  auto suspended = co_await suspending;
  // A failed suspend is still followed by a resume. The change has not been used yet, so change_
  // stays for the next attempt.
  if (!suspended) {
    auto resuming = environment_->resume();
    co_await resuming;
    co_return std::unexpected(suspended.error());
  }

  auto work = [change = change_, call = std::move(call)]() mutable { return call(*change); };
  auto finishing = on_core(threads_, std::move(work));
  auto kek = co_await finishing;
  // Dropped whether the attempt succeeded or not, so a used handle is not offered a second factor
  // again.
  change_.reset();

  if (!kek) {
    auto resuming = environment_->resume();
    co_await resuming;
    // These two errors allow another try: a fresh change replaces the used one and renews factors_
    // and passkey_request_. If that restart fails, the stage stays SecondFactor and the next
    // finish() tries it again.
    if (kek.error().is(CoreError::Kind::NotLoggedIn) || kek.error().is(CoreError::Kind::WrongCode)) {
      auto starting = start();
      auto started = co_await starting;
      if (!started) co_return std::unexpected(started.error());
      co_return Outcome{Outcome::Kind::RetryCode, {}};
    }
    co_return std::unexpected(kek.error());
  }

  // The device mark is rewritten and the stored recovery check stays (none is given).
  auto store_work = [store = store_, key = kek->clone(), writer = *writer_id_, attempts = options_.store_attempts,
                     pause = options_.store_pause, &clock = clock_] {
    const core::CancelFlag never;
    // With attempts at 3 this stores, pauses, stores, pauses, stores and gives up: three tries,
    // two pauses. A value of 1 or less still gives one try.
    for (int attempt = 1;; ++attempt) {
      if (store->store(key.view(), std::nullopt, writer)) return true;
      if (attempt >= attempts) return false;
      (void)clock.sleep_for(pause, never);  // always runs the whole pause: nothing raises the flag
    }
  };
  auto storing = on_core(threads_, std::move(store_work));
  const bool stored = co_await storing;

  auto resuming = environment_->resume();
  co_await resuming;
  // The backend has accepted the change by now, so the flow ends even when storing failed; that
  // case is reported as its own error instead of reopening the form.
  clear();
  stage_ = Stage::Done;
  if (!stored) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::ChangedButKeychainFailed));
  co_return Outcome{Outcome::Kind::Changed, std::move(*kek)};
}

// Leaves stage_ alone: begin() relies on it staying Credentials, while finish() and cancel() set
// it themselves.
void PasswordChangeFlow::clear() {
  current_.reset();
  new_.reset();
  writer_id_.reset();
  change_.reset();
  factors_.clear();
  passkey_request_.reset();
}

void PasswordChangeFlow::cancel() {
  clear();
  stage_ = Stage::Credentials;
}

}  // namespace kestrove::appshared::flows

#pragma GCC diagnostic pop
