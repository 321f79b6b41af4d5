/*
 * Turns the account controller's state, and what the user has typed, into plain values that a view
 * can draw. Nothing here changes the state or keeps anything between calls, so a plan holds for
 * one moment and has to be computed again after a keystroke or a state change. For the rail, the
 * titles from rail_steps and the index from rail_current meet in rail_rows. page_for picks the
 * page from the mode and that mode's own step, and the plan functions fill in its contents, taking
 * their message line from flow_line. empties_after then compares the pages before and after an
 * operation.
 */
#include "pages/account_pages.h"

#include "kestrove/appshared/credentials/confirmation_code.h"
#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/links/links.h"
#include "model/recovery_code_presenting.h"
#include "model/texts.h"

namespace kestrove::app::pages {

using account::LoginStep;
using account::RecoveryPart;
using account::RecoveryStep;
using account::SignUpStep;

// The position of a title is its contract with rail_current, which returns plain indexes into this
// list. Inserting or moving a title here means changing the numbers there too.
std::vector<std::string> rail_steps(Mode mode) {
  switch (mode) {
    case Mode::Welcome:
    case Mode::SignUp:
      return {"Uitnodiging", model::texts::kSecondStep, model::texts::kRecoveryCode, model::texts::kDone};
    case Mode::Login:
      return {"Inloggen", model::texts::kSecondStep, model::texts::kDone};
    case Mode::Recovery:
      return {model::texts::kRecoveryCode,    "Bevestigen",       model::texts::kNewPassword, model::texts::kSecondStep,
              model::texts::kNewRecoveryCode, model::texts::kDone};
  }
  return {};
}

int rail_current(const AccountState& state) {
  switch (state.mode) {
    case Mode::Welcome:
      return -1;
    case Mode::SignUp:
      // Uses the enumerator's numeric value as the index, so the order in which SignUpStep is
      // declared has to follow the sign-up titles of rail_steps. The other modes map step by step
      // because several steps can share one title.
      return static_cast<int>(state.sign_up_step);
    case Mode::Login:
      switch (state.login_step) {
        case LoginStep::Credentials:
        // Typing an old password still belongs to the "Inloggen" title, so the mark does not move
        // between these two steps.
        case LoginStep::OldPassword:
          return 0;
        case LoginStep::SecondFactor:
          return 1;
        case LoginStep::Done:
          // The finished step is the last index, so its row looks Current and the rows before it
          // look Done.
          return 2;
      }
      return -1;
    case Mode::Recovery:
      switch (state.recovery_step) {
        case RecoveryStep::Code:
          return 0;
        case RecoveryStep::SecondFactor:
          return 1;
        case RecoveryStep::NewPassword:
          return 2;
        case RecoveryStep::Enroll:
          return 3;
        // Getting a new code and showing it are two steps under one title, which is why seven
        // recovery steps fit six titles.
        case RecoveryStep::NewCode:
        case RecoveryStep::ShowCode:
          return 4;
        case RecoveryStep::Done:
          return 5;
      }
      return -1;
  }
  return -1;
}

std::vector<RailRow> rail_rows(const std::vector<std::string>& steps, int current) {
  std::vector<RailRow> rows;
  if (current < 0) return rows;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int index = static_cast<int>(i);
    // With three steps and current 1, row "1" is Done with a filled bar, row "2" is Current with
    // an unfilled bar, and row "3" is Ahead with no bar. The number is the index plus one.
    const auto look = index < current ? StepLook::Done : index == current ? StepLook::Current : StepLook::Ahead;
    rows.push_back({steps[i], std::to_string(i + 1), look, i + 1 < steps.size(), index < current});
  }
  return rows;
}

Page page_for(const AccountState& state) {
  // Sign-up and recovery both show a recovery code and then have it checked, so they share these
  // two pages, and recovery_part tells which half is on screen.
  const auto code_page = [&] {
    return state.recovery_part == RecoveryPart::Check ? Page::RecoveryCheck : Page::RecoveryShow;
  };
  // No switch here has a default label, which lets a compiler warn when a new enumerator has no
  // page. A value outside the enumerators leaves its inner switch and ends at Welcome.
  switch (state.mode) {
    case Mode::Welcome:
      return Page::Welcome;
    case Mode::SignUp:
      switch (state.sign_up_step) {
        case SignUpStep::Invitation:
          return Page::Invitation;
        case SignUpStep::SecondFactor:
          return Page::SecondFactor;
        case SignUpStep::Recovery:
          return code_page();
        case SignUpStep::Done:
          return Page::SignUpDone;
      }
      break;
    case Mode::Login:
      switch (state.login_step) {
        case LoginStep::Credentials:
          return Page::LoginCredentials;
        case LoginStep::OldPassword:
          return Page::LoginOldPassword;
        case LoginStep::SecondFactor:
          return Page::LoginSecondFactor;
        case LoginStep::Done:
          return Page::LoginDone;
      }
      break;
    case Mode::Recovery:
      switch (state.recovery_step) {
        case RecoveryStep::Code:
          return Page::RecoveryCode;
        case RecoveryStep::SecondFactor:
          return Page::RecoveryConfirm;
        case RecoveryStep::NewPassword:
          return Page::RecoveryPassword;
        case RecoveryStep::Enroll:
          return Page::RecoveryEnroll;
        case RecoveryStep::NewCode:
          return Page::NewRecoveryCode;
        case RecoveryStep::ShowCode:
          return code_page();
        case RecoveryStep::Done:
          return Page::RecoveryDone;
      }
      break;
  }
  return Page::Welcome;
}

