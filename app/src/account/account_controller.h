// AccountController: the one controller behind the account window. It holds the whole state of the account pages
// (welcome, the sign-up wizard, login, recovery, the recovery code pages) as published fields (state(), every
// change announced to the observers); its parts by flow (SignUpSteps, LoginSteps, RecoverySteps and the
// RecoveryCodePages) offer the operations those pages call, each over this state. It does no account work of its
// own: it drives at most one sign-up, one login and one recovery flow at a time (flow_ports.h), created over the
// profile home by its FlowMaker, turns their outcomes into steps and Dutch texts, runs the passkey and security-key
// ceremonies through its Ceremonies, and copies and prints the recovery code through its RecoveryCodeOutput.
//
// The runner (run) carries every server-bound step: busy on and the message cleared at its start; an error ends
// with its account text in `message` (a core error also logs "aanmelden: <case name>"), and an accepted
// invitation spent by an unfinished sign-up sets offer_login too; busy off at its end. The runner refuses to start
// while another operation runs: the refused operation changes nothing (so Return in a code field while the
// button's step runs does nothing either).
//
// Passwords and codes arrive in wiping buffers and go on to the flows in them; the recovery code's groups are
// kept, in wiping buffers, only from showing until the check succeeds or a reset.
//
// Main thread only; its tasks run on the main loop. The controller lives as long as the program: tasks it started
// that are still running when it is destroyed must not resume (the program ends its loop first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/flow_ports.h"
#include "account/recovery_output.h"
#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "kestrove/appshared/links/links.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/main_loop.h"
#include "model/recovery_code_presenting.h"
#include "model/texts.h"
#include "webauthn/ceremonies.h"

namespace kestrove::app::account {

enum class Mode : std::uint8_t { Welcome, SignUp, Login, Recovery };
enum class SignUpStep : std::uint8_t { Invitation = 0, SecondFactor = 1, Recovery = 2, Done = 3 };
enum class Choice : std::uint8_t { Phone, Key };
enum class RecoveryPart : std::uint8_t { Show, Check };
enum class LoginStep : std::uint8_t { Credentials, OldPassword, SecondFactor, Done };
enum class RecoveryStep : std::uint8_t { Code = 0, SecondFactor, NewPassword, Enroll, NewCode, ShowCode, Done };

// The published fields, with their first values.
// The new recovery code's step at the end of a recovery: which factors confirm it, and whether making it must
// start again.
struct NewCodeStep {
  bool has_passkey = false;
  bool has_totp = true;
  bool needs_retry = false;
};

struct AccountState {
  Mode mode = Mode::Welcome;
  bool busy = false;
  std::optional<std::string> message;
  std::optional<std::string> hint;
  SignUpStep sign_up_step = SignUpStep::Invitation;
  std::optional<std::string> link_mask;
  std::optional<std::string> invitation_email;
  std::optional<std::string> unfinished_email;
  bool offer_login = false;
  Choice choice = Choice::Phone;
  std::optional<std::string> totp_uri;
  bool resuming = false;
  bool resume_has_passkey = false;
  std::vector<core::SecretBuffer> recovery_groups;
  RecoveryPart recovery_part = RecoveryPart::Show;
  appshared::credentials::RecoveryChallenge challenge{std::vector<std::size_t>{}};
  LoginStep login_step = LoginStep::Credentials;
  std::string login_email;
  bool login_has_passkey = false;
  bool login_has_totp = true;
  std::optional<std::string> login_unfinished_email;
  RecoveryStep recovery_step = RecoveryStep::Code;
  std::string recovery_email;
  NewCodeStep new_code;
};

namespace account_text {
inline constexpr std::string_view kBusyRecovering = "Je bent bezig met herstellen; maak dat eerst af.";
inline constexpr std::string_view kBusySigningUp = "Je bent al bezig met aanmelden; maak dat eerst af.";
inline constexpr std::string_view kPasswordsDiffer = "De twee wachtwoorden zijn niet gelijk.";
inline constexpr std::string_view kPasteLink = "Plak de link uit je uitnodiging.";
inline constexpr std::string_view kRetryPasskey = "Dat lukte niet. Probeer het nog eens met je YubiKey of passkey.";
inline constexpr std::string_view kRetryResume =
    "Die code klopte niet. Wacht op de volgende code in je telefoonapp en typ die.";
inline constexpr std::string_view kNewTotp =
    "Die code klopte niet. Haal de vorige regel voor Kestrove weg uit je telefoonapp, scan deze nieuwe QR-code en "
    "typ de code die je dan ziet.";
inline constexpr std::string_view kResume =
    "Je account is aangemaakt, maar het afronden lukte niet helemaal. Laat nog één keer zien dat jij het bent, dan "
    "maakt Kestrove het af.";
inline constexpr std::string_view kLoginSetAside =
    "De gegevens van een eerdere aanmelding op dit systeem staan apart bewaard. Dit systeem wordt een nieuw apparaat "
    "in je account.";
inline constexpr std::string_view kLoginRetryCode = "Die code klopte niet. Wacht op de volgende code en probeer het opnieuw.";
inline constexpr std::string_view kRecoverySetAside =
    "De gegevens die al op dit systeem stonden, staan apart bewaard. Dit systeem wordt een nieuw apparaat in je "
    "account.";
inline constexpr std::string_view kNewCodeRetry = model::texts::kNewCodeRetry;
inline constexpr std::string_view kKeychainHint = model::texts::kKeychainHint;
inline constexpr std::string_view kSkipped =
    "Je vorige herstelcode blijft gelden. Een nieuwe maak je later in Instellingen, bij Account.";
inline constexpr std::string_view kCheckWrong = model::texts::kCheckWrong;
inline constexpr std::string_view kOnClipboard = model::texts::kOnClipboard;
inline constexpr std::string_view kNewCodeTitle = model::texts::kNewCodeTitle;
inline constexpr std::string_view kCodeTitle = model::texts::kCodeTitle;
inline constexpr std::string_view kNewCodeNote = model::texts::kNewCodeNote;
inline constexpr std::string_view kQuitInvitation =
    "Je aanmelding is nog niet af. Stop je Kestrove nu, dan werkt je uitnodiging niet meer en heb je een nieuwe "
    "nodig.";
inline constexpr std::string_view kQuitCode =
    "Je herstelcode is nog niet gecontroleerd. Stop je Kestrove nu, dan kun je hem daarna niet meer bekijken.";
inline constexpr std::string_view kQuitRecovery =
    "Je herstel is nog niet af. Stop je Kestrove nu, dan heeft je account nog geen tweede stap en doe je het herstel "
    "opnieuw met je herstelcode.";
inline constexpr std::string_view kQuitNewCode =
    "Je nieuwe herstelcode is nog niet gecontroleerd. Stop je Kestrove nu, dan kun je hem daarna niet meer "
    "bekijken.";
}  // namespace account_text

class AccountController;

// The sign-up pages' operations: the invitation, the password, the second factor (an authenticator app or a
// passkey) and the resume of an unfinished sign-up; a recovery's enrolment runs through them too.
class SignUpSteps {
 public:
  explicit SignUpSteps(AccountController& controller) : c_(controller) {}

