// The account window's pages as plans: what each page shows and which of its buttons work, computed from the
// account controller's published state and what the user has typed, without a toolkit. The Qt layer
// (ui/account_window.h) draws these plans and calls the controller; every rule a test needs to see lives here:
// the step rail's steps and marked index, the router's choice of page, the message line's precedence, the
// input rules of the code and password fields, and which typed fields are emptied after which outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_controller.h"
#include "model/texts.h"

namespace kestrove::app::pages {

using account::AccountState;
using account::Mode;

// ---- The step rail ----

// The titles of the rail for a mode (welcome shares the sign-up list, but marks none of it).
std::vector<std::string> rail_steps(Mode mode);
// The marked step's index, -1 for none (the welcome page).
int rail_current(const AccountState& state);

enum class StepLook : std::uint8_t { Done, Current, Ahead };
struct RailRow {
  std::string title;
  std::string number;  // "1", "2", …; unused when Done (a checkmark instead)
  StepLook look;
  bool bar_below;      // every row but the last
  bool bar_filled;     // the bar below is in the accent colour (this step is done)
};
// The rows of the rail; empty when current is -1.
std::vector<RailRow> rail_rows(const std::vector<std::string>& steps, int current);

// ---- The router ----

enum class Page : std::uint8_t {
  Welcome,
  Invitation,
  SecondFactor,  // the sign-up's second step, and a recovery's enrolment
  RecoveryShow,
  RecoveryCheck,
  SignUpDone,
  LoginCredentials,
  LoginOldPassword,
  LoginSecondFactor,
  LoginDone,
  RecoveryCode,
  RecoveryConfirm,
  RecoveryPassword,
  RecoveryEnroll,
  NewRecoveryCode,
  RecoveryDone,
};
Page page_for(const AccountState& state);
std::string_view page_name(Page page);

// ---- The message line ----

enum class LineKind : std::uint8_t { None, Message, Hint };
struct FlowLine {
  LineKind kind = LineKind::None;
  std::string text;
};
// The controller's message wins; else its hint when the page shows hints here; else nothing (no space taken).
FlowLine flow_line(const AccountState& state, bool show_hint);

// ---- Input rules ----

// A one-time code is complete enough to send with at least six numerals of any script (no upper limit).
bool code_complete(std::string_view typed);
// The recovery confirmation fits with six or eight numerals once white space and "-" are dropped, and nothing but
// numerals left: the one cleaning the recovery flow applies too, so an e-mailed code typed "1234-5678" fits here
// and is accepted there.
bool confirmation_fits(std::string_view typed);

// The typed fields of the account pages and when each is emptied after its operation returns.
enum class TypedField : std::uint8_t {
  InvitationFields,   // pasted link, password, repetition
  LoginPassword,
  LoginPrevious,
  LoginCode,
  SecondFactorCode,
  RecoveryCode,
  RecoveryConfirmCode,
  RecoveryPasswords,  // password and repetition
  NewCodeCode,
};
// Whether `field` is emptied after its operation, given the page it was typed on and the page after the call.
bool empties_after(TypedField field, Page before, Page after);

// ---- The pages ----

struct InvitationInput {
  std::string pasted;
  std::string password;
  std::string repeated;
};
struct InvitationPlan {
  std::string explanation;
  std::optional<std::string> link_mask;        // the link box instead of the paste field
  std::optional<std::string> for_email;        // "Voor …"
  std::optional<std::string> unfinished_notice;
  bool offer_login = false;
  FlowLine line;
  bool busy = false;
  bool next_enabled = false;
};
InvitationPlan invitation_plan(const AccountState& state, const InvitationInput& input);

struct SecondFactorInput {
  std::string code;
  bool show_secret = false;
};
struct SecondFactorPlan {
  std::string title;
  std::string subtitle;
  std::optional<std::string> hint_notice;
  int choice = 0;  // 0 phone, 1 key
  bool key_box = false;
  // Phone box.
  bool qr_column = false;                // not while resuming
  std::optional<std::string> qr_text;    // the link to draw; none shows the placeholder with a spinner
  std::string secret_button;             // "Kan niet scannen?" / "Verberg de code"
  std::string instructions;
  std::optional<std::string> secret;     // grouped by four
  bool confirm_enabled = false;
  // Key box.
  std::string key_button;
  bool key_enabled = false;
  FlowLine line;  // never the hint
  bool busy = false;
};
SecondFactorPlan second_factor_plan(const AccountState& state, const SecondFactorInput& input);

struct LoginInput {
  std::string password;
  std::string previous;
  std::string code;
};
struct LoginPlan {
  bool unfinished_notice = false;
  bool next_enabled = false;            // credentials
  bool previous_next_enabled = false;   // old password (also while busy)
  std::optional<std::string> hint_notice;  // second factor
  bool passkey_card = false;
  bool passkey_enabled = false;
  bool code_section = false;
  bool code_enabled = false;
  FlowLine line;
  bool busy = false;
};
LoginPlan login_plan(const AccountState& state, const LoginInput& input);

struct RecoveryInput {
  std::string code;
  std::string password;
  std::string repeated;
};
struct RecoveryPlan {
  bool next_enabled = false;          // code step
  std::string confirm_explanation;    // confirm step
  bool confirm_enabled = false;
  bool passkey_enabled = false;
  bool password_next_enabled = false;
  enum class NewCodeBlock : std::uint8_t { Retry, Choices } new_code_block = NewCodeBlock::Choices;
  bool new_code_totp = false;
  bool new_code_passkey = false;
  bool new_code_confirm_enabled = false;
  std::optional<std::string> done_notice;
  FlowLine line;
  bool busy = false;
};
RecoveryPlan recovery_plan(const AccountState& state, const RecoveryInput& input);

// The texts the pages share.
namespace text {
std::string password_rule();  // "Kies een lang wachtwoord, … Minstens 10 tekens."
inline constexpr std::string_view kPasswordRuleStart = model::texts::kPasswordAdvice;
inline constexpr std::string_view kUnfinishedStart = "Op dit systeem staat nog een aanmelding die niet af is";
inline constexpr std::string_view kUnfinishedEnd =
    ". Ga je verder met deze uitnodiging, dan blijven die gegevens apart bewaard.";
inline constexpr std::string_view kLoginUnfinished =
    "Op dit systeem staan gegevens van een eerdere aanmelding die niet af is, of die van een ander systeem is "
    "overgezet. Die blijven apart bewaard; dit systeem wordt een nieuw apparaat in je account.";
inline constexpr std::string_view kPhoneInstructions =
    "Open een app met codes op je telefoon (bijvoorbeeld Google Authenticator of de app Wachtwoorden op een "
    "iPhone) en scan de QR-code. Typ daarna de 6 cijfers die je ziet.";
inline constexpr std::string_view kResumeInstructions = model::texts::kAuthenticatorHelp;
}  // namespace text

}  // namespace kestrove::app::pages