std::string_view page_name(Page page) {
  switch (page) {
    case Page::Welcome: return "welcome";
    case Page::Invitation: return "invitation";
    case Page::SecondFactor: return "second-factor";
    case Page::RecoveryShow: return "recovery-show";
    case Page::RecoveryCheck: return "recovery-check";
    case Page::SignUpDone: return "sign-up-done";
    case Page::LoginCredentials: return "login-credentials";
    case Page::LoginOldPassword: return "login-old-password";
    case Page::LoginSecondFactor: return "login-second-factor";
    case Page::LoginDone: return "login-done";
    case Page::RecoveryCode: return "recovery-code";
    case Page::RecoveryConfirm: return "recovery-confirm";
    case Page::RecoveryPassword: return "recovery-password";
    case Page::RecoveryEnroll: return "recovery-enroll";
    case Page::NewRecoveryCode: return "new-recovery-code";
    case Page::RecoveryDone: return "recovery-done";
  }
  return "";
}

FlowLine flow_line(const AccountState& state, bool show_hint) {
  if (state.message) return {LineKind::Message, *state.message};
  if (show_hint && state.hint) return {LineKind::Hint, *state.hint};
  return {};
}

bool code_complete(std::string_view typed) { return model::numeral_count(typed) >= 6; }

bool confirmation_fits(std::string_view typed) {
  const auto cleaned = appshared::credentials::clean_confirmation_code(typed);
  // Leaving here for Neither means the choice below has just two kinds to tell apart, so whatever
  // is not OneTime is measured against the mail code's length.
  if (cleaned.kind == appshared::credentials::ConfirmationKind::Neither) return false;
  // Every character left is a numeral: the count of numerals is the cleaned length itself.
  const auto wanted = cleaned.kind == appshared::credentials::ConfirmationKind::OneTime
                          ? appshared::credentials::kOneTimeCodeLength
                          : appshared::credentials::kMailCodeLength;
  return model::numeral_count(cleaned.code.text()) == wanted;
}

bool empties_after(TypedField field, Page before, Page after) {
  switch (field) {
    // Kept for correction while the page stays; emptied once the step moved on.
    case TypedField::InvitationFields:
    case TypedField::LoginPassword:
    case TypedField::RecoveryCode:
    case TypedField::RecoveryPasswords:
      // A login password that is refused stays in its field while LoginCredentials remains; once
      // the page becomes LoginSecondFactor it is emptied.
      return after != before;
    // Emptied after every attempt, so that a fresh code is typed.
    case TypedField::LoginPrevious:
    case TypedField::LoginCode:
    case TypedField::SecondFactorCode:
    case TypedField::RecoveryConfirmCode:
    case TypedField::NewCodeCode:
      return true;
  }
  // A value outside the enumerators empties the field rather than keeping what was typed.
  return true;
}

std::string text::password_rule() {
  // The number comes from the shared constant, so the sentence follows when the minimum length
  // changes.
  return std::string(kPasswordRuleStart) + std::to_string(appshared::credentials::kMinimumPasswordCharacters) +
         " tekens.";
}

InvitationPlan invitation_plan(const AccountState& state, const InvitationInput& input) {
  InvitationPlan plan;
  plan.explanation = text::password_rule();
  plan.link_mask = state.link_mask;
  if (state.invitation_email) plan.for_email = "Voor " + *state.invitation_email;
  if (state.unfinished_email) {
    std::string notice(text::kUnfinishedStart);
    // An unfinished sign-up can be known without its address: no value gives no notice, an empty
    // value gives the notice without brackets, and an address is added as " (address)".
    if (!state.unfinished_email->empty()) notice += " (" + *state.unfinished_email + ")";
    notice += text::kUnfinishedEnd;
    plan.unfinished_notice = std::move(notice);
  }
  plan.offer_login = state.offer_login;
  plan.line = flow_line(state, true);
  plan.busy = state.busy;
  // Depends on the password and the busy flag alone; a differing repetition does not disable the
  // button.
  plan.next_enabled = !state.busy && !input.password.empty();
  return plan;
}

