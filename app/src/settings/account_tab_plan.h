// The account tab and the two credential sheets, without pixels: what each shows and enables. The Qt layer
// (ui/account_tab.h) draws them; every button calls one model operation.
#pragma once

#include <optional>
#include <string>

#include "model/texts.h"
#include "settings/credentials_model.h"
#include "settings/settings_model.h"

namespace kestrove::app::settings {

struct AccountTabPlan {
  std::string initials_of;  // the address, or "K"
  std::string signed_in_as;  // the address, or "Niet ingelogd"
  std::optional<std::string> fingerprint;
  bool credentials_enabled = false;  // "Wachtwoord wijzigen" and "Nieuwe herstelcode"
  std::optional<std::string> status;  // the sign-out's progress or outcome line
  bool spinner = false;
  bool sign_out_enabled = false;
  friend bool operator==(const AccountTabPlan&, const AccountTabPlan&) = default;
};
AccountTabPlan account_tab(const SettingsModel& model, const CredentialsModel* credentials);

struct PasswordSheetPlan {
  CredentialsModel::PasswordStep step = CredentialsModel::PasswordStep::Credentials;
  bool next_enabled = false;      // "Verder": the current and the new password typed, nothing running
  bool code_row = false;          // the code field and "Wijzigen"
  bool change_enabled = false;    // "Wijzigen": six numerals typed, nothing running
  bool passkey = false;           // "YubiKey of passkey"
  bool passkey_enabled = false;
  bool cancel_enabled = true;     // "Annuleren" of the second-factor step
  bool spinner = false;
  std::optional<std::string> notice;
  std::optional<std::string> done_hint;
  friend bool operator==(const PasswordSheetPlan&, const PasswordSheetPlan&) = default;
};
// `current`, `next` and `code` are what the user typed so far.
PasswordSheetPlan password_sheet(const CredentialsModel& model, std::string_view current, std::string_view next,
                                 std::string_view code);

struct CodeSheetPlan {
  CredentialsModel::CodeStep step = CredentialsModel::CodeStep::Starting;
  bool again_enabled = false;   // "Opnieuw" of the start
  bool code_row = false;
  bool confirm_enabled = false;  // "Bevestigen"
  bool passkey = false;
  bool passkey_enabled = false;
  bool spinner = false;
  std::optional<std::string> notice;  // not in the check step, whose view shows the message itself
  bool close_row = false;             // "Sluiten" while the code is shown or checked
  std::optional<std::string> close_warning;
  friend bool operator==(const CodeSheetPlan&, const CodeSheetPlan&) = default;
};
CodeSheetPlan code_sheet(const CredentialsModel& model, std::string_view code);

// The sheets' own close buttons: nothing while a password change is being finished; otherwise the model is
// reset and the sheet closes.
void close_sheet(CredentialsModel& model);
// Whether the user may dismiss the sheet otherwise (Escape): not while working, not while a new code that was
// not checked is held. A dismissal only closes the sheet; the next opening resets the model.
bool may_dismiss(const CredentialsModel& model);

inline constexpr std::string_view kPasswordExplanation = model::texts::kPasswordAdvice;

}  // namespace kestrove::app::settings
