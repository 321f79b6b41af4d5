// The settings window's rules, without pixels: what each tab shows and enables, and what happens when the
// window is shown or a tab is chosen. The Qt window (ui/settings_window.h) draws these plans.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/login_item.h"
#include "settings/settings_model.h"
#include "settings/update_controller.h"

namespace kestrove::app::settings {

struct GeneralTabPlan {
  bool open_folder_enabled = false;  // "Open Kestrove-map" needs a signed-in account
  bool start_at_login = false;       // the switch "Kestrove starten bij inloggen"
  friend bool operator==(const GeneralTabPlan&, const GeneralTabPlan&) = default;
};
GeneralTabPlan general_tab(const SettingsModel& model, const LoginItem& login_item);

struct AlwaysLocalCardPlan {
  std::optional<std::string> nothing;  // the line shown instead of names
  std::vector<std::string> names;
  bool and_more = false;  // "En meer." under the names
  friend bool operator==(const AlwaysLocalCardPlan&, const AlwaysLocalCardPlan&) = default;
};
AlwaysLocalCardPlan always_local_card(const SettingsModel& model);

struct AboutTabPlan {
  std::string version;
  bool update_button = false;  // shown only with an update controller
  bool update_enabled = false;
  std::optional<std::string> notice;
  friend bool operator==(const AboutTabPlan&, const AboutTabPlan&) = default;
};
AboutTabPlan about_tab(const UpdateController* updates);

// Each time the window is shown: the login switch reads the desktop again, then the app refreshes.
void window_shown(SettingsModel& model, LoginItem& login_item);
// The sidebar chose `tab`. Nothing happens when it is the tab already shown; otherwise the tab changes, the
// device list is reloaded first when the account tab is chosen, and then the app refreshes.
void choose_tab(SettingsModel& model, SettingsModel::Tab tab, const std::function<void()>& refresh_devices);

}  // namespace kestrove::app::settings
