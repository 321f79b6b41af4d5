/*
 * Carries out the operations of the account pages over one published state record, whose writes go
 * through set() and notify the observers at once. An entry point resets what was open and picks a
 * mode; a page operation then takes its own shared_ptr to the sign-up, login or recovery flow and
 * gives run() a coroutine body that calls it. The body turns the outcome into a next step, a
 * message or a hint, and the runner turns an error into the message. A second stage of an
 * operation starts after the first run has ended, because the runner refuses nested starts.
 * Enrolling a second factor is shared: a recovery lends its enrolment flow to sign_up_, and the
 * mode decides where the outcome goes.
 */
#include "account/account_controller.h"

#include <algorithm>
#include <utility>

#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/flows/account_text.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::account {
namespace {

using appshared::credentials::RecoveryChallenge;
using appshared::flows::AccountFlowError;
using appshared::flows::CoreError;
namespace text = account_text;

// Group count for the challenge that fills the state before there is a code; signed_up() and
// after_new_code() draw again with the real count.
constexpr std::size_t kDrawnGroups = 8;

// Linear search; an empty list gives false.
bool has(const std::vector<Factor>& factors, Factor factor) {
  return std::find(factors.begin(), factors.end(), factor) != factors.end();
}

// Gives a refusal found before a flow is called the same wording as one that comes back through
// the runner.
std::string flow_text(AccountFlowError::Kind kind) { return appshared::flows::message(AccountFlowError::of(kind)); }

// Stands in for whatever error the FlowMaker returned: the caller shows this storage text and does
// not read the error itself.
std::string write_failed() { return appshared::flows::message(CoreError::storage("io")); }

}  // namespace

AccountController::AccountController(Setup setup)
    : loop_(setup.loop),
      flows_(std::move(setup.flows)),
      webauthn_(std::move(setup.webauthn)),
      output_(std::move(setup.output)),
      links_(std::move(setup.links)),
      random_(setup.random) {
  // Written straight to the field, as no observer can exist yet. draw() reads random_, so this has
  // to come after the member initialisers.
  state_.challenge = draw(kDrawnGroups);
}

// Posted jobs and the clipboard callback hold their own pointer to this flag, so they can read it
// after the controller is gone and return before touching `this`.
AccountController::~AccountController() { *alive_ = false; }

