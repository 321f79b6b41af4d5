#include "account/account_controller.h"

#include <algorithm>
#include <utility>

#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/flows/account_text.h"

namespace kestrove::app::account {
namespace {

using appshared::credentials::RecoveryChallenge;
using appshared::flows::AccountFlowError;
using appshared::flows::CoreError;
namespace text = account_text;

constexpr std::size_t kDrawnGroups = 8;

bool has(const std::vector<Factor>& factors, Factor factor) {
  return std::find(factors.begin(), factors.end(), factor) != factors.end();
}

std::string flow_text(AccountFlowError::Kind kind) { return appshared::flows::message(AccountFlowError::of(kind)); }

std::string write_failed() { return appshared::flows::message(CoreError::storage("io")); }

}  // namespace

AccountController::AccountController(Setup setup)
    : loop_(setup.loop),
      flows_(std::move(setup.flows)),
      webauthn_(std::move(setup.webauthn)),
      output_(std::move(setup.output)),
      links_(std::move(setup.links)),
      random_(setup.random) {
  state_.challenge = draw(kDrawnGroups);
}

AccountController::~AccountController() { *alive_ = false; }

std::uint64_t AccountController::observe(std::function<void()> observer) {
  const auto token = next_token_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void AccountController::stop_observing(std::uint64_t token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void AccountController::notify() {
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer();
}

RecoveryChallenge AccountController::draw(std::size_t groups) const {
  return RecoveryChallenge::draw(groups, RecoveryChallenge::kAskedGroups,
                                 random_ != nullptr ? *random_ : core::system_random());
}

// The runner.

Task<void> AccountController::run(Body body) {
  if (state_.busy) co_return;  // one operation at a time: a second start changes nothing
  set(&AccountState::busy, true);
  set(&AccountState::message, std::nullopt);
  auto running = body();
  auto result = co_await running;
  if (!result) {
    const FlowError& error = result.error();
    if (const auto* refusal = error.flow()) {
      if (refusal->kind() == AccountFlowError::Kind::InvitationUsedWithUnfinishedSignUp) {
        set(&AccountState::offer_login, true);
      }
    } else if (const auto* core = error.core()) {
      log_.info("aanmelden: " + std::string(CoreError::kind_name(core->kind())));
    }
    set(&AccountState::message, appshared::flows::message(error));
  }
  set(&AccountState::busy, false);
}

// Resets and flows.

void AccountController::reset_sign_up() {
  if (auto flow = std::exchange(sign_up_, nullptr)) flow->cancel();
  link_.reset();
  set(&AccountState::link_mask, std::nullopt);
  set(&AccountState::invitation_email, std::nullopt);
  set(&AccountState::unfinished_email, std::nullopt);
  set(&AccountState::offer_login, false);
  set(&AccountState::sign_up_step, SignUpStep::Invitation);
  set(&AccountState::choice, Choice::Phone);
  set(&AccountState::totp_uri, std::nullopt);
  set(&AccountState::resuming, false);
  set(&AccountState::resume_has_passkey, false);
  set(&AccountState::recovery_groups, std::vector<core::SecretBuffer>{});
  set(&AccountState::recovery_part, RecoveryPart::Show);
  set(&AccountState::message, std::nullopt);
  set(&AccountState::hint, std::nullopt);
}

void AccountController::reset_login() {
  if (auto flow = std::exchange(login_flow_, nullptr)) flow->cancel();
  set(&AccountState::login_step, LoginStep::Credentials);
  set(&AccountState::login_has_passkey, false);
  set(&AccountState::login_has_totp, true);
  set(&AccountState::login_unfinished_email, std::nullopt);
  set(&AccountState::message, std::nullopt);
  set(&AccountState::hint, std::nullopt);
}

void AccountController::reset_recovery() {
  if (auto flow = std::exchange(recovery_, nullptr)) flow->cancel();
  set(&AccountState::recovery_step, RecoveryStep::Code);
  set(&NewCodeStep::has_passkey, false);
  set(&NewCodeStep::has_totp, true);
  set(&NewCodeStep::needs_retry, false);
  if (state_.mode == Mode::Recovery) {
    // The recovery's own enrolment flow, which the recovery's cancel() has cancelled.
    sign_up_.reset();
    set(&AccountState::recovery_groups, std::vector<core::SecretBuffer>{});
    set(&AccountState::recovery_part, RecoveryPart::Show);
  }
}

std::shared_ptr<SignUpPort> AccountController::ensure_sign_up_flow() {
  if (sign_up_) return sign_up_;
  auto made = flows_->sign_up();
  if (!made) {
    set(&AccountState::message, write_failed());
    return nullptr;
  }
  sign_up_ = std::move(*made);
  return sign_up_;
}

void AccountController::start_signed_in() {
  loop_.post([this, alive = alive_] {
    if (!*alive || !on_signed_in) return;
    auto task = on_signed_in();
    task.detach();
  });
}

// Entry points.

void AccountController::show_login(std::optional<std::string> email) {
  reset_recovery();
  reset_login();
  if (email && !email->empty()) set(&AccountState::login_email, *email);
  if (auto made = flows_->login()) {
    login_flow_ = std::move(*made);
    const auto unfinished = login_flow_->unfinished_email();
    set(&AccountState::login_unfinished_email, unfinished);
    if (state_.login_email.empty() && unfinished) set(&AccountState::login_email, *unfinished);
    if (state_.login_email.empty()) {
      if (auto signed_out = login_flow_->signed_out_email()) set(&AccountState::login_email, *signed_out);
    }
  }
  set(&AccountState::mode, Mode::Login);
}

void AccountController::show_sign_up() {
  reset_recovery();
  reset_sign_up();
  set(&AccountState::mode, Mode::SignUp);
}

void AccountController::back_to_welcome() {
  if (sign_up_) sign_up_->cancel();
  if (login_flow_) login_flow_->cancel();
  reset_sign_up();
  reset_login();
  reset_recovery();
  set(&AccountState::mode, Mode::Welcome);
}

void AccountController::close_finished() {
  reset_sign_up();
  reset_login();
  reset_recovery();
  set(&AccountState::mode, Mode::Welcome);
}

void AccountController::receive_link(std::string_view text) {
  const auto link = appshared::links::InvitationLinks::normalize(text);
  if (!link) return;
  const auto& s = state_;
  if (s.mode == Mode::Recovery && (s.recovery_step == RecoveryStep::Enroll || s.recovery_step == RecoveryStep::NewCode ||
                                   s.recovery_step == RecoveryStep::ShowCode)) {
    set(&AccountState::hint, std::string(text::kBusyRecovering));
    return;
  }
  if (s.mode == Mode::SignUp && s.sign_up_step != SignUpStep::Invitation) {
    set(&AccountState::hint, std::string(text::kBusySigningUp));
    return;
  }
  if (s.mode == Mode::SignUp && link_ == link && s.invitation_email) return;
  if (s.mode != Mode::SignUp) {
    reset_recovery();
    reset_sign_up();
    set(&AccountState::mode, Mode::SignUp);
  }
  link_ = *link;
  set(&AccountState::link_mask, links_.masked(*link));
  loop_.post([this, alive = alive_, link = *link] {
    if (!*alive) return;
    auto task = begin_sign_up(link);
    task.detach();
  });
}

std::optional<std::string> AccountController::quit_warning() const {
  // In a recovery sign_up_ is the recovery's own enrolment, which also holds an accepted invitation: what
  // stopping loses then is the recovery, said by the third rule.
  if (state_.mode != Mode::Recovery && sign_up_ && sign_up_->holds_accepted_invitation()) {
    return std::string(text::kQuitInvitation);
  }
  if (state_.sign_up_step == SignUpStep::Recovery && !state_.recovery_groups.empty()) return std::string(text::kQuitCode);
  if (recovery_ && recovery_->stage() == RecoveryStage::Enroll) return std::string(text::kQuitRecovery);
  if (state_.mode == Mode::Recovery && state_.recovery_step == RecoveryStep::ShowCode &&
      !state_.recovery_groups.empty()) {
    return std::string(text::kQuitNewCode);
  }
  return std::nullopt;
}

// Sign-up.

Task<void> AccountController::begin_sign_up(std::string link) {
  auto flow = ensure_sign_up_flow();
  if (!flow) co_return;
  if (auto normalized = appshared::links::InvitationLinks::normalize(link)) link_ = *normalized;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto looking = flow->begin_sign_up(link);
    auto invitation = co_await looking;
    if (!invitation) co_return std::unexpected(invitation.error());
    set(&AccountState::invitation_email, invitation->email);
    set(&AccountState::unfinished_email, flow->unfinished_email());
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::submit_invitation(std::string pasted_link, core::SecretBuffer password,
                                                core::SecretBuffer repeated) {
  if (!appshared::credentials::is_long_enough(password.text())) {
    set(&AccountState::message, flow_text(AccountFlowError::Kind::PasswordTooShort));
    co_return;
  }
  if (password.text() != repeated.text()) {
    set(&AccountState::message, std::string(text::kPasswordsDiffer));
    co_return;
  }
  repeated.wipe();
  if (state_.invitation_email) {
    auto accepting = this->password(std::move(password));
    co_await accepting;
    co_return;
  }
  const std::string candidate = link_ ? *link_ : pasted_link;
  if (!appshared::links::InvitationLinks::normalize(candidate)) {
    set(&AccountState::message, std::string(text::kPasteLink));
    co_return;
  }
  auto looking = begin_sign_up(candidate);
  co_await looking;
  if (state_.invitation_email) {
    auto accepting = this->password(std::move(password));
    co_await accepting;
  }
}

Task<void> AccountController::password(core::SecretBuffer password) {
  auto flow = sign_up_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto accepting = flow->password(std::move(password));
    auto accepted = co_await accepting;
    if (!accepted) co_return std::unexpected(accepted.error());
    link_.reset();
    set(&AccountState::link_mask, std::nullopt);
    set(&AccountState::sign_up_step, SignUpStep::SecondFactor);
    set(&AccountState::hint, std::nullopt);
    co_return FlowResult<void>{};
  });
  co_await running;
  if (state_.sign_up_step == SignUpStep::SecondFactor && state_.choice == Choice::Phone && !state_.totp_uri) {
    auto starting = start_totp();
    co_await starting;
  }
}

void AccountController::choose(Choice choice) {
  set(&AccountState::choice, choice);
  set(&AccountState::message, std::nullopt);
  if (choice == Choice::Phone && !state_.totp_uri && !state_.resuming) {
    auto starting = start_totp();
    starting.detach();
  }
}

Task<void> AccountController::start_totp() {
  auto flow = sign_up_;
  if (!flow || state_.resuming) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto starting = flow->start_totp();
    auto uri = co_await starting;
    if (!uri) co_return std::unexpected(uri.error());
    set(&AccountState::totp_uri, *uri);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<FlowResult<SignUpOutcome>> AccountController::enrolment_step(std::shared_ptr<SignUpPort> flow,
                                                                  RecoveryPort::EnrollStep step) {
  if (state_.mode == Mode::Recovery && recovery_) {
    auto recovery = recovery_;
    auto enrolling = recovery->enroll(std::move(step));
    auto outcome = co_await enrolling;
    co_return outcome;
  }
  auto direct = step(*flow);
  auto outcome = co_await direct;
  co_return outcome;
}

Task<void> AccountController::finish_totp(core::SecretBuffer code) {
  auto flow = sign_up_;
  if (!flow) co_return;
  const bool resuming = state_.resuming;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto held = std::make_shared<core::SecretBuffer>(std::move(code));
    auto stepping = enrolment_step(flow, [resuming, held](SignUpPort& sign_up) {
      return resuming ? sign_up.resume_code(held->clone()) : sign_up.finish_totp(held->clone());
    });
    auto outcome = co_await stepping;
    held->wipe();
    if (!outcome) co_return std::unexpected(outcome.error());
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::start_passkey() {
  auto flow = sign_up_;
  if (!flow) co_return;
  if (state_.resuming) {
    const auto request = flow->resume_passkey_request();
    if (!request) {
      set(&AccountState::message, flow_text(AccountFlowError::Kind::PasskeyUnavailable));
      co_return;
    }
    auto running = run([&]() -> Task<FlowResult<void>> {
      auto asking = webauthn_->assert_credential(*request);
      auto assertion = co_await asking;
      if (!assertion) co_return std::unexpected(assertion.error());
      auto stepping = enrolment_step(flow, [json = std::move(*assertion)](SignUpPort& sign_up) {
        return sign_up.resume_assertion(json);
      });
      auto outcome = co_await stepping;
      if (!outcome) co_return std::unexpected(outcome.error());
      handle(*outcome);
      co_return FlowResult<void>{};
    });
    co_await running;
    co_return;
  }
  std::optional<std::string> attestation;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto starting = flow->start_passkey();
    auto options = co_await starting;
    if (!options) co_return std::unexpected(options.error());
    auto registering = webauthn_->register_credential(*options);
    auto made = co_await registering;
    if (!made) co_return std::unexpected(made.error());
    attestation = std::move(*made);
    co_return FlowResult<void>{};
  });
  co_await running;
  if (attestation && sign_up_) {
    auto finishing = finish_passkey(std::move(*attestation));
    co_await finishing;
  }
}

Task<void> AccountController::finish_passkey(std::string attestation_json) {
  auto flow = sign_up_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto stepping = enrolment_step(flow, [json = std::move(attestation_json)](SignUpPort& sign_up) {
      return sign_up.finish_passkey(json);
    });
    auto outcome = co_await stepping;
    if (!outcome) co_return std::unexpected(outcome.error());
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

void AccountController::handle(const SignUpOutcome& outcome) {
  using Kind = SignUpOutcome::Kind;
  switch (outcome.kind) {
    case Kind::SignedIn:
      if (state_.mode == Mode::Recovery) {
        recovered_and_enrolled();
      } else {
        signed_up();
      }
      return;
    case Kind::RetryPasskey: set(&AccountState::message, std::string(text::kRetryPasskey)); return;
    case Kind::ResumeNeeded: enter_resume(); return;
    case Kind::RetryResume: set(&AccountState::message, std::string(text::kRetryResume)); return;
    case Kind::NewTotp:
      set(&AccountState::totp_uri, outcome.uri);
      set(&AccountState::message, std::string(text::kNewTotp));
      return;
  }
}

void AccountController::signed_up() {
  auto flow = sign_up_;
  if (!flow) return;
  const auto code = flow->recovery_code();
  auto groups = RecoveryChallenge::groups_of(code ? code->text() : std::string_view());
  const std::size_t count = std::max<std::size_t>(groups.size(), 2);
  set(&AccountState::recovery_groups, std::move(groups));
  set(&AccountState::challenge, draw(count));
  set(&AccountState::recovery_part, RecoveryPart::Show);
  set(&AccountState::sign_up_step, SignUpStep::Recovery);
  set(&AccountState::resuming, false);
  set(&AccountState::totp_uri, std::nullopt);
  set(&AccountState::hint, std::nullopt);
  if (on_signed_up) on_signed_up();
  start_signed_in();
}

void AccountController::enter_resume() {
  set(&AccountState::resuming, true);
  const bool passkey = sign_up_ && sign_up_->resume_passkey_request() && has(sign_up_->resume_factors(), Factor::WebAuthn);
  set(&AccountState::resume_has_passkey, passkey);
  if (sign_up_ && has(sign_up_->resume_factors(), Factor::Totp) && !passkey) set(&AccountState::choice, Choice::Phone);
  set(&AccountState::totp_uri, std::nullopt);
  set(&AccountState::hint, std::string(text::kResume));
}

// Login.

void AccountController::set_login_email(std::string email) { set(&AccountState::login_email, std::move(email)); }

Task<void> AccountController::login(std::string email, core::SecretBuffer password) {
  if (!login_flow_) show_login(email);
  auto flow = login_flow_;
  if (!flow) co_return;
  set(&AccountState::login_email, email);
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto logging_in = flow->login(email, std::move(password));
    auto outcome = co_await logging_in;
    if (!outcome) co_return std::unexpected(outcome.error());
    set(&AccountState::login_unfinished_email, std::nullopt);
    const bool passkey = flow->passkey_request() && has(flow->factors(), Factor::WebAuthn);
    set(&AccountState::login_has_passkey, passkey);
    set(&AccountState::login_has_totp, has(flow->factors(), Factor::Totp) || !passkey);
    if (flow->set_aside()) set(&AccountState::hint, std::string(text::kLoginSetAside));
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

void AccountController::handle(LoginOutcome outcome) {
  switch (outcome) {
    case LoginOutcome::SecondFactor: set(&AccountState::login_step, LoginStep::SecondFactor); return;
    case LoginOutcome::OldPasswordNeeded:
      if (state_.login_step == LoginStep::SecondFactor) {
        set(&AccountState::message, appshared::flows::message(CoreError::of(CoreError::Kind::OldPasswordNeeded)));
      }
      set(&AccountState::login_step, LoginStep::OldPassword);
      return;
    case LoginOutcome::SignedIn:
      set(&AccountState::login_step, LoginStep::Done);
      start_signed_in();
      return;
    case LoginOutcome::RetryCode: set(&AccountState::message, std::string(text::kLoginRetryCode)); return;
  }
}

void AccountController::old_password(core::SecretBuffer password) {
  if (!login_flow_ || password.empty()) return;
  login_flow_->old_password(std::move(password));
  set(&AccountState::message, std::nullopt);
  set(&AccountState::login_step, LoginStep::SecondFactor);
}

Task<void> AccountController::finish_login(core::SecretBuffer code) {
  auto flow = login_flow_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_code(std::move(code));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    // A device signed off meanwhile: the flow set its data aside and started afresh.
    if (flow->set_aside()) set(&AccountState::hint, std::string(text::kLoginSetAside));
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::use_passkey_for_login() {
  auto flow = login_flow_;
  if (!flow) co_return;
  const auto request = flow->passkey_request();
  if (!request) co_return;
  std::optional<std::string> assertion;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto asking = webauthn_->assert_credential(*request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await running;
  if (assertion && login_flow_) {
    auto finishing = finish_login_assertion(std::move(*assertion));
    co_await finishing;
  }
}

Task<void> AccountController::finish_login_assertion(std::string assertion_json) {
  auto flow = login_flow_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_assertion(std::move(assertion_json));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    if (flow->set_aside()) set(&AccountState::hint, std::string(text::kLoginSetAside));
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

// Recovery.

void AccountController::set_recovery_email(std::string email) {
  set(&AccountState::recovery_email, std::move(email));
}

void AccountController::show_recovery() {
  const std::string noted = state_.mode == Mode::Recovery ? state_.recovery_email : state_.login_email;
  reset_sign_up();
  reset_login();
  reset_recovery();
  auto made = flows_->recovery();
  if (!made) {
    set(&AccountState::message, write_failed());
    return;
  }
  set(&AccountState::recovery_email, noted);
  recovery_ = std::move(*made);
  set(&AccountState::mode, Mode::Recovery);
}

Task<void> AccountController::begin_recovery(core::SecretBuffer code) {
  auto flow = recovery_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto beginning = flow->begin(state_.recovery_email, std::move(code));
    auto begun = co_await beginning;
    if (!begun) co_return std::unexpected(begun.error());
    set(&AccountState::recovery_step, RecoveryStep::SecondFactor);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::confirm_recovery(core::SecretBuffer code) {
  auto flow = recovery_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto confirming = flow->confirm_code(std::move(code));
    auto confirmed = co_await confirming;
    if (!confirmed) co_return std::unexpected(confirmed.error());
    set(&AccountState::recovery_step, RecoveryStep::NewPassword);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::confirm_recovery_with_passkey() {
  auto flow = recovery_;
  if (!flow) co_return;
  std::optional<std::string> assertion;
  auto asking_run = run([&]() -> Task<FlowResult<void>> {
    auto fetching = flow->passkey_request();
    auto request = co_await fetching;
    if (!request) co_return std::unexpected(request.error());
    auto asking = webauthn_->assert_credential(*request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await asking_run;
  if (!assertion) co_return;
  auto confirm_run = run([&]() -> Task<FlowResult<void>> {
    auto confirming = flow->confirm_assertion(std::move(*assertion));
    auto confirmed = co_await confirming;
    if (!confirmed) co_return std::unexpected(confirmed.error());
    set(&AccountState::recovery_step, RecoveryStep::NewPassword);
    co_return FlowResult<void>{};
  });
  co_await confirm_run;
}

Task<void> AccountController::set_recovery_password(core::SecretBuffer password, core::SecretBuffer repeated) {
  auto flow = recovery_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto setting = flow->set_password(std::move(password), std::move(repeated));
    auto set_ok = co_await setting;
    if (!set_ok) co_return std::unexpected(set_ok.error());
    sign_up_ = flow->sign_up();
    set(&AccountState::choice, Choice::Phone);
    set(&AccountState::totp_uri, std::nullopt);
    set(&AccountState::resuming, false);
    set(&AccountState::recovery_step, RecoveryStep::Enroll);
    if (flow->set_aside()) set(&AccountState::hint, std::string(text::kRecoverySetAside));
    co_return FlowResult<void>{};
  });
  co_await running;
  if (state_.recovery_step == RecoveryStep::Enroll && state_.choice == Choice::Phone && !state_.totp_uri) {
    auto starting = start_totp();
    co_await starting;
  }
}

void AccountController::recovered_and_enrolled() {
  sign_up_.reset();
  set(&AccountState::resuming, false);
  set(&AccountState::totp_uri, std::nullopt);
  set(&AccountState::hint, std::nullopt);
  start_signed_in();
  show_new_code_step();
}

void AccountController::show_new_code_step() {
  auto flow = recovery_;
  if (!flow) return;
  const auto code = flow->code_flow();
  const auto error = flow->new_code_error();
  set(&NewCodeStep::needs_retry, error.has_value() || (code && code->stage == CodeStage::Start));
  if (error) set(&AccountState::message, appshared::flows::message(*error));
  if (code) {
    const bool passkey = code->passkey_request && has(code->factors, Factor::WebAuthn);
    set(&NewCodeStep::has_passkey, passkey);
    set(&NewCodeStep::has_totp, has(code->factors, Factor::Totp) || !passkey);
  } else {
    set(&NewCodeStep::has_passkey, false);
    set(&NewCodeStep::has_totp, true);
  }
  set(&AccountState::recovery_step, RecoveryStep::NewCode);
}

Task<void> AccountController::retry_new_code() {
  auto flow = recovery_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto retrying = flow->retry_new_recovery_code();
    auto retried = co_await retrying;
    if (!retried) co_return std::unexpected(retried.error());
    show_new_code_step();
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::finish_new_code(core::SecretBuffer code) {
  auto flow = recovery_;
  if (!flow) co_return;
  auto running = run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_new_recovery_code(std::move(code));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    after_new_code(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> AccountController::use_new_code_passkey() {
  auto flow = recovery_;
  if (!flow) co_return;
  const auto code = flow->code_flow();
  if (!code || !code->passkey_request) {
    set(&AccountState::message, flow_text(AccountFlowError::Kind::PasskeyUnavailable));
    co_return;
  }
  std::optional<std::string> assertion;
  auto asking_run = run([&]() -> Task<FlowResult<void>> {
    auto asking = webauthn_->assert_credential(*code->passkey_request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await asking_run;
  if (!assertion) co_return;
  auto finish_run = run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_new_recovery_code_assertion(std::move(*assertion));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    after_new_code(*outcome);
    co_return FlowResult<void>{};
  });
  co_await finish_run;
}

void AccountController::after_new_code(CodeOutcome outcome) {
  if (outcome == CodeOutcome::RetryCode) {
    show_new_code_step();
    set(&AccountState::message, std::string(text::kNewCodeRetry));
    return;
  }
  auto groups = recovery_ ? recovery_->recovery_groups() : std::vector<core::SecretBuffer>{};
  const std::size_t count = std::max<std::size_t>(groups.size(), 2);
  set(&AccountState::recovery_groups, std::move(groups));
  set(&AccountState::challenge, draw(count));
  set(&AccountState::recovery_part, RecoveryPart::Show);
  set(&AccountState::recovery_step, RecoveryStep::ShowCode);
  if (recovery_) {
    const auto code = recovery_->code_flow();
    if (code && !code->check_saved) set(&AccountState::hint, std::string(text::kKeychainHint));
  }
}

void AccountController::skip_new_code() {
  if (recovery_ && recovery_->stage() == RecoveryStage::NewRecoveryCode) recovery_->skip_new_recovery_code();
  set(&AccountState::message, std::nullopt);
  set(&AccountState::hint, std::string(text::kSkipped));
  set(&AccountState::recovery_step, RecoveryStep::Done);
}

// The recovery code pages.

std::string AccountController::recovery_code_title() const {
  return std::string(state_.mode == Mode::Recovery ? text::kNewCodeTitle : text::kCodeTitle);
}

std::optional<std::string> AccountController::recovery_code_note() const {
  if (state_.mode == Mode::Recovery) return std::string(text::kNewCodeNote);
  return std::nullopt;
}

void AccountController::print_recovery_code() { output_->print(state_.recovery_groups); }

void AccountController::copy_recovery_code() {
  const bool copied = output_->copy(state_.recovery_groups, [this, alive = alive_] {
    if (!*alive) return;
    if (state_.hint == text::kOnClipboard) set(&AccountState::hint, std::nullopt);
  });
  if (copied) set(&AccountState::hint, std::string(text::kOnClipboard));
}

void AccountController::show_recovery_check() {
  set(&AccountState::message, std::nullopt);
  set(&AccountState::recovery_part, RecoveryPart::Check);
}

void AccountController::show_recovery_again() {
  set(&AccountState::message, std::nullopt);
  set(&AccountState::recovery_part, RecoveryPart::Show);
}

void AccountController::check_recovery(const std::vector<std::string>& typed) {
  const auto code = joined(state_.recovery_groups);
  const std::vector<std::string_view> answers(typed.begin(), typed.end());
  if (!state_.challenge.check(code.text(), answers)) {
    set(&AccountState::message, std::string(text::kCheckWrong));
    return;
  }
  set(&AccountState::message, std::nullopt);
  set(&AccountState::recovery_groups, std::vector<core::SecretBuffer>{});
  if (state_.mode == Mode::Recovery) {
    if (recovery_) recovery_->recovery_shown();
    set(&AccountState::recovery_step, RecoveryStep::Done);
  } else {
    if (sign_up_) sign_up_->recovery_confirmed();
    set(&AccountState::sign_up_step, SignUpStep::Done);
  }
}

}  // namespace kestrove::app::account
