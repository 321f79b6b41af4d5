/*
 * Three functions read the current state into fresh plan values and keep nothing, so a plan is a
 * snapshot that must be built again after a change. The other two act on the model and its
 * helpers, and end by asking the model's actions, when there are any, for a refresh.
 */
#include "settings/settings_plan.h"

namespace kestrove::app::settings {

GeneralTabPlan general_tab(const SettingsModel& model, const LoginItem& login_item) {
  return {.open_folder_enabled = model.signed_in(), .start_at_login = login_item.enabled()};
}

AlwaysLocalCardPlan always_local_card(const SettingsModel& model) {
  AlwaysLocalCardPlan plan;
  if (model.always_local().empty()) {
    // "En meer." belongs under names: with none it is not shown, whatever the flag says.
    plan.nothing = "Niets: alles staat alleen online, tot je het opent.";
    return plan;
  }
  plan.names = model.always_local();
  plan.and_more = model.always_local_more();
  return plan;
}

AboutTabPlan about_tab(const UpdateController* updates) {
  AboutTabPlan plan{.version = SettingsModel::version()};
  // Without a controller the plan keeps its defaults: no button, nothing enabled and no notice.
  if (updates != nullptr) {
    plan.update_button = true;
    plan.update_enabled = updates->can_check();
    plan.notice = updates->notice();
  }
  return plan;
}

void window_shown(SettingsModel& model, LoginItem& login_item) {
  login_item.refresh();
  if (auto actions = model.actions()) actions->refresh_settings();
}

void choose_tab(SettingsModel& model, SettingsModel::Tab tab, const std::function<void()>& refresh_devices) {
  if (model.tab() == tab) return;
  model.set_tab(tab);
  // An empty refresh_devices is allowed; calling an empty std::function would throw.
  if (tab == SettingsModel::Tab::Account && refresh_devices) refresh_devices();
  if (auto actions = model.actions()) actions->refresh_settings();
}

}  // namespace kestrove::app::settings
