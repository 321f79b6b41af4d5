/*
 * Turns an invitation link into a signed-in account: the link is looked up, a password accepts it,
 * a second factor finishes the enrolment, and the session's key is stored. Stages run Invitation,
 * SecondFactor, Recovery, Done, with a detour to Resume when the enrolment cannot be repeated and
 * the account must be completed by logging in. Enrolment and resumed login both end in sign_in(),
 * which is where the key is stored. The password and the invitation's address are kept until then
 * because the resumed login needs them.
 */
#include "kestrove/appshared/flows/sign_up_flow.h"

#include <utility>

#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/links/links.h"
#include "unicode/unicode.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::flows {

using platform::loop::Task;

SignUpFlow::SignUpFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                       std::shared_ptr<account::SessionStore> store, std::string device_name,
                       const platform::clock::Clock& clock)
    : threads_(threads),
      backend_(std::move(backend)),
      home_(std::move(home)),
      store_(std::move(store)),
      device_name_(std::move(device_name)),
      clock_(clock) {}

std::unique_ptr<SignUpFlow> SignUpFlow::recovered(std::shared_ptr<EnrollmentHandle> enrollment, std::string email,
                                                  core::SecretBuffer password, FlowThreads threads,
                                                  std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                                                  std::shared_ptr<account::SessionStore> store,
                                                  std::string device_name, const platform::clock::Clock& clock) {
  auto flow = std::make_unique<SignUpFlow>(threads, std::move(backend), std::move(home), std::move(store),
                                           std::move(device_name), clock);
  // Enters the flow as if password() had just succeeded. Address and password are filled in
  // because start_resume() refuses without them; link_ stays unset, as nothing after this stage
  // reads it.
  flow->enrollment_ = std::move(enrollment);
  flow->invitation_ = Invitation{"", std::move(email), "user"};
  flow->secret_ = std::move(password);
  flow->stage_ = Stage::SecondFactor;
  return flow;
}

bool SignUpFlow::holds_accepted_invitation() const {
  // The stage matters as well as the handle: enrollment_ lives on into Recovery, where the key is
  // already stored and this must return false.
  return enrollment_ != nullptr && (stage_ == Stage::SecondFactor || stage_ == Stage::Resume);
}

std::optional<core::SecretBuffer> SignUpFlow::recovery_code() const {
  // The code can be read for as long as the enrolment is held, which ends with
  // recovery_confirmed() or cancel().
  if (!enrollment_) return std::nullopt;
  return enrollment_->recovery_code();
}

FlowResult<void> SignUpFlow::refresh_unfinished() {
  if (!account::home_files::profile_exists(home_)) {
    unfinished_email_.reset();
    return {};
  }
  // A profile on disk without a stored key marks a sign-up that was cut short. If the store cannot
  // be read, the error is returned and unfinished_email_ keeps its earlier value.
  const auto has_kek = store_->has_kek();
  if (!has_kek) return std::unexpected(FlowError::from_shared(has_kek.error()));
  if (*has_kek) {
    unfinished_email_.reset();
  } else {
    unfinished_email_ = account::home_files::profile_email(home_);
  }
  return {};
}

Task<FlowResult<Invitation>> SignUpFlow::begin_sign_up(std::string link) {
  if (stage_ != Stage::Invitation) co_return std::unexpected(not_ready());
  auto cleaned = links::InvitationLinks::normalize(link);
  if (!cleaned) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::EmptyField));
  // Done before the lookup, since its failure branch uses the address to tell a link already used
  // by this device's unfinished sign-up from one that is merely invalid.
  if (auto refreshed = refresh_unfinished(); !refreshed) co_return std::unexpected(refreshed.error());
  auto work = [backend = backend_, cleaned = *cleaned] { return backend->lookup_invitation(cleaned); };
  auto call = on_core(threads_, std::move(work));
  auto found = co_await call;
  if (!found) {
    if (found.error().is(CoreError::Kind::InvalidInvitation) && unfinished_email_) {
      co_return std::unexpected(FlowError(AccountFlowError::invitation_used_with_unfinished_sign_up(*unfinished_email_)));
    }
    co_return std::unexpected(found.error());
  }
  // The stage stays Invitation, so a second link may still replace this one until password()
  // accepts it.
  link_ = std::move(*cleaned);
  invitation_ = *found;
  co_return std::move(*found);
}

