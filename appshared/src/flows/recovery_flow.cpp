/*
 * Restores access to an account from its e-mail address and recovery code, then sets the device up
 * again. A second factor confirms the recovery, a new password yields an enrolment, and an
 * embedded SignUpFlow takes that enrolment to a stored session. The key caught from that session
 * feeds a RecoveryCodeFlow, which makes a new recovery code. Stages run Code, SecondFactor,
 * NewPassword, Enroll, NewRecoveryCode, Done, and calls made out of turn are refused. The inner
 * flows are shared pointers, copied locally across awaits so that a cancel cannot destroy one that
 * is running.
 */
#include "kestrove/appshared/flows/recovery_flow.h"

#include <utility>

#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/credentials/confirmation_code.h"
#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/texts/white_space.h"
#include "unicode/unicode.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::flows {

using platform::loop::Task;

RecoveryFlow::RecoveryFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                           std::shared_ptr<account::SessionStore> store, std::string device_name,
                           const platform::clock::Clock& clock)
    : threads_(threads),
      backend_(std::move(backend)),
      home_(std::move(home)),
      store_(std::move(store)),
      device_name_(std::move(device_name)),
      clock_(clock) {}

Task<FlowResult<void>> RecoveryFlow::begin(std::string email, core::SecretBuffer recovery_code) {
  if (stage_ != Stage::Code) co_return std::unexpected(not_ready());
  const auto address = texts::trim_white_space(email);
  // Trimming comes before the empty check, so a field of nothing but spaces counts as empty and no
  // request is made.
  auto code = core::SecretBuffer::from_text(texts::trim_white_space_view(recovery_code.text()));
  recovery_code.wipe();
  if (address.empty() || code.empty()) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::EmptyField));
  auto work = [backend = backend_, address, code = std::move(code)] {
    return backend->begin_recovery(address, code.text());
  };
  auto call = on_core(threads_, std::move(work));
  auto begun = co_await call;
  if (!begun) co_return std::unexpected(begun.error());
  // The members are set after the backend has agreed; a refused start leaves the stage at Code and
  // can simply be repeated.
  recovery_ = std::move(*begun);
  email_ = address;
  factors_ = recovery_->factors();
  stage_ = Stage::SecondFactor;
  co_return FlowResult<void>{};
}

// Shared by the code and passkey paths, which check the stage and recovery_ first, since the
// handle is dereferenced here. A failure keeps both the handle and the stage, so another factor
// can be tried on the same recovery.
Task<FlowResult<void>> RecoveryFlow::confirm(std::move_only_function<FlowResult<void>(RecoveryHandle&)> call) {
  auto work = [recovery = recovery_, call = std::move(call)]() mutable { return call(*recovery); };
  auto confirming = on_core(threads_, std::move(work));
  auto confirmed = co_await confirming;
  if (!confirmed) co_return std::unexpected(confirmed.error());
  stage_ = Stage::NewPassword;
  co_return FlowResult<void>{};
}

Task<FlowResult<void>> RecoveryFlow::confirm_code(core::SecretBuffer typed) {
  if (stage_ != Stage::SecondFactor || !recovery_) co_return std::unexpected(not_ready());
  auto cleaned = credentials::clean_confirmation_code(typed.text());
  typed.wipe();
  // Input that has the form of neither kind of code is answered as a wrong code without asking the
  // backend.
  if (cleaned.kind == credentials::ConfirmationKind::Neither) {
    co_return std::unexpected(FlowError::core(CoreError::Kind::WrongCode));
  }
  // Decided before the lambda takes the code over; it selects between the mailed code and the
  // authenticator code, which use different backend calls.
  const bool mailed = cleaned.kind == credentials::ConfirmationKind::Mailed;
  auto confirming = confirm([code = std::move(cleaned.code), mailed](RecoveryHandle& recovery) {
    return mailed ? recovery.confirm_email_code(code.text()) : recovery.confirm_totp(code.text());
  });
  auto confirmed = co_await confirming;
  co_return confirmed;
}

Task<FlowResult<std::string>> RecoveryFlow::passkey_request() {
  if (stage_ != Stage::SecondFactor || !recovery_) co_return std::unexpected(not_ready());
  auto call = on_core(threads_, [recovery = recovery_] { return recovery->webauthn_request(); });
  auto request = co_await call;
  co_return request;
}

Task<FlowResult<void>> RecoveryFlow::confirm_assertion(std::string assertion_json) {
  if (stage_ != Stage::SecondFactor || !recovery_) co_return std::unexpected(not_ready());
  auto confirming = confirm([assertion = std::move(assertion_json)](RecoveryHandle& recovery) {
    return recovery.confirm_webauthn(assertion);
  });
  auto confirmed = co_await confirming;
  co_return confirmed;
}