  Task<void> begin_sign_up(std::string link);
  Task<void> submit_invitation(std::string pasted_link, core::SecretBuffer password, core::SecretBuffer repeated);
  Task<void> password(core::SecretBuffer password);
  void choose(Choice choice);
  Task<void> start_totp();
  Task<void> finish_totp(core::SecretBuffer code);
  Task<void> start_passkey();
  Task<void> finish_passkey(std::string attestation_json);

 private:
  void handle(const SignUpOutcome& outcome);
  void signed_up();
  void enter_resume();
  // Runs `step` on the sign-up flow, through the recovery's enroll() while a recovery enrols.
  Task<FlowResult<SignUpOutcome>> enrolment_step(std::shared_ptr<SignUpPort> flow, RecoveryPort::EnrollStep step);

  AccountController& c_;
};

// The login page's operations.
class LoginSteps {
 public:
  explicit LoginSteps(AccountController& controller) : c_(controller) {}

  Task<void> login(std::string email, core::SecretBuffer password);
  void old_password(core::SecretBuffer password);
  Task<void> finish_login(core::SecretBuffer code);
  Task<void> finish_login_assertion(std::string assertion_json);
  Task<void> use_passkey_for_login();
  // The login page's address field, two-way bound.
  void set_login_email(std::string email);

 private:
  void handle(LoginOutcome outcome);

  AccountController& c_;
};

// The recovery pages' operations: the recovery code, the second factor, the new password, the enrolment (through
// the sign-up steps) and the new recovery code.
class RecoverySteps {
 public:
  explicit RecoverySteps(AccountController& controller) : c_(controller) {}

  void show_recovery();
  void set_recovery_email(std::string email);
  Task<void> begin_recovery(core::SecretBuffer code);
  Task<void> confirm_recovery(core::SecretBuffer code);
  Task<void> confirm_recovery_with_passkey();
  Task<void> set_recovery_password(core::SecretBuffer password, core::SecretBuffer repeated);
  Task<void> retry_new_code();
  Task<void> finish_new_code(core::SecretBuffer code);
  Task<void> use_new_code_passkey();
  void skip_new_code();
  // The recovery's enrolment signed in: on to the new recovery code.
  void recovered_and_enrolled();

 private:
  void show_new_code_step();
  void after_new_code(CodeOutcome outcome);

