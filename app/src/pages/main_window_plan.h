// The main window's choice of content and its overview's header, without a toolkit (ui/main_window.h draws
// them). The window shows, in this order of precedence: the account flow while the app is not signed in or a
// flow is under way, the sharing window while it is active, the recovery-code reminder while it is due, else
// the overview of the attention items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_controller.h"
#include "model/app_model.h"

namespace kestrove::app::pages {

enum class MainContent : std::uint8_t { AccountFlow, Share, Reminder, Overview };

MainContent main_content(model::AppModel::Phase phase, account::Mode mode, bool share_active, bool reminder_due);

struct OverviewHeader {
  std::string subline;      // the panel's headline when ready, else "Nog niet aangemeld"
  bool folder_button;       // "Open Kestrove-map", only when ready
};
OverviewHeader overview_header(model::AppModel::Phase phase, std::string panel_headline);

}  // namespace kestrove::app::pages