Task<FlowResult<void>> RecoveryFlow::set_password(core::SecretBuffer password, core::SecretBuffer repeated) {
  if (stage_ != Stage::NewPassword || !recovery_ || !email_) co_return std::unexpected(not_ready());
  if (!credentials::is_long_enough(password.text())) {
    co_return std::unexpected(FlowError::of(AccountFlowError::Kind::PasswordTooShort));
  }
  if (!unicode::canonically_equal(password.text(), repeated.text())) {
    co_return std::unexpected(FlowError::of(AccountFlowError::Kind::PasswordsDiffer));
  }
  repeated.wipe();
  // The old profile is moved after both password checks pass, so a typing mistake leaves it in
  // place. If it cannot be moved, the new password is not sent.
  if (account::home_files::profile_exists(home_)) {
    auto moved = account::home_files::set_aside(home_, clock_.wall_now());
    if (!moved) co_return std::unexpected(FlowError::from_shared(moved.error()));
    set_aside_at_ = std::move(*moved);
  }
  // Takes a clone because the password itself is handed to the sign-up flow below, which needs it
  // to log in if enrolment is interrupted.
  auto work = [recovery = recovery_, home = home_.string(), chosen = password.clone()] {
    return recovery->set_password(home, chosen.text());
  };
  auto call = on_core(threads_, std::move(work));
  auto enrollment = co_await call;
  if (!enrollment) co_return std::unexpected(enrollment.error());

  // The recovery has done its work; from here the enrolment inside sign_up_ carries the state.
  recovery_.reset();
  sign_up_ = SignUpFlow::recovered(std::move(*enrollment), *email_, std::move(password), threads_, backend_, home_,
                                   store_, device_name_, clock_);
  // The callback holds the key's cell weakly. The sign-up flow can outlive this one while a step
  // runs, and then lock() returns null and no key is copied.
  std::weak_ptr<std::optional<core::SecretBuffer>> cell = kek_;
  sign_up_->set_on_session([cell](const Session& session) {
    if (auto kek = cell.lock()) *kek = session.kek.buffer().clone();
  });
  stage_ = Stage::Enroll;
  co_return FlowResult<void>{};
}

Task<FlowResult<SignUpFlow::Outcome>> RecoveryFlow::enroll(EnrollStep step) {
  if (stage_ != Stage::Enroll || !sign_up_) co_return std::unexpected(not_ready());
  auto sign_up = sign_up_;  // kept alive through a cancel() while the step runs
  auto running = step(*sign_up);
  auto outcome = co_await running;
  if (!outcome) co_return std::unexpected(outcome.error());
  // The session is already stored at this point, so a failure to begin the new recovery code goes
  // to new_code_error_ and the caller still receives SignedIn.
  if (outcome->kind == SignUpFlow::Outcome::Kind::SignedIn) {
    auto starting = start_new_recovery_code();
    co_await starting;
  }
  co_return outcome;
}

Task<void> RecoveryFlow::start_new_recovery_code() {
  sign_up_.reset();
  stage_ = Stage::NewRecoveryCode;
  // The cell is filled by the session callback during sign-in. If it is empty, the stage is still
  // NewRecoveryCode, where skip_new_recovery_code() can finish the flow.
  if (!*kek_) {
    new_code_error_ = not_ready();
    co_return;
  }
  auto kek = std::move(**kek_);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  kek_->reset();
  code_flow_ = std::make_shared<RecoveryCodeFlow>(threads_, backend_, home_, store_, std::move(kek));
  auto code_flow = code_flow_;
  auto beginning = code_flow->begin();
  auto begun = co_await beginning;
  if (!begun) new_code_error_ = begun.error();
}

Task<FlowResult<void>> RecoveryFlow::retry_new_recovery_code() {
  if (stage_ != Stage::NewRecoveryCode || !code_flow_) co_return std::unexpected(not_ready());
  // Clears the error from the automatic start; the result of this try goes straight to the caller.
  new_code_error_.reset();
  auto code_flow = code_flow_;
  auto beginning = code_flow->begin();
  auto begun = co_await beginning;
  co_return begun;
}

Task<FlowResult<RecoveryCodeFlow::Outcome>> RecoveryFlow::finish_new_recovery_code(core::SecretBuffer code) {
  if (stage_ != Stage::NewRecoveryCode || !code_flow_) co_return std::unexpected(not_ready());
  auto code_flow = code_flow_;
  auto finishing = code_flow->finish_code(std::move(code));
  auto outcome = co_await finishing;
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return shown(*outcome);
}

Task<FlowResult<RecoveryCodeFlow::Outcome>> RecoveryFlow::finish_new_recovery_code_assertion(std::string json) {
  if (stage_ != Stage::NewRecoveryCode || !code_flow_) co_return std::unexpected(not_ready());
  auto code_flow = code_flow_;
  auto finishing = code_flow->finish_assertion(std::move(json));
  auto outcome = co_await finishing;
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return shown(*outcome);
}

RecoveryCodeFlow::Outcome RecoveryFlow::shown(RecoveryCodeFlow::Outcome outcome) {
  // code_flow_ can have been dropped while the attempt ran, by a skip or a cancel. The stage those
  // set must then stand, so nothing is changed here.
  if (outcome == RecoveryCodeFlow::Outcome::Shown && code_flow_) {
    recovery_groups_ = code_flow_->groups();
    stage_ = Stage::Done;
  }
  return outcome;
}

void RecoveryFlow::skip_new_recovery_code() {
  // Outside this stage the call does nothing, so a late skip cannot move a cancelled or finished
  // flow to Done.
  if (stage_ != Stage::NewRecoveryCode) return;
  code_flow_.reset();
  stage_ = Stage::Done;
}

void RecoveryFlow::recovery_shown() {
  // Wiping comes before the pointer is released, because another holder could otherwise keep the
  // flow and its code alive.
  if (code_flow_) code_flow_->forget_code();
  code_flow_.reset();
  recovery_groups_.clear();
}

void RecoveryFlow::cancel() {
  // Told to cancel before it is released, as enroll() may hold another reference that keeps it and
  // its secrets alive.
  if (sign_up_) sign_up_->cancel();
  sign_up_.reset();
  code_flow_.reset();
  recovery_.reset();
  kek_->reset();
  email_.reset();
  recovery_groups_.clear();
  stage_ = Stage::Code;
}

}  // namespace kestrove::appshared::flows

#pragma GCC diagnostic pop