  AccountController& c_;
};

// The recovery code pages, after a sign-up and after a recovery: the code shown, copied, printed and checked.
class RecoveryCodePages final : public model::RecoveryCodePresenting {
 public:
  explicit RecoveryCodePages(AccountController& controller) : c_(controller) {}

  const std::vector<core::SecretBuffer>& recovery_groups() const override;
  const appshared::credentials::RecoveryChallenge& challenge() const override;
  const std::optional<std::string>& hint() const override;
  const std::optional<std::string>& message() const override;
  std::string recovery_code_title() const override;
  std::optional<std::string> recovery_code_note() const override;
  void print_recovery_code() override;
  void copy_recovery_code() override;
  void show_recovery_check() override;
  void show_recovery_again() override;
  // The typed groups, in the order of challenge().
  void check_recovery(const std::vector<std::string>& answers) override;

 private:
  AccountController& c_;
};

class AccountController final {
 public:
  struct Setup {
    platform::loop::MainLoop& loop;
    std::shared_ptr<FlowMaker> flows;
    std::shared_ptr<webauthn::Ceremonies> webauthn;
    std::shared_ptr<RecoveryCodeOutput> output;
    appshared::links::InvitationLinks links{};
    // Draws the groups a recovery code check asks back.
    core::RandomSource* random = nullptr;  // none: the system's generator
  };

  explicit AccountController(Setup setup);
  ~AccountController();
  AccountController(const AccountController&) = delete;
  AccountController& operator=(const AccountController&) = delete;

  const AccountState& state() const { return state_; }
  // Observers run after every change of a published field; the number removes the observer again.
  std::uint64_t observe(std::function<void()> observer);
  void stop_observing(std::uint64_t token);

  // Installed once by the coordinator. on_signed_in runs in a task of its own after a login, a completed sign-up
  // or a recovery's enrolment; on_signed_up directly when a new account has signed in.
  std::function<Task<void>()> on_signed_in;
  std::function<void()> on_signed_up;

  // Entry points.
  void show_login(std::optional<std::string> email);
  void show_sign_up();
  void back_to_welcome();
  // The "Klaar" button of a done page.
  void close_finished();
  void receive_link(std::string_view text);
  std::optional<std::string> quit_warning() const;
  // The hint line above the account pages, set by the app (an unfinished sign-out, a sign-out's outcome).
  void set_hint(std::optional<std::string> hint) { set(&AccountState::hint, std::move(hint)); }

  // The pages' operations, by flow; they publish through this controller's state and observers.
  SignUpSteps& sign_up() { return sign_up_steps_; }
  LoginSteps& login() { return login_steps_; }
  RecoverySteps& recovery() { return recovery_steps_; }
  RecoveryCodePages& code_pages() { return code_pages_; }

  // The flows held now (for the window and for tests).
  bool has_sign_up_flow() const { return sign_up_ != nullptr; }
  bool has_login_flow() const { return login_flow_ != nullptr; }
  bool has_recovery_flow() const { return recovery_ != nullptr; }

 private:
  friend class SignUpSteps;
  friend class LoginSteps;
  friend class RecoverySteps;
  friend class RecoveryCodePages;
  using Body = std::move_only_function<Task<FlowResult<void>>()>;
  Task<void> run(Body body);

  void reset_sign_up();
  void reset_login();
  void reset_recovery();
  std::shared_ptr<SignUpPort> ensure_sign_up_flow();
  void start_signed_in();
  appshared::credentials::RecoveryChallenge draw(std::size_t groups) const;

  template <class T, class V>
  void set(T AccountState::*field, V&& value) {
    state_.*field = std::forward<V>(value);
    notify();
  }
  template <class V>
  void set(bool NewCodeStep::*field, V&& value) {
    state_.new_code.*field = std::forward<V>(value);
    notify();
  }
  void notify();

  platform::loop::MainLoop& loop_;
  std::shared_ptr<FlowMaker> flows_;
  std::shared_ptr<webauthn::Ceremonies> webauthn_;
  std::shared_ptr<RecoveryCodeOutput> output_;
  appshared::links::InvitationLinks links_;
  core::RandomSource* random_;
  platform::log::Log log_{"app"};
  // Shared with the jobs the controller posts, so that a job arriving after its destruction does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  AccountState state_;
  std::optional<std::string> link_;
  std::shared_ptr<SignUpPort> sign_up_;
  std::shared_ptr<LoginPort> login_flow_;
  std::shared_ptr<RecoveryPort> recovery_;

  SignUpSteps sign_up_steps_{*this};
  LoginSteps login_steps_{*this};
  RecoverySteps recovery_steps_{*this};
  RecoveryCodePages code_pages_{*this};

  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers_;
  std::uint64_t next_token_ = 1;
};

}  // namespace kestrove::app::account
