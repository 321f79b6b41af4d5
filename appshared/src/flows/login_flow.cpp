/*
 * Runs a sign-in as a state machine: credentials, possibly an old password, a second factor, then
 * storing the session. login() starts a core login through begin(); finish_code() and
 * finish_assertion() both end in finish(), which restarts a spent login or stores the session.
 * Calls to the backend and the store go through on_core with their own copies of what they need. A
 * leftover profile that cannot serve the new login is set aside, after which the login starts
 * again.
 */
#include "kestrove/appshared/flows/login_flow.h"

#include <utility>

#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/home_files.h"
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

namespace {

// SecretBuffer is copied only by an explicit clone, so an optional one needs this helper.
std::optional<core::SecretBuffer> clone_of(const std::optional<core::SecretBuffer>& secret) {
  if (!secret) return std::nullopt;
  return secret->clone();
}

// The view points into the given buffer and is valid only while that buffer lives.
std::optional<std::string_view> text_of(const std::optional<core::SecretBuffer>& secret) {
  if (!secret) return std::nullopt;
  return secret->text();
}

}  // namespace

LoginFlow::LoginFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                     std::shared_ptr<account::SessionStore> store, std::string device_name,
                     const platform::clock::Clock& clock)
    : threads_(threads),
      backend_(std::move(backend)),
      home_(std::move(home)),
      store_(std::move(store)),
      device_name_(std::move(device_name)),
      clock_(clock) {
  // Without a profile both address hints stay empty.
  if (!account::home_files::profile_exists(home_)) return;
  const auto has_kek = store_->has_kek();
  if (!has_kek || *has_kek) return;  // signed in, or the keychain cannot tell: no hint
  auto email = account::home_files::profile_email(home_).value_or("");
  // A profile without a key is a signed-out device if the device mark matches, and otherwise a
  // sign-up that was not finished. login() treats the two differently.
  if (account::device_mark::profile_is_this_device(home_, *store_)) {
    signed_out_email_ = std::move(email);
  } else {
    unfinished_email_ = std::move(email);
  }
}

// Moves the profile out of the way and remembers what the move returned. On failure set_aside_at_
// keeps its value, and the callers stop instead of logging in over the old profile.
FlowResult<void> LoginFlow::set_aside() {
  auto moved = account::home_files::set_aside(home_, clock_.wall_now());
  if (!moved) return std::unexpected(FlowError::from_shared(moved.error()));
  set_aside_at_ = std::move(*moved);
  return {};
}

Task<FlowResult<LoginFlow::Outcome>> LoginFlow::login(std::string email, core::SecretBuffer password) {
  // A view into email, which lives in the coroutine frame; email_ gets its own copy below.
  const auto trimmed = texts::trim_white_space_view(email);
  if (trimmed.empty() || password.empty()) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::EmptyField));
  // A profile left by an unfinished sign-up is never reused by a login.
  if (unfinished_email_ && account::home_files::profile_exists(home_)) {
    if (auto moved = set_aside(); !moved) co_return std::unexpected(moved.error());
    unfinished_email_.reset();
  }
  email_ = std::string(trimmed);
  secret_ = std::move(password);
  // An old password from an earlier attempt may belong to another account.
  previous_secret_.reset();

  auto first = begin();
  auto started = co_await first;
  if (started) co_return after_begin();

  const bool revoked = started.error().is(CoreError::Kind::DeviceRevoked);
  // OtherAccount leads to a new start only if the constructor found a signed-out profile;
  // otherwise the user gets the error.
  const bool other_account = started.error().is(CoreError::Kind::OtherAccount) && signed_out_email_.has_value();
  if ((revoked || other_account) && account::home_files::profile_exists(home_)) {
    signed_out_email_.reset();
    if (auto moved = set_aside(); !moved) co_return std::unexpected(moved.error());
    // One retry only: with the old profile gone, a second failure goes straight to the caller.
    auto again = begin();
    auto restarted = co_await again;
    if (!restarted) co_return std::unexpected(restarted.error());
    co_return after_begin();
  }
  secret_.reset();
  co_return std::unexpected(started.error());
}

// Starts a core login with the remembered address and password. Used for the first attempt and for
// each restart, so both must still be set.
Task<FlowResult<void>> LoginFlow::begin() {
  if (!email_ || !secret_) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  // The work owns copies of its input, with a clone of the password, so secret_ remains for a
  // later restart.
  auto work = [backend = backend_, home = home_.string(), email = *email_, password = secret_->clone(),
               device = device_name_] { return backend->begin_login(home, email, password.text(), device); };
  auto call = on_core(threads_, std::move(work));
  auto started = co_await call;
  if (!started) co_return std::unexpected(started.error());
  login_ = std::move(*started);
  // Read again after every start, since the factors and the passkey request belong to this login.
  factors_ = login_->factors();
  passkey_request_ = login_->webauthn_request();
  co_return FlowResult<void>{};
}

