/*
 * Replaces the account's recovery code: the account key opens a reset with the backend, a second
 * factor completes it, and the new code is held for display until forget_code(). Both factor types
 * go through finish(), which uses up one reset handle per attempt and calls begin() again when
 * another is needed. The key is therefore kept until a code has been made, and dropped then.
 */
#include "kestrove/appshared/flows/recovery_code_flow.h"

#include <utility>

#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "unicode/unicode.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::flows {

using platform::loop::Task;

RecoveryCodeFlow::RecoveryCodeFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend,
                                   std::filesystem::path home, std::shared_ptr<account::SessionStore> store,
                                   core::SecretBuffer kek)
    : threads_(threads),
      backend_(std::move(backend)),
      home_(std::move(home)),
      store_(std::move(store)),
      kek_(std::move(kek)) {}

// The view points into code_, so it must not be used after forget_code() or after the flow is
// gone.
std::optional<std::string_view> RecoveryCodeFlow::code() const {
  if (!code_) return std::nullopt;
  return code_->text();
}

std::vector<core::SecretBuffer> RecoveryCodeFlow::groups() const {
  return credentials::RecoveryChallenge::groups_of(code_ ? code_->text() : std::string_view{});
}

Task<FlowResult<void>> RecoveryCodeFlow::begin() {
  // SecondFactor is let through on purpose, because finish() calls this again for a fresh reset.
  // Once a code is shown, or the key has been dropped, no further reset can start.
  if (stage_ == Stage::Show || !kek_) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  auto work = [backend = backend_, home = home_.string(), kek = kek_->clone()] {
    return backend->begin_recovery_code_reset(home, kek.view());
  };
  auto call = on_core(threads_, std::move(work));
  auto begun = co_await call;
  if (!begun) co_return std::unexpected(begun.error());
  reset_ = std::move(*begun);
  factors_ = reset_->factors();
  passkey_request_ = reset_->webauthn_request();
  stage_ = Stage::SecondFactor;
  co_return FlowResult<void>{};
}

Task<FlowResult<RecoveryCodeFlow::Outcome>> RecoveryCodeFlow::finish_code(core::SecretBuffer code) {
  auto cleaned = unicode::without_white_space_secret(code.text());
  code.wipe();
  Call call = [code = std::move(cleaned)](RecoveryCodeResetHandle& reset) { return reset.finish_totp(code.text()); };
  auto finishing = finish(std::move(call));
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<RecoveryCodeFlow::Outcome>> RecoveryCodeFlow::finish_assertion(std::string assertion_json) {
  Call call = [assertion = std::move(assertion_json)](RecoveryCodeResetHandle& reset) {
    return reset.finish_webauthn(assertion);
  };
  auto finishing = finish(std::move(call));
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<RecoveryCodeFlow::Outcome>> RecoveryCodeFlow::finish(Call call) {
  if (stage_ != Stage::SecondFactor) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  // An attempt that ended in an error other than the two retried below leaves no handle, so the
  // next one opens a new reset first.
  if (!reset_) {
    auto again = begin();
    auto begun = co_await again;
    if (!begun) co_return std::unexpected(begun.error());
    if (!reset_) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  }
  auto work = [reset = reset_, call = std::move(call)]() mutable { return call(*reset); };
  auto finishing = on_core(threads_, std::move(work));
  auto made = co_await finishing;
  // The local lambda had its own reference; dropping the member makes a later attempt start from a
  // new reset.
  reset_.reset();
  if (!made) {
    // Both errors lead to a new reset with renewed factors and passkey request, so the caller must
    // read those again before asking for another factor.
    if (made.error().is(CoreError::Kind::NotLoggedIn) || made.error().is(CoreError::Kind::WrongCode)) {
      auto again = begin();
      auto begun = co_await again;
      if (!begun) co_return std::unexpected(begun.error());
      co_return Outcome::RetryCode;
    }
    co_return std::unexpected(made.error());
  }

  auto store_work = [store = store_, check = made->check] { return store->store_recovery_check(check); };
  auto storing = on_core(threads_, std::move(store_work));
  auto stored = co_await storing;
  // Not the flow's failure: the code works; only the reminder cannot test it later.
  if (!stored) check_saved_ = false;
  // The code is published after the check has been dealt with, so check_saved_ is already settled
  // when the stage becomes Show.
  code_ = made->code.buffer().clone();
  // Without the key begin() refuses, which keeps the shown code from being replaced through this
  // flow.
  kek_.reset();
  stage_ = Stage::Show;
  co_return Outcome::Shown;
}

// Drops the key as well, so a call before any code was made also ends the chance of starting a
// reset.
void RecoveryCodeFlow::forget_code() {
  code_.reset();
  kek_.reset();
}

}  // namespace kestrove::appshared::flows

#pragma GCC diagnostic pop
