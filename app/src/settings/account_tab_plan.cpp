/*
 * Translates the models' current state into plain plan values for the account tab and the two
 * credential sheets. Each plan starts from its defaults and is filled only for the step the model
 * is in, so a field of another step keeps its default. Building a plan changes nothing in the
 * models; only close_sheet() does.
 */
#include "settings/account_tab_plan.h"

#include "model/recovery_code_presenting.h"

namespace kestrove::app::settings {
namespace {

// A minimum, not an exact length: five numerals leave the button disabled, six or more enable it.
constexpr std::size_t kCodeNumerals = 6;

}  // namespace

AccountTabPlan account_tab(const SettingsModel& model, const CredentialsModel* credentials) {
  AccountTabPlan plan;
  plan.initials_of = model.email().value_or("K");
  plan.signed_in_as = model.email().value_or("Niet ingelogd");
  plan.fingerprint = model.own_fingerprint();
  // A null credentials pointer is allowed here and only disables the two credential buttons.
  plan.credentials_enabled = model.signed_in() && !model.signing_out() && credentials != nullptr;
  plan.status = model.sign_out_status();
  // Spins only beside a status line, so a finished sign-out's outcome text stands without it.
  plan.spinner = plan.status.has_value() && model.signing_out();
  plan.sign_out_enabled = model.signed_in() && !model.signing_out();
  return plan;
}

PasswordSheetPlan password_sheet(const CredentialsModel& model, std::string_view current, std::string_view next,
                                 std::string_view code) {
  using Step = CredentialsModel::PasswordStep;
  PasswordSheetPlan plan;
  plan.step = model.password_step();
  plan.notice = model.message();
  plan.spinner = model.busy();
  if (plan.step == Step::Credentials) {
    plan.next_enabled = !model.busy() && !current.empty() && !next.empty();
  } else if (plan.step == Step::SecondFactor) {
    plan.code_row = model.has_totp();
    plan.change_enabled = !model.busy() && model::numeral_count(code) >= kCodeNumerals;
    plan.passkey = model.has_passkey();
    plan.passkey_enabled = !model.busy();
    // Tests working(), not busy(): while the passkey prompt is open the model is busy but not yet
    // working, so the user can still cancel.
    plan.cancel_enabled = !model.working();
  } else {
    plan.done_hint = model.hint();
  }
  return plan;
}

CodeSheetPlan code_sheet(const CredentialsModel& model, std::string_view code) {
  using Step = CredentialsModel::CodeStep;
  CodeSheetPlan plan;
  plan.step = model.recovery_code().code_step();
  plan.spinner = model.busy();
  if (plan.step != Step::Check) plan.notice = model.message();
  if (plan.step == Step::Starting) {
    plan.again_enabled = !model.busy();
  } else if (plan.step == Step::SecondFactor) {
    plan.code_row = model.has_totp();
    plan.confirm_enabled = !model.busy() && model::numeral_count(code) >= kCodeNumerals;
    plan.passkey = model.has_passkey();
    plan.passkey_enabled = !model.busy();
  }
  plan.close_row = plan.step == Step::Show || plan.step == Step::Check;
  if (plan.close_row) plan.close_warning = model.recovery_code().close_warning();
  return plan;
}

void close_sheet(CredentialsModel& model) {
  // A password finish must run to its end, since reset() would cancel and drop its flow.
  if (model.working()) return;
  model.reset();
  // reset() leaves the sheet value alone, so it is cleared separately.
  model.set_sheet(std::nullopt);
}

bool may_dismiss(const CredentialsModel& model) {
  return !model.working() && !model.recovery_code().close_warning().has_value();
}

}  // namespace kestrove::app::settings
