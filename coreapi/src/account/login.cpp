/*
 * Signs in to an existing account in two steps. begin checks the home, starts the login and keeps
 * it pending together with what the caller must know to answer: the factors, the passkey request
 * and whether the old password is needed. finish_totp and finish_webauthn both go through finish,
 * which checks the answers under mutex_ and then uses the login up.
 */
#include "kestrove/coreapi/account/login.h"

#include <utility>

#include "kestrove/client/account/device_setup.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/account/webauthn.h"

#include "account/helpers.h"
#include "account/session_internal.h"

namespace kestrove::coreapi::account {

namespace flow = client::account;

// An empty `login` means spent: begin fills it and finish empties it just before the completion.
struct Login::Pending {
  std::optional<flow::login::PendingLogin> login;
};

Login::Login(std::vector<Factor> factors, std::optional<std::string> webauthn_request, bool needs_old_password,
             std::unique_ptr<Pending> pending)
    : factors_(std::move(factors)),
      webauthn_request_(std::move(webauthn_request)),
      needs_old_password_(needs_old_password),
      pending_(std::move(pending)) {}

Login::~Login() = default;

std::expected<std::shared_ptr<Login>, CoreError> Login::begin(std::string home, std::string server, std::string email,
                                                              core::SecretBuffer password, std::string device_name,
                                                              const Environment& env) {
  auto checked = checked_path(std::move(home));
  if (!checked) return std::unexpected(checked.error());
  auto started = flow::login::start(flow::login::StartRequest{std::move(*checked), std::move(server), std::move(email),
                                                              std::move(password), std::move(device_name)},
                                    flow_env(env));
  if (!started) return std::unexpected(core_error(started.error()));
  // Factors, request and the old-password flag are read before `started` is moved into the pending
  // login below.
  auto factors = factors_of(started->factors);
  auto request = started->webauthn_request;
  const bool needs_old = started->needs_old_password();
  auto pending = std::make_unique<Pending>();
  pending->login.emplace(std::move(*started));
  return std::shared_ptr<Login>(new Login(std::move(factors), std::move(request), needs_old, std::move(pending)));
}

std::expected<Session, CoreError> Login::finish_totp(core::SecretBuffer code,
                                                     std::optional<core::SecretBuffer> old_password) {
  return finish(Factor::Totp, std::move(code), std::move(old_password));
}

std::expected<Session, CoreError> Login::finish_webauthn(core::SecretBuffer assertion_json,
                                                         std::optional<core::SecretBuffer> old_password) {
  return finish(Factor::WebAuthn, std::move(assertion_json), std::move(old_password));
}

std::expected<Session, CoreError> Login::finish(Factor kind, core::SecretBuffer answer_text,
                                                std::optional<core::SecretBuffer> old_password) {
  const flow::SecondFactor answer = answer_of(kind, answer_text);

  std::scoped_lock lock(mutex_);
  // Also what a second caller gets after waiting on the lock while the first one completed, since
  // the lock is held through the completion.
  if (!pending_->login) return std::unexpected(CoreError::of(CoreError::Kind::NotLoggedIn));
  auto& pending = *pending_->login;
  // Failures up to the completion leave the login pending: the user may answer again.
  if (auto shaped = pending.check_second_factor(answer); !shaped) return std::unexpected(core_error(shaped.error()));
  if (pending.needs_old_password()) {
    // A caller may find the need out this way: a first call without the old password ends in
    // OldPasswordNeeded, and a second one with it goes on from the same pending login.
    if (!old_password) return std::unexpected(CoreError::of(CoreError::Kind::OldPasswordNeeded));
    if (auto opened = pending.check_old_password(std::move(*old_password)); !opened) {
      return std::unexpected(core_error(opened.error()));
    }
    // Reached only once the old password has been accepted; after a refused one the flag stays
    // true and the caller must supply the password again, as this one was moved away.
    needs_old_password_.store(false);
  }

  // From here on the login is spent, whatever the completion gives.
  flow::login::PendingLogin taken = std::move(pending);
  // A moved-from optional still counts as filled, so without the reset the next finish would work
  // on an emptied login instead of returning NotLoggedIn. The reference `pending` is dead from
  // here; only `taken` may be used.
  pending_->login.reset();
  flow::login::Quiet quiet;
  auto done = std::move(taken).complete(answer, std::nullopt, client::Confirm{client::Confirm::Ask{}}, quiet);
  if (!done) return std::unexpected(core_error(done.error()));
  return session_from(std::move(*done));
}

}  // namespace kestrove::coreapi::account