SecondFactorPlan second_factor_plan(const AccountState& state, const SecondFactorInput& input) {
  SecondFactorPlan plan;
  const bool resuming = state.resuming;
  plan.title = resuming ? "Nog één keer" : model::texts::kOneMoreStep;
  plan.subtitle = resuming ? "Laat zien dat jij het bent, met dezelfde app of sleutel als net."
                           : "Kies hoe je voortaan laat zien dat jij het bent.";
  // The hint goes into its own notice, so flow_line is called below with false to keep it from
  // appearing twice.
  plan.hint_notice = state.hint;
  plan.choice = state.choice == account::Choice::Key ? 1 : 0;
  plan.key_box = state.choice == account::Choice::Key;
  plan.qr_column = !resuming;
  if (!resuming) plan.qr_text = state.totp_uri;
  plan.secret_button = input.show_secret ? "Verberg de code" : "Kan niet scannen?";
  plan.instructions = std::string(resuming ? text::kResumeInstructions : text::kPhoneInstructions);
  // The secret needs three things at once: the user asked for it, this is a first enrolment, and
  // the link has arrived. Until then it stays empty, even though the button text already follows
  // show_secret.
  if (input.show_secret && !resuming && state.totp_uri) plan.secret = appshared::links::totp_secret(*state.totp_uri);
  plan.confirm_enabled = !state.busy && code_complete(input.code);
  plan.key_button = resuming ? model::texts::kShowItsYou : "YubiKey of passkey toevoegen";
  // A first enrolment can always add a key, but resuming has to prove an existing one, so it also
  // needs a registered passkey.
  plan.key_enabled = !state.busy && (!resuming || state.resume_has_passkey);
  plan.line = flow_line(state, false);
  plan.busy = state.busy;
  return plan;
}

// One plan serves all login steps: each field is filled whatever the step, and the page draws the
// ones it needs.
LoginPlan login_plan(const AccountState& state, const LoginInput& input) {
  LoginPlan plan;
  plan.unfinished_notice = state.login_unfinished_email.has_value();
  plan.next_enabled = !state.busy && !input.password.empty() && !state.login_email.empty();
  plan.previous_next_enabled = !input.previous.empty();
  plan.hint_notice = state.hint;
  plan.passkey_card = state.login_has_passkey;
  plan.passkey_enabled = !state.busy;
  plan.code_section = state.login_has_totp;
  plan.code_enabled = !state.busy && code_complete(input.code);
  // The second-factor page shows the hint as its notice, the other pages in the line.
  plan.line = flow_line(state, state.login_step != LoginStep::SecondFactor);
  plan.busy = state.busy;
  return plan;
}

// input.code is judged by a different rule per step: not empty for the recovery code,
// confirmation_fits for the confirmation, code_complete for a new code. Seven numerals, for
// example, pass the last rule but not the confirmation.
RecoveryPlan recovery_plan(const AccountState& state, const RecoveryInput& input) {
  RecoveryPlan plan;
  plan.next_enabled = !state.busy && !input.code.empty() && !state.recovery_email.empty();
  plan.confirm_explanation = "Klopt je herstelcode, dan stuurt Kestrove een code van 8 cijfers naar " +
                             (state.recovery_email.empty() ? std::string("je adres") : state.recovery_email) +
                             ". Typ die hier. Een code uit je telefoonapp (6 cijfers) mag ook.";
  plan.confirm_enabled = !state.busy && confirmation_fits(input.code);
  plan.passkey_enabled = !state.busy;
  plan.password_next_enabled = !state.busy && !input.password.empty();
  plan.new_code_block =
      state.new_code.needs_retry ? RecoveryPlan::NewCodeBlock::Retry : RecoveryPlan::NewCodeBlock::Choices;
  // A retry hides both ways of confirming, whatever the account has, so the Retry block never
  // appears together with a code field or passkey button.
  plan.new_code_totp = !state.new_code.needs_retry && state.new_code.has_totp;
  plan.new_code_passkey = !state.new_code.needs_retry && state.new_code.has_passkey;
  plan.new_code_confirm_enabled = !state.busy && code_complete(input.code);
  plan.done_notice = state.hint;
  plan.line = flow_line(state, true);
  plan.busy = state.busy;
  return plan;
}

}  // namespace kestrove::app::pages
