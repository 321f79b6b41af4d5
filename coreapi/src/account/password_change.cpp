/*
 * Changes the account password in two steps around a second factor. begin has the flow prepare the
 * change from both passwords and keeps it, together with its step-up, in Pending. Both public
 * finish methods lead to the one private finish, which takes the change out under the mutex,
 * proves the factor and only then completes the change, returning the key that completion yields.
 */
#include "kestrove/coreapi/account/password_change.h"

#include <utility>

#include "kestrove/client/account/password.h"

#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;

// Empty once a finish has taken the change; that emptiness is what a later finish recognises.
struct PasswordChange::Pending {
  std::optional<flow::PendingPasswordChange> change;
};

PasswordChange::PasswordChange(std::vector<Factor> factors, std::optional<std::string> webauthn_request,
                               std::unique_ptr<Pending> pending, Environment env)
    : factors_(std::move(factors)),
      webauthn_request_(std::move(webauthn_request)),
      env_(std::move(env)),
      pending_(std::move(pending)) {}

PasswordChange::~PasswordChange() = default;

std::expected<std::shared_ptr<PasswordChange>, CoreError> PasswordChange::begin(std::string home,
                                                                                core::SecretBuffer current_password,
                                                                                core::SecretBuffer new_password,
                                                                                const Environment& env) {
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());
  auto begun =
      flow::password::begin_password_change(*checked, current_password.text(), new_password.text(), *env.random);
  // Wiped before the result is looked at, so the passwords are also gone when the flow failed.
  current_password.wipe();
  new_password.wipe();
  if (!begun) return std::unexpected(core_error(begun.error()));
  // Factors and request are read out before begun is moved into the pending change.
  auto factors = factors_of(begun->step_up.factors());
  auto request = begun->step_up.webauthn_request();
  auto pending = std::make_unique<Pending>();
  pending->change.emplace(std::move(*begun));
  return std::shared_ptr<PasswordChange>(
      new PasswordChange(std::move(factors), std::move(request), std::move(pending), env));
}

std::expected<core::SecretKey32, CoreError> PasswordChange::finish_totp(core::SecretBuffer code) {
  return finish(Factor::Totp, std::move(code));
}

std::expected<core::SecretKey32, CoreError> PasswordChange::finish_webauthn(core::SecretBuffer assertion_json) {
  return finish(Factor::WebAuthn, std::move(assertion_json));
}

std::expected<core::SecretKey32, CoreError> PasswordChange::finish(Factor kind, core::SecretBuffer answer_text) {
  const flow::SecondFactor answer = answer_of(kind, answer_text);
  // The change is spent from here on, whatever follows; a finish alongside this one finds nothing.
  std::optional<flow::PendingPasswordChange> change;
  {
    // The mutex covers only the swap, not the proof or the completion, so a second caller gets
    // NotLoggedIn at once instead of waiting for them.
    std::scoped_lock lock(mutex_);
    change.swap(pending_->change);
  }
  if (!change) return std::unexpected(CoreError::of(CoreError::Kind::NotLoggedIn));
  // A refused answer returns before anything is completed, and the change is already taken: the
  // caller has to start again with begin.
  if (auto proven = change->step_up.finish(answer); !proven) return std::unexpected(core_error(proven.error()));
  auto kek = flow::password::complete_password_change(*change, *env_.random);
  if (!kek) return std::unexpected(core_error(kek.error()));
  return std::move(*kek);
}

}  // namespace kestrove::coreapi::account