// Tokens count up from 1 and are not handed out again after a removal, so an old token cannot
// remove a newer observer.
std::uint64_t AccountController::observe(std::function<void()> observer) {
  const auto token = next_token_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

// An unknown or already removed token matches nothing and changes nothing.
void AccountController::stop_observing(std::uint64_t token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void AccountController::notify() {
  // Iterates over a copy, since an observer may call observe() or stop_observing() and so change
  // the vector during the loop. An observer added in a round waits for the next change; one
  // removed in a round is still called in that round if its turn had not come.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer();
}

// Picks kAskedGroups positions out of `groups`; without an injected source the system generator is
// used, so a test can pass its own and know the draw.
RecoveryChallenge AccountController::draw(std::size_t groups) const {
  return RecoveryChallenge::draw(groups, RecoveryChallenge::kAskedGroups,
                                 random_ != nullptr ? *random_ : core::system_random());
}

// The runner.

Task<void> AccountController::run(Body body) {
  // The refused body is not called, and the caller gets no sign of it. Code after a co_await of
  // run() therefore tests the state or a local that the body fills, and does not assume that the
  // body ran.
  if (state_.busy) co_return;  // one operation at a time: a second start changes nothing
  set(&AccountState::busy, true);
  set(&AccountState::message, std::nullopt);
  // `body` lives in this coroutine's frame, which keeps the lambda and its captures alive while
  // its task is suspended. Those captures are mostly references into the caller's frame, so a
  // caller must await run() before it returns.
  auto running = body();
  auto result = co_await running;
  // The message is published before busy goes off, so an observer that sees the operation end
  // already sees its error. On success the message is left alone, which lets a body set a text of
  // its own.
  if (!result) {
    const FlowError& error = result.error();
    if (const auto* refusal = error.flow()) {
      if (refusal->kind() == AccountFlowError::Kind::InvitationUsedWithUnfinishedSignUp) {
        set(&AccountState::offer_login, true);
      }
    } else if (const auto* core = error.core()) {
      // Only core errors are logged, and by the name of their kind; a refusal from the flow goes
      // to the page alone.
      log_.info("aanmelden: " + std::string(CoreError::kind_name(core->kind())));
    }
    set(&AccountState::message, appshared::flows::message(error));
  }
  set(&AccountState::busy, false);
}

// Resets and flows.

void AccountController::reset_sign_up() {
  // The member is emptied before cancel() runs, so code reached from there finds no current flow.
  // An operation still waiting keeps its own shared_ptr, and busy stays on until its run ends.
  if (auto flow = std::exchange(sign_up_, nullptr)) flow->cancel();
  // The full link is private to the controller; observers see only link_mask, so both have to be
  // cleared together.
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

// login_email is left as it was, so the address survives a reset; show_recovery() and show_login()
// rely on that. login_has_totp goes back to true, which offers the code until the factors are
// known.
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
  // The mode tells whose flow sign_up_ is, so callers reset before they set a new mode. With the
  // mode changed first, the recovery's enrolment flow would stay behind as if it were a sign-up;
  // outside a recovery, sign_up_ is left untouched here.
  if (state_.mode == Mode::Recovery) {
    // The recovery's own enrolment flow, which the recovery's cancel() has cancelled.
    sign_up_.reset();
    set(&AccountState::recovery_groups, std::vector<core::SecretBuffer>{});
    set(&AccountState::recovery_part, RecoveryPart::Show);
  }
}

std::shared_ptr<SignUpPort> AccountController::ensure_sign_up_flow() {
  // Reusing the flow keeps what it has learned from an earlier lookup; a new one is made only
  // after a reset has dropped the old.
  if (sign_up_) return sign_up_;
  auto made = flows_->sign_up();
  // sign_up_ stays null on failure, so the next attempt asks the maker again. The caller has to
  // stop on null, the message being already set.
  if (!made) {
    set(&AccountState::message, write_failed());
    return nullptr;
  }
  sign_up_ = std::move(*made);
  return sign_up_;
}

void AccountController::start_signed_in() {
  // Posted instead of called, so that the callback does not run inside the step body that reached
  // it. The callback is looked up when the job arrives, and the detached task may outlast the job.
  loop_.post([this, alive = alive_] {
    if (!*alive || !on_signed_in) return;
    auto task = on_signed_in();
    task.detach();
  });
}

// Entry points.

void AccountController::show_login(std::optional<std::string> email) {
  // Goes first, while the mode still says whether a recovery was open.
  reset_recovery();
  reset_login();
  // The address is chosen in a fixed order: the one passed in, else the one already in the field,
  // else that of an unfinished login, else that of the account signed out here. An empty string
  // counts as no address, so it does not wipe the field.
  if (email && !email->empty()) set(&AccountState::login_email, *email);
  // When no flow can be made the page opens all the same, with login_flow_ null; login() then
  // comes back here for another try.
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
  // No flow is made here: ensure_sign_up_flow() does that at the first lookup, so opening the page
  // and leaving it again needs none.
  reset_recovery();
  reset_sign_up();
  set(&AccountState::mode, Mode::SignUp);
}

void AccountController::back_to_welcome() {
  // Both flows are cancelled before the first reset publishes a field, so no observer sees a
  // half-reset state with one of them still active. The resets cancel them a second time, which
  // cancel() has to allow.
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
  // Comes before the mode changes to Welcome, because the reset looks at the old mode to decide
  // what belongs to the recovery.
  reset_recovery();
  set(&AccountState::mode, Mode::Welcome);
}

void AccountController::receive_link(std::string_view text) {
  const auto link = appshared::links::InvitationLinks::normalize(text);
  // Text that is not an invitation link is dropped without a message, and the page stays as it
  // was.
  if (!link) return;
  const auto& s = state_;
  // From Enroll up to ShowCode the recovery has work that a reset would lose, so the link only
  // gives a hint. In the earlier steps, and after Done, the link is taken and the recovery is
  // reset.
  if (s.mode == Mode::Recovery && (s.recovery_step == RecoveryStep::Enroll || s.recovery_step == RecoveryStep::NewCode ||
                                   s.recovery_step == RecoveryStep::ShowCode)) {
    set(&AccountState::hint, std::string(text::kBusyRecovering));
    return;
  }
  // Past the first step the flow has accepted an invitation, and a second link must not replace
  // it.
  if (s.mode == Mode::SignUp && s.sign_up_step != SignUpStep::Invitation) {
    set(&AccountState::hint, std::string(text::kBusySigningUp));
    return;
  }
  // The same link arriving twice does nothing once its lookup has succeeded. After a failed lookup
  // invitation_email is still empty, so opening the link again retries it.
  if (s.mode == Mode::SignUp && link_ == link && s.invitation_email) return;
  if (s.mode != Mode::SignUp) {
    reset_recovery();
    reset_sign_up();
    set(&AccountState::mode, Mode::SignUp);
  }
  // Stored before the lookup runs. If the runner refuses that lookup because something else is
  // busy, submit_invitation() still finds the link here and looks it up then.
  link_ = *link;
  set(&AccountState::link_mask, links_.masked(*link));
  // The job owns a copy of the link, since `text` is only a view into the caller's string and may
  // be gone when the job runs.
  loop_.post([this, alive = alive_, link = *link] {
    if (!*alive) return;
    auto task = sign_up_steps_.begin_sign_up(link);
    task.detach();
  });
}

// The rules are tried in order and the first match gives the text; nullopt means that nothing
// would be lost by quitting.
std::optional<std::string> AccountController::quit_warning() const {
  // In a recovery sign_up_ is the recovery's own enrolment, which also holds an accepted invitation: what
  // stopping loses then is the recovery, said by the third rule.
  if (state_.mode != Mode::Recovery && sign_up_ && sign_up_->holds_accepted_invitation()) {
    return std::string(text::kQuitInvitation);
  }
  // check_recovery() empties the groups when the answers are right, so a filled list means that
  // the code has been shown but not yet confirmed.
  if (state_.sign_up_step == SignUpStep::Recovery && !state_.recovery_groups.empty()) return std::string(text::kQuitCode);
  if (recovery_ && recovery_->stage() == RecoveryStage::Enroll) return std::string(text::kQuitRecovery);
  if (state_.mode == Mode::Recovery && state_.recovery_step == RecoveryStep::ShowCode &&
      !state_.recovery_groups.empty()) {
    return std::string(text::kQuitNewCode);
  }
  return std::nullopt;
}

// Sign-up.

Task<void> SignUpSteps::begin_sign_up(std::string link) {
  auto flow = c_.ensure_sign_up_flow();
  if (!flow) co_return;
  // Keeps the normalized form, which is what receive_link() compares a later link with; text that
  // cannot be normalized leaves the earlier value in place.
  if (auto normalized = appshared::links::InvitationLinks::normalize(link)) c_.link_ = *normalized;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto looking = flow->begin_sign_up(link);
    auto invitation = co_await looking;
    if (!invitation) co_return std::unexpected(invitation.error());
    // A filled invitation_email is also the sign that the lookup succeeded: submit_invitation()
    // tests it, as run() returns no result.
    c_.set(&AccountState::invitation_email, invitation->email);
    c_.set(&AccountState::unfinished_email, flow->unfinished_email());
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> SignUpSteps::submit_invitation(std::string pasted_link, core::SecretBuffer password,
                                                core::SecretBuffer repeated) {
  // These checks need no flow and run before the runner starts. Length goes first, so a password
  // that is too short and also differs from its repeat gets the text about length.
  if (!appshared::credentials::is_long_enough(password.text())) {
    c_.set(&AccountState::message, flow_text(AccountFlowError::Kind::PasswordTooShort));
    co_return;
  }
  if (password.text() != repeated.text()) {
    c_.set(&AccountState::message, std::string(text::kPasswordsDiffer));
    co_return;
  }
  // The repeat has done its work after the comparison and is wiped here, instead of staying in the
  // frame through the waits below.
  repeated.wipe();
  if (c_.state_.invitation_email) {
    // `this->` is needed because the parameter `password` hides the method of the same name.
    auto accepting = this->password(std::move(password));
    co_await accepting;
    co_return;
  }
  // A link that was received or looked up earlier wins over the text in the paste field.
  const std::string candidate = c_.link_ ? *c_.link_ : pasted_link;
  if (!appshared::links::InvitationLinks::normalize(candidate)) {
    c_.set(&AccountState::message, std::string(text::kPasteLink));
    co_return;
  }
  auto looking = begin_sign_up(candidate);
  co_await looking;
  // A failed lookup has already set its message and left the address empty, so the password is not
  // sent on.
  if (c_.state_.invitation_email) {
    auto accepting = this->password(std::move(password));
    co_await accepting;
  }
}

Task<void> SignUpSteps::password(core::SecretBuffer password) {
  // The copy keeps the flow alive while the body waits, even if a reset drops sign_up_ in the
  // meantime. The other operations take theirs for the same reason.
  auto flow = c_.sign_up_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto accepting = flow->password(std::move(password));
    auto accepted = co_await accepting;
    if (!accepted) co_return std::unexpected(accepted.error());
    // Cleared only after acceptance: a refused password leaves the link in place for another try.
    c_.link_.reset();
    c_.set(&AccountState::link_mask, std::nullopt);
    c_.set(&AccountState::sign_up_step, SignUpStep::SecondFactor);
    c_.set(&AccountState::hint, std::nullopt);
    co_return FlowResult<void>{};
  });
  co_await running;
  // The step shows whether the password was accepted. Starting the authenticator key has to wait
  // until here, because inside the body busy is still on and the runner would refuse it.
  if (c_.state_.sign_up_step == SignUpStep::SecondFactor && c_.state_.choice == Choice::Phone && !c_.state_.totp_uri) {
    auto starting = start_totp();
    co_await starting;
  }
}

void SignUpSteps::choose(Choice choice) {
  c_.set(&AccountState::choice, choice);
  c_.set(&AccountState::message, std::nullopt);
  // An existing totp_uri is kept, so going from Phone to Key and back shows the same key again. In
  // a resume the factors already exist and no new key is made.
  if (choice == Choice::Phone && !c_.state_.totp_uri && !c_.state_.resuming) {
    auto starting = start_totp();
    // choose() is no coroutine and cannot wait, so the task is let go and reports through the
    // state.
    starting.detach();
  }
}

Task<void> SignUpSteps::start_totp() {
  auto flow = c_.sign_up_;
  // Repeats the resume test of choose(), because password() and set_recovery_password() get here
  // without it.
  if (!flow || c_.state_.resuming) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto starting = flow->start_totp();
    auto uri = co_await starting;
    if (!uri) co_return std::unexpected(uri.error());
    c_.set(&AccountState::totp_uri, *uri);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<FlowResult<SignUpOutcome>> SignUpSteps::enrolment_step(std::shared_ptr<SignUpPort> flow,
                                                                  RecoveryPort::EnrollStep step) {
  // In a recovery the step is handed to the recovery flow, which runs it on its own enrolment;
  // otherwise it runs directly on `flow`. The local pointer keeps the recovery alive during the
  // wait.
  if (c_.state_.mode == Mode::Recovery && c_.recovery_) {
    auto recovery = c_.recovery_;
    auto enrolling = recovery->enroll(std::move(step));
    auto outcome = co_await enrolling;
    co_return outcome;
  }
  // `step` is a parameter and so lives in this frame, which keeps its captures valid until the
  // task it returned has finished.
  auto direct = step(*flow);
  auto outcome = co_await direct;
  co_return outcome;
}

Task<void> SignUpSteps::finish_totp(core::SecretBuffer code) {
  auto flow = c_.sign_up_;
  if (!flow) co_return;
  // Read once, so that the whole operation follows one path even if the published field changes
  // while it waits.
  const bool resuming = c_.state_.resuming;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    // The step clones the code at each call, which leaves the original intact if the step is
    // called again. The closure and this body share that one original, so the wipe() after the
    // wait clears it for both, on an error as well.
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

Task<void> SignUpSteps::start_passkey() {
  auto flow = c_.sign_up_;
  if (!flow) co_return;
  // A resume proves an existing passkey, for which the flow already holds the request, so asking
  // and answering fit in one run. A new passkey takes the longer path below: options,
  // registration, then finish_passkey().
  if (c_.state_.resuming) {
    const auto request = flow->resume_passkey_request();
    if (!request) {
      c_.set(&AccountState::message, flow_text(AccountFlowError::Kind::PasskeyUnavailable));
      co_return;
    }
    auto running = c_.run([&]() -> Task<FlowResult<void>> {
      auto asking = c_.webauthn_->assert_credential(*request);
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
  // Carries the result out of the body, because finish_passkey() starts a run of its own and would
  // be refused inside this one. It stays empty when the ceremony fails or the runner refuses.
  std::optional<std::string> attestation;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto starting = flow->start_passkey();
    auto options = co_await starting;
    if (!options) co_return std::unexpected(options.error());
    auto registering = c_.webauthn_->register_credential(*options);
    auto made = co_await registering;
    if (!made) co_return std::unexpected(made.error());
    attestation = std::move(*made);
    co_return FlowResult<void>{};
  });
  co_await running;
  // The flow is tested again, since a reset may have dropped it while the user was busy with the
  // key.
  if (attestation && c_.sign_up_) {
    auto finishing = finish_passkey(std::move(*attestation));
    co_await finishing;
  }
}

Task<void> SignUpSteps::finish_passkey(std::string attestation_json) {
  auto flow = c_.sign_up_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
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

// Called from inside a run body. The texts set here stay on the page, because the runner clears
// the message only at the start of a run.
void SignUpSteps::handle(const SignUpOutcome& outcome) {
  using Kind = SignUpOutcome::Kind;
  switch (outcome.kind) {
    case Kind::SignedIn:
      // Both kinds of enrolment end in SignedIn: a recovery goes on to its new recovery code, a
      // sign-up shows its first one.
      if (c_.state_.mode == Mode::Recovery) {
        c_.recovery_steps_.recovered_and_enrolled();
      } else {
        signed_up();
      }
      return;
    case Kind::RetryPasskey: c_.set(&AccountState::message, std::string(text::kRetryPasskey)); return;
    case Kind::ResumeNeeded: enter_resume(); return;
    case Kind::RetryResume: c_.set(&AccountState::message, std::string(text::kRetryResume)); return;
    case Kind::NewTotp:
      // The earlier key no longer counts, so the new URI replaces it and the next code has to come
      // from the new one.
      c_.set(&AccountState::totp_uri, outcome.uri);
      c_.set(&AccountState::message, std::string(text::kNewTotp));
      return;
  }
}

void SignUpSteps::signed_up() {
  auto flow = c_.sign_up_;
  if (!flow) return;
  const auto code = flow->recovery_code();
  // Without a code the view is empty and is split like any other text, so the page still opens.
  auto groups = RecoveryChallenge::groups_of(code ? code->text() : std::string_view());
  // Taken before the groups are moved away. The challenge is drawn over at least 2 groups: a code
  // of 8 groups gives 8, an empty one gives 2.
  const std::size_t count = std::max<std::size_t>(groups.size(), 2);
  c_.set(&AccountState::recovery_groups, std::move(groups));
  c_.set(&AccountState::challenge, c_.draw(count));
  c_.set(&AccountState::recovery_part, RecoveryPart::Show);
  c_.set(&AccountState::sign_up_step, SignUpStep::Recovery);
  c_.set(&AccountState::resuming, false);
  c_.set(&AccountState::totp_uri, std::nullopt);
  c_.set(&AccountState::hint, std::nullopt);
  // Runs directly, while busy is still on, and before the job for on_signed_in is posted.
  if (c_.on_signed_up) c_.on_signed_up();
  c_.start_signed_in();
}

void SignUpSteps::enter_resume() {
  c_.set(&AccountState::resuming, true);
  // A passkey is offered only when the flow has both a request to sign and the factor itself; one
  // without the other would leave a button that cannot work.
  const bool passkey =
      c_.sign_up_ && c_.sign_up_->resume_passkey_request() && has(c_.sign_up_->resume_factors(), Factor::WebAuthn);
  c_.set(&AccountState::resume_has_passkey, passkey);
  // With only the authenticator app left, the choice is moved to Phone, as the user may have been
  // on the Key page when the resume began.
  if (c_.sign_up_ && has(c_.sign_up_->resume_factors(), Factor::Totp) && !passkey) {
    c_.set(&AccountState::choice, Choice::Phone);
  }
  // The user confirms with a key that is already in the app, so there is no new one to show.
  c_.set(&AccountState::totp_uri, std::nullopt);
  c_.set(&AccountState::hint, std::string(text::kResume));
}

// Login.

void LoginSteps::set_login_email(std::string email) { c_.set(&AccountState::login_email, std::move(email)); }

Task<void> LoginSteps::login(std::string email, core::SecretBuffer password) {
  // Covers a page without a flow, either because making it failed or because a reset dropped it.
  // If this attempt fails too, login_flow_ is still null and the login stops below.
  if (!c_.login_flow_) c_.show_login(email);
  auto flow = c_.login_flow_;
  if (!flow) co_return;
  c_.set(&AccountState::login_email, email);
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto logging_in = flow->login(email, std::move(password));
    auto outcome = co_await logging_in;
    if (!outcome) co_return std::unexpected(outcome.error());
    c_.set(&AccountState::login_unfinished_email, std::nullopt);
    const bool passkey = flow->passkey_request() && has(flow->factors(), Factor::WebAuthn);
    c_.set(&AccountState::login_has_passkey, passkey);
    // The code is offered whenever no passkey is, so at least one way on remains. Factors
    // {WebAuthn} with a request give the passkey only; the same factors without a request, or an
    // empty list, give the code.
    c_.set(&AccountState::login_has_totp, has(flow->factors(), Factor::Totp) || !passkey);
    if (flow->set_aside()) c_.set(&AccountState::hint, std::string(text::kLoginSetAside));
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

void LoginSteps::handle(LoginOutcome outcome) {
  switch (outcome) {
    case LoginOutcome::SecondFactor: c_.set(&AccountState::login_step, LoginStep::SecondFactor); return;
    case LoginOutcome::OldPasswordNeeded:
      // Tested before the step changes. Coming from the second factor, the user is sent back and
      // the message says why; coming from the credentials, the page opens without an error.
      if (c_.state_.login_step == LoginStep::SecondFactor) {
        c_.set(&AccountState::message, appshared::flows::message(CoreError::of(CoreError::Kind::OldPasswordNeeded)));
      }
      c_.set(&AccountState::login_step, LoginStep::OldPassword);
      return;
    case LoginOutcome::SignedIn:
      c_.set(&AccountState::login_step, LoginStep::Done);
      c_.start_signed_in();
      return;
    // The step does not change, so the user can type the next code on the same page.
    case LoginOutcome::RetryCode: c_.set(&AccountState::message, std::string(text::kLoginRetryCode)); return;
  }
}

void LoginSteps::old_password(core::SecretBuffer password) {
  // An empty password is ignored without a message and the page stays where it is.
  if (!c_.login_flow_ || password.empty()) return;
  // Only hands the password to the flow; whether it was right shows when the second factor is
  // finished, which can lead back to this page. As no run is started, the message has to be
  // cleared by hand.
  c_.login_flow_->old_password(std::move(password));
  c_.set(&AccountState::message, std::nullopt);
  c_.set(&AccountState::login_step, LoginStep::SecondFactor);
}

Task<void> LoginSteps::finish_login(core::SecretBuffer code) {
  auto flow = c_.login_flow_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_code(std::move(code));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    // A device signed off meanwhile: the flow set its data aside and started afresh.
    if (flow->set_aside()) c_.set(&AccountState::hint, std::string(text::kLoginSetAside));
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> LoginSteps::use_passkey_for_login() {
  auto flow = c_.login_flow_;
  if (!flow) co_return;
  const auto request = flow->passkey_request();
  // Without a request there is nothing to sign, and the call ends without a message.
  if (!request) co_return;
  // Filled by the first run and used by a second one in finish_login_assertion(), in the same way
  // as the attestation in start_passkey().
  std::optional<std::string> assertion;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto asking = c_.webauthn_->assert_credential(*request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await running;
  if (assertion && c_.login_flow_) {
    auto finishing = finish_login_assertion(std::move(*assertion));
    co_await finishing;
  }
}

Task<void> LoginSteps::finish_login_assertion(std::string assertion_json) {
  auto flow = c_.login_flow_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_assertion(std::move(assertion_json));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    if (flow->set_aside()) c_.set(&AccountState::hint, std::string(text::kLoginSetAside));
    // Uses the same handler as a typed code, so both factors lead to the same steps.
    handle(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

// Recovery.

void RecoverySteps::set_recovery_email(std::string email) {
  c_.set(&AccountState::recovery_email, std::move(email));
}

void RecoverySteps::show_recovery() {
  // Read before the mode changes: a recovery opened again keeps its own address, and one opened
  // from another page starts with the login address.
  const std::string noted = c_.state_.mode == Mode::Recovery ? c_.state_.recovery_email : c_.state_.login_email;
  // Goes before reset_recovery(), so a recovery's enrolment flow in sign_up_ is cancelled here as
  // well.
  c_.reset_sign_up();
  c_.reset_login();
  c_.reset_recovery();
  auto made = c_.flows_->recovery();
  if (!made) {
    // Set after the resets, which would clear it. The mode is not changed, so the text appears on
    // the page the user came from.
    c_.set(&AccountState::message, write_failed());
    return;
  }
  c_.set(&AccountState::recovery_email, noted);
  c_.recovery_ = std::move(*made);
  c_.set(&AccountState::mode, Mode::Recovery);
}

Task<void> RecoverySteps::begin_recovery(core::SecretBuffer code) {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    // The address comes from the published field, which set_recovery_email() keeps up to date.
    auto beginning = flow->begin(c_.state_.recovery_email, std::move(code));
    auto begun = co_await beginning;
    if (!begun) co_return std::unexpected(begun.error());
    c_.set(&AccountState::recovery_step, RecoveryStep::SecondFactor);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> RecoverySteps::confirm_recovery(core::SecretBuffer code) {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto confirming = flow->confirm_code(std::move(code));
    auto confirmed = co_await confirming;
    if (!confirmed) co_return std::unexpected(confirmed.error());
    // The step moves only after success; a refused code leaves the page as it is, with the
    // runner's message.
    c_.set(&AccountState::recovery_step, RecoveryStep::NewPassword);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> RecoverySteps::confirm_recovery_with_passkey() {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  std::optional<std::string> assertion;
  // Fetching the request and asking the passkey share one run, because here the flow has to be
  // awaited for the request, while the login flow has it at hand.
  auto asking_run = c_.run([&]() -> Task<FlowResult<void>> {
    auto fetching = flow->passkey_request();
    auto request = co_await fetching;
    if (!request) co_return std::unexpected(request.error());
    auto asking = c_.webauthn_->assert_credential(*request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await asking_run;
  // Empty after a failure or a refused start. Returning here also keeps the message of the first
  // run, which a second run would clear.
  if (!assertion) co_return;
  auto confirm_run = c_.run([&]() -> Task<FlowResult<void>> {
    auto confirming = flow->confirm_assertion(std::move(*assertion));
    auto confirmed = co_await confirming;
    if (!confirmed) co_return std::unexpected(confirmed.error());
    c_.set(&AccountState::recovery_step, RecoveryStep::NewPassword);
    co_return FlowResult<void>{};
  });
  co_await confirm_run;
}

Task<void> RecoverySteps::set_recovery_password(core::SecretBuffer password, core::SecretBuffer repeated) {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    // Nothing is checked here, unlike in submit_invitation(): both buffers go to the flow, and its
    // error becomes the message.
    auto setting = flow->set_password(std::move(password), std::move(repeated));
    auto set_ok = co_await setting;
    if (!set_ok) co_return std::unexpected(set_ok.error());
    // From here the sign-up steps work on the recovery's own enrolment flow. The fields below are
    // cleared before the step is published, so the Enroll page starts without a key or a resume
    // from an earlier sign-up.
    c_.sign_up_ = flow->sign_up();
    c_.set(&AccountState::choice, Choice::Phone);
    c_.set(&AccountState::totp_uri, std::nullopt);
    c_.set(&AccountState::resuming, false);
    c_.set(&AccountState::recovery_step, RecoveryStep::Enroll);
    if (flow->set_aside()) c_.set(&AccountState::hint, std::string(text::kRecoverySetAside));
    co_return FlowResult<void>{};
  });
  co_await running;
  // Same order as in SignUpSteps::password(): the key is fetched after the run has ended, and only
  // if the password was accepted.
  if (c_.state_.recovery_step == RecoveryStep::Enroll && c_.state_.choice == Choice::Phone && !c_.state_.totp_uri) {
    auto starting = c_.sign_up_steps_.start_totp();
    co_await starting;
  }
}

void RecoverySteps::recovered_and_enrolled() {
  // Drops only the controller's pointer; the enrolment step that led here still holds its own
  // until it returns.
  c_.sign_up_.reset();
  c_.set(&AccountState::resuming, false);
  c_.set(&AccountState::totp_uri, std::nullopt);
  c_.set(&AccountState::hint, std::nullopt);
  c_.start_signed_in();
  show_new_code_step();
}

void RecoverySteps::show_new_code_step() {
  auto flow = c_.recovery_;
  if (!flow) return;
  const auto code = flow->code_flow();
  const auto error = flow->new_code_error();
  // A retry is needed when making the code gave an error, or when its flow exists but is still at
  // Start. With neither a flow nor an error, needs_retry is false.
  c_.set(&NewCodeStep::needs_retry, error.has_value() || (code && code->stage == CodeStage::Start));
  if (error) c_.set(&AccountState::message, appshared::flows::message(*error));
  if (code) {
    const bool passkey = code->passkey_request && has(code->factors, Factor::WebAuthn);
    c_.set(&NewCodeStep::has_passkey, passkey);
    // Same rule as at login: without a usable passkey the code is offered, whatever the factors
    // say.
    c_.set(&NewCodeStep::has_totp, has(code->factors, Factor::Totp) || !passkey);
  } else {
    c_.set(&NewCodeStep::has_passkey, false);
    c_.set(&NewCodeStep::has_totp, true);
  }
  c_.set(&AccountState::recovery_step, RecoveryStep::NewCode);
}

Task<void> RecoverySteps::retry_new_code() {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto retrying = flow->retry_new_recovery_code();
    auto retried = co_await retrying;
    if (!retried) co_return std::unexpected(retried.error());
    // Reads the flow again, so a retry that ran but left an error still shows it and keeps
    // needs_retry on.
    show_new_code_step();
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> RecoverySteps::finish_new_code(core::SecretBuffer code) {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  auto running = c_.run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_new_recovery_code(std::move(code));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    after_new_code(*outcome);
    co_return FlowResult<void>{};
  });
  co_await running;
}

Task<void> RecoverySteps::use_new_code_passkey() {
  auto flow = c_.recovery_;
  if (!flow) co_return;
  const auto code = flow->code_flow();
  // Tested outside the runner, so the body below can dereference the request.
  if (!code || !code->passkey_request) {
    c_.set(&AccountState::message, flow_text(AccountFlowError::Kind::PasskeyUnavailable));
    co_return;
  }
  std::optional<std::string> assertion;
  auto asking_run = c_.run([&]() -> Task<FlowResult<void>> {
    auto asking = c_.webauthn_->assert_credential(*code->passkey_request);
    auto answer = co_await asking;
    if (!answer) co_return std::unexpected(answer.error());
    assertion = std::move(*answer);
    co_return FlowResult<void>{};
  });
  co_await asking_run;
  if (!assertion) co_return;
  auto finish_run = c_.run([&]() -> Task<FlowResult<void>> {
    auto finishing = flow->finish_new_recovery_code_assertion(std::move(*assertion));
    auto outcome = co_await finishing;
    if (!outcome) co_return std::unexpected(outcome.error());
    after_new_code(*outcome);
    co_return FlowResult<void>{};
  });
  co_await finish_run;
}

void RecoverySteps::after_new_code(CodeOutcome outcome) {
  if (outcome == CodeOutcome::RetryCode) {
    // The page is refreshed first, because that can set a message of its own; the retry text has
    // to come last to be the one shown.
    show_new_code_step();
    c_.set(&AccountState::message, std::string(text::kNewCodeRetry));
    return;
  }
  auto groups = c_.recovery_ ? c_.recovery_->recovery_groups() : std::vector<core::SecretBuffer>{};
  // Same lower bound as in signed_up(), and again counted before the groups are moved into the
  // state.
  const std::size_t count = std::max<std::size_t>(groups.size(), 2);
  c_.set(&AccountState::recovery_groups, std::move(groups));
  c_.set(&AccountState::challenge, c_.draw(count));
  c_.set(&AccountState::recovery_part, RecoveryPart::Show);
  c_.set(&AccountState::recovery_step, RecoveryStep::ShowCode);
  if (c_.recovery_) {
    const auto code = c_.recovery_->code_flow();
    // Adds the hint only when the code flow says that its check was not saved.
    if (code && !code->check_saved) c_.set(&AccountState::hint, std::string(text::kKeychainHint));
  }
}

void RecoverySteps::skip_new_code() {
  // The flow is told only while it is at the stage that can be skipped; the page goes on to Done
  // in either case.
  if (c_.recovery_ && c_.recovery_->stage() == RecoveryStage::NewRecoveryCode) c_.recovery_->skip_new_recovery_code();
  c_.set(&AccountState::message, std::nullopt);
  c_.set(&AccountState::hint, std::string(text::kSkipped));
  c_.set(&AccountState::recovery_step, RecoveryStep::Done);
}

// The recovery code pages.

const std::vector<core::SecretBuffer>& RecoveryCodePages::recovery_groups() const { return c_.state_.recovery_groups; }

// Refers to the live state, so a page that keeps the reference sees a newly drawn challenge as
// soon as it is published.
const RecoveryChallenge& RecoveryCodePages::challenge() const { return c_.state_.challenge; }

const std::optional<std::string>& RecoveryCodePages::hint() const { return c_.state_.hint; }

const std::optional<std::string>& RecoveryCodePages::message() const { return c_.state_.message; }

std::string RecoveryCodePages::recovery_code_title() const {
  // The mode tells the two uses apart: a recovery presents a new code, any other mode the first
  // code of an account.
  return std::string(c_.state_.mode == Mode::Recovery ? text::kNewCodeTitle : text::kCodeTitle);
}

std::optional<std::string> RecoveryCodePages::recovery_code_note() const {
  if (c_.state_.mode == Mode::Recovery) return std::string(text::kNewCodeNote);
  return std::nullopt;
}

void RecoveryCodePages::print_recovery_code() { c_.output_->print(c_.state_.recovery_groups); }

void RecoveryCodePages::copy_recovery_code() {
  // The callback may come long after this call, when the window shows something else, so it
  // removes the hint only if that is still the clipboard text. These pages are a member of the
  // controller, so its alive flag covers them too.
  const bool copied = c_.output_->copy(c_.state_.recovery_groups, [this, alive = c_.alive_] {
    if (!*alive) return;
    if (c_.state_.hint == text::kOnClipboard) c_.set(&AccountState::hint, std::nullopt);
  });
  // A failed copy leaves the hint as it was.
  if (copied) c_.set(&AccountState::hint, std::string(text::kOnClipboard));
}

// Going back and forth between showing and checking does not draw again: the same groups are asked
// until a new code is shown.
void RecoveryCodePages::show_recovery_check() {
  c_.set(&AccountState::message, std::nullopt);
  c_.set(&AccountState::recovery_part, RecoveryPart::Check);
}

void RecoveryCodePages::show_recovery_again() {
  c_.set(&AccountState::message, std::nullopt);
  c_.set(&AccountState::recovery_part, RecoveryPart::Show);
}

void RecoveryCodePages::check_recovery(const std::vector<std::string>& typed) {
  const auto code = joined(c_.state_.recovery_groups);
  // Views into `typed`, which the caller keeps alive for the duration of this call.
  const std::vector<std::string_view> answers(typed.begin(), typed.end());
  // A wrong answer changes only the message. Groups, challenge and page stay, so the user can
  // correct the answers or look at the code again.
  if (!c_.state_.challenge.check(code.text(), answers)) {
    c_.set(&AccountState::message, std::string(text::kCheckWrong));
    return;
  }
  c_.set(&AccountState::message, std::nullopt);
  // The code leaves the state once it has been confirmed, which also ends the warning that
  // quit_warning() gives for it.
  c_.set(&AccountState::recovery_groups, std::vector<core::SecretBuffer>{});
  if (c_.state_.mode == Mode::Recovery) {
    // The flow is told before Done is published, so an observer reacting to that step finds the
    // flow already informed.
    if (c_.recovery_) c_.recovery_->recovery_shown();
    c_.set(&AccountState::recovery_step, RecoveryStep::Done);
  } else {
    if (c_.sign_up_) c_.sign_up_->recovery_confirmed();
    c_.set(&AccountState::sign_up_step, SignUpStep::Done);
  }
}

}  // namespace kestrove::app::account

#pragma GCC diagnostic pop