Task<FlowResult<void>> SignUpFlow::password(core::SecretBuffer password) {
  if (stage_ != Stage::Invitation || !link_ || !invitation_) co_return std::unexpected(not_ready());
  if (!credentials::is_long_enough(password.text())) {
    co_return std::unexpected(FlowError::of(AccountFlowError::Kind::PasswordTooShort));
  }
  // Checked again because the decision to move a profile aside rests on it, and the state may have
  // changed since the link was looked up.
  if (auto refreshed = refresh_unfinished(); !refreshed) co_return std::unexpected(refreshed.error());
  if (account::home_files::profile_exists(home_)) {
    // A signed-in profile (or one whose address cannot be read) is never replaced by a sign-up.
    if (!unfinished_email_) co_return std::unexpected(FlowError::of(AccountFlowError::Kind::AlreadySignedIn));
    auto moved = account::home_files::set_aside(home_, clock_.wall_now());
    if (!moved) co_return std::unexpected(FlowError::from_shared(moved.error()));
  }
  auto work = [backend = backend_, link = *link_, chosen = password.clone()] {
    return backend->accept(link, chosen.text());
  };
  auto call = on_core(threads_, std::move(work));
  auto accepted = co_await call;
  if (!accepted) co_return std::unexpected(accepted.error());
  enrollment_ = std::move(*accepted);
  // Kept beyond acceptance so that start_resume() can log in if enrolment breaks off; sign_in()
  // drops it on success.
  secret_ = std::move(password);
  stage_ = Stage::SecondFactor;
  co_return FlowResult<void>{};
}

Task<FlowResult<std::string>> SignUpFlow::start_totp() {
  if (stage_ != Stage::SecondFactor || !enrollment_) co_return std::unexpected(not_ready());
  // The lambda shares ownership of the enrolment, so a cancel() during the call does not destroy
  // the handle in use.
  auto call = on_core(threads_, [enrollment = enrollment_] { return enrollment->totp_start(); });
  auto uri = co_await call;
  co_return uri;
}