LoginFlow::Outcome LoginFlow::after_begin() {
  if (login_ && login_->needs_old_password() && !previous_secret_) {
    stage_ = Stage::OldPassword;
    return Outcome::OldPasswordNeeded;
  }
  stage_ = Stage::SecondFactor;
  return Outcome::SecondFactor;
}

// Only stores the password and reopens the second-factor step; whether it is right shows in the
// next finish.
void LoginFlow::old_password(core::SecretBuffer password) {
  previous_secret_ = std::move(password);
  if (stage_ == Stage::OldPassword) stage_ = Stage::SecondFactor;
}

Task<FlowResult<LoginFlow::Outcome>> LoginFlow::finish_code(core::SecretBuffer code) {
  // People type codes in groups, so "123 456" is sent as "123456". The cleaned text must be made
  // before the input is wiped.
  auto cleaned = unicode::without_white_space_secret(code.text());
  code.wipe();
  Step step = [code = std::move(cleaned)](LoginHandle& login, std::optional<std::string_view> old_password) {
    return login.finish_totp(code.text(), old_password);
  };
  auto finishing = finish(std::move(step));
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<LoginFlow::Outcome>> LoginFlow::finish_assertion(std::string assertion_json) {
  Step step = [assertion = std::move(assertion_json)](LoginHandle& login, std::optional<std::string_view> old_password) {
    return login.finish_webauthn(assertion, old_password);
  };
  auto finishing = finish(std::move(step));
  auto outcome = co_await finishing;
  co_return outcome;
}

// The shared end of both second factors; step holds the one call that differs.
Task<FlowResult<LoginFlow::Outcome>> LoginFlow::finish(Step step) {
  if (stage_ != Stage::SecondFactor) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  if (!login_) {
    // An earlier restart failed; start the login again before finishing.
    auto again = begin();
    auto restarted = co_await again;
    if (!restarted) co_return std::unexpected(restarted.error());
    if (!login_) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  }

  // The copied shared pointer keeps the login alive during the call, even if cancel() resets
  // login_ meanwhile. text_of views the lambda's own clone.
  auto work = [login = login_, step = std::move(step), old = clone_of(previous_secret_)]() mutable {
    return step(*login, text_of(old));
  };
  auto call = on_core(threads_, std::move(work));
  auto session = co_await call;

  if (!session) {
    const auto& error = session.error();
    if (error.is(CoreError::Kind::NotLoggedIn) || error.is(CoreError::Kind::WrongCode)) {
      // The core's login is spent; a fresh one with the same password takes a new code.
      login_.reset();
      auto again = begin();
      auto restarted = co_await again;
      if (!restarted) co_return std::unexpected(restarted.error());
      co_return Outcome::RetryCode;
    }
    // The server no longer knows this device: set its profile aside and log in afresh, which needs
    // a new code.
    if (error.is(CoreError::Kind::DeviceRevoked) && account::home_files::profile_exists(home_)) {
      login_.reset();
      if (auto moved = set_aside(); !moved) co_return std::unexpected(moved.error());
      auto again = begin();
      auto restarted = co_await again;
      if (!restarted) co_return std::unexpected(restarted.error());
      co_return Outcome::RetryCode;
    }
    if (error.is(CoreError::Kind::OldPasswordNeeded)) {
      // The old password was missing or not accepted. login_ stays, so after old_password() the
      // user can finish the same login.
      previous_secret_.reset();
      stage_ = Stage::OldPassword;
      co_return Outcome::OldPasswordNeeded;
    }
    co_return std::unexpected(error);
  }

  auto store_work = [store = store_, signed_in = std::move(*session)] {
    std::optional<std::span<const std::uint8_t>> check;
    // The span points into signed_in, which the lambda owns, so it stays valid during the store
    // call.
    if (signed_in.recovery_check) check = std::span<const std::uint8_t>(*signed_in.recovery_check);
    return store->store(signed_in.kek.view(), check, signed_in.writer_id);
  };
  auto storing = on_core(threads_, std::move(store_work));
  auto stored = co_await storing;
  // The flow stays in SecondFactor with its login and passwords, so the user can try again.
  if (!stored) co_return std::unexpected(FlowError::from_shared(stored.error()));

  // Reached only after the session is stored; from here the passwords and the login are no longer
  // needed.
  stage_ = Stage::Done;
  secret_.reset();
  previous_secret_.reset();
  login_.reset();
  co_return Outcome::SignedIn;
}

// Back to the start, with the passwords and address dropped. The address hints from the
// constructor are left as they are.
void LoginFlow::cancel() {
  login_.reset();
  secret_.reset();
  previous_secret_.reset();
  email_.reset();
  stage_ = Stage::Credentials;
}

}  // namespace kestrove::appshared::flows

#pragma GCC diagnostic pop