Task<FlowResult<std::string>> SignUpFlow::start_passkey() {
  if (stage_ != Stage::SecondFactor || !enrollment_) co_return std::unexpected(not_ready());
  auto call = on_core(threads_, [enrollment = enrollment_] { return enrollment->webauthn_start(); });
  auto options = co_await call;
  co_return options;
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::finish_totp(core::SecretBuffer code) {
  if (stage_ != Stage::SecondFactor || !enrollment_) co_return std::unexpected(not_ready());
  auto cleaned = unicode::without_white_space_secret(code.text());
  code.wipe();
  Attempt attempt = [home = home_.string(), code = std::move(cleaned), device = device_name_](EnrollmentHandle& e) {
    return e.totp_finish(home, code.text(), account::device_names::kTotp, device);
  };
  // The flag decides what a wrong code leads to: here a new authenticator setup, for a passkey
  // simply another try.
  auto finishing = finish_enrollment(std::move(attempt), /*one_time_code=*/true);
  auto outcome = co_await finishing;
  co_return outcome;
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::finish_passkey(std::string attestation_json) {
  if (stage_ != Stage::SecondFactor || !enrollment_) co_return std::unexpected(not_ready());
  Attempt attempt = [home = home_.string(), attestation = std::move(attestation_json),
                     device = device_name_](EnrollmentHandle& e) {
    return e.webauthn_finish(home, attestation, account::device_names::kPasskey, device);
  };
  auto finishing = finish_enrollment(std::move(attempt), /*one_time_code=*/false);
  auto outcome = co_await finishing;
  co_return outcome;
}

// A check that came with the session wins over the enrolment's own. With neither, the result is an
// empty buffer.
core::SecretBuffer SignUpFlow::check_of(const Session& session) const {
  if (session.recovery_check) return core::SecretBuffer(*session.recovery_check);
  return enrollment_ ? enrollment_->recovery_check() : core::SecretBuffer();
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::finish_enrollment(Attempt attempt, bool one_time_code) {
  if (!enrollment_) co_return std::unexpected(not_ready());
  auto work = [enrollment = enrollment_, attempt = std::move(attempt)]() mutable { return attempt(*enrollment); };
  auto call = on_core(threads_, std::move(work));
  auto session = co_await call;

  std::optional<FlowError> failure;
  if (session) {
    // Taken before the session is moved away, since the check may be read from inside it.
    auto check = check_of(*session);
    auto signing = sign_in(std::move(*session), std::move(check));
    auto signed_in = co_await signing;
    if (signed_in) co_return Outcome{Outcome::Kind::SignedIn, {}};
    failure = signed_in.error();
  } else {
    failure = session.error();
  }

  // A code attempt needs totp_start() again, and the caller must show the new URI in place of the
  // old one. A passkey attempt returns without starting anything.
  if (failure->is(CoreError::Kind::WrongCode)) {
    if (!one_time_code) co_return Outcome{Outcome::Kind::RetryPasskey, {}};
    auto restart = on_core(threads_, [enrollment = enrollment_] { return enrollment->totp_start(); });
    auto uri = co_await restart;
    if (!uri) co_return std::unexpected(uri.error());
    co_return Outcome{Outcome::Kind::NewTotp, std::move(*uri)};
  }
  // Once the profile exists the enrolment cannot be finished again: the account is completed by logging in.
  if (failure->is(CoreError::Kind::EnrollmentSpent) || account::home_files::profile_exists(home_)) {
    // Set before the login is tried: if start_resume() fails, the stage is already right and
    // resume() will start the login itself.
    stage_ = Stage::Resume;
    auto starting = start_resume();
    auto started = co_await starting;
    if (!started) co_return std::unexpected(started.error());
    co_return Outcome{Outcome::Kind::ResumeNeeded, {}};
  }
  // Other errors from the attempt leave the stage at SecondFactor, where the user can try again.
  co_return std::unexpected(*failure);
}

Task<FlowResult<void>> SignUpFlow::sign_in(Session session, core::SecretBuffer check) {
  // The key is cloned because the session itself is still needed for the callback after storing.
  auto work = [store = store_, kek = session.kek.buffer().clone(), check = std::move(check),
               writer = session.writer_id] {
    return store->store(kek.view(), std::span<const std::uint8_t>(check.view()), writer);
  };
  auto storing = on_core(threads_, std::move(work));
  auto stored = co_await storing;
  if (!stored) {
    // The account exists but its key was not kept on this device, so the way forward is a new
    // login. The old login is dropped to make resume() begin another.
    stage_ = Stage::Resume;
    login_.reset();
    co_return std::unexpected(FlowError::from_shared(stored.error()));
  }
  // The enrolment is not released with the other secrets, as recovery_code() still reads from it
  // during this stage.
  stage_ = Stage::Recovery;
  secret_.reset();
  link_.reset();
  login_.reset();
  // Runs after the store has succeeded, so a listener does not receive a session whose key was not
  // kept.
  if (on_session_) on_session_(session);
  co_return FlowResult<void>{};
}

Task<FlowResult<void>> SignUpFlow::start_resume() {
  // Both are present after password() or recovered() and last until sign_in() succeeds or the flow
  // is cancelled.
  if (!secret_ || !invitation_) co_return std::unexpected(not_ready());
  auto work = [backend = backend_, home = home_.string(), email = invitation_->email, password = secret_->clone(),
               device = device_name_] { return backend->begin_login(home, email, password.text(), device); };
  auto call = on_core(threads_, std::move(work));
  auto started = co_await call;
  if (!started) co_return std::unexpected(started.error());
  login_ = std::move(*started);
  // Renewed with each login, so values read before a retry belong to the old handle.
  resume_factors_ = login_->factors();
  resume_passkey_request_ = login_->webauthn_request();
  co_return FlowResult<void>{};
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::resume_code(core::SecretBuffer code) {
  auto cleaned = unicode::without_white_space_secret(code.text());
  code.wipe();
  ResumeAttempt attempt = [code = std::move(cleaned)](LoginHandle& login) {
    return login.finish_totp(code.text(), std::nullopt);
  };
  auto resuming = resume(std::move(attempt));
  auto outcome = co_await resuming;
  co_return outcome;
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::resume_assertion(std::string assertion_json) {
  ResumeAttempt attempt = [assertion = std::move(assertion_json)](LoginHandle& login) {
    return login.finish_webauthn(assertion, std::nullopt);
  };
  auto resuming = resume(std::move(attempt));
  auto outcome = co_await resuming;
  co_return outcome;
}

Task<FlowResult<SignUpFlow::Outcome>> SignUpFlow::resume(ResumeAttempt attempt) {
  if (stage_ != Stage::Resume || !enrollment_) co_return std::unexpected(not_ready());
  // No login is held after a failed start or a failed store. It is started here from the kept
  // password before the attempt runs.
  if (!login_) {
    auto starting = start_resume();
    auto started = co_await starting;
    if (!started) co_return std::unexpected(started.error());
    if (!login_) co_return std::unexpected(not_ready());
  }
  auto work = [login = login_, attempt = std::move(attempt)]() mutable { return attempt(*login); };
  auto call = on_core(threads_, std::move(work));
  auto session = co_await call;

  std::optional<FlowError> failure;
  if (session) {
    auto check = check_of(*session);
    auto signing = sign_in(std::move(*session), std::move(check));
    auto signed_in = co_await signing;
    if (signed_in) co_return Outcome{Outcome::Kind::SignedIn, {}};
    failure = signed_in.error();
  } else {
    failure = session.error();
  }
  // Both errors make the current login useless, so it is replaced and the user is asked for a
  // factor again. Other errors from the attempt keep login_, and the next call uses it as it is.
  if (failure->is(CoreError::Kind::NotLoggedIn) || failure->is(CoreError::Kind::WrongCode)) {
    login_.reset();
    auto starting = start_resume();
    auto started = co_await starting;
    if (!started) co_return std::unexpected(started.error());
    co_return Outcome{Outcome::Kind::RetryResume, {}};
  }
  co_return std::unexpected(*failure);
}

void SignUpFlow::recovery_confirmed() {
  // Ignored in other stages, because dropping the enrolment earlier would lose the recovery code
  // and block resume().
  if (stage_ != Stage::Recovery) return;
  enrollment_.reset();
  stage_ = Stage::Done;
}

// Work already running holds its own references and may still finish. unfinished_email_ is left,
// since begin_sign_up() reads it afresh.
void SignUpFlow::cancel() {
  enrollment_.reset();
  login_.reset();
  link_.reset();
  secret_.reset();
  invitation_.reset();
  stage_ = Stage::Invitation;
}

}  // namespace kestrove::appshared::flows

#pragma GCC diagnostic pop
