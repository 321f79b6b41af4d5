// What the tray icon shows of the model: whether it carries the attention dot, and the text a screen reader reads
// for it. Pure functions; the toolkit's side draws them (ui/tray_icon.h).
#pragma once

#include <string>

#include "model/app_model.h"

namespace kestrove::app::shell {

// True for a blocked, failing or full account; otherwise (syncing, up to date, offline) exactly when something
// urgent waits for the user.
bool menu_bar_attention(const model::AppModel& model);
// The panel's headline once signed in; "Kestrove" while signed out or signing in.
std::string menu_bar_label(const model::AppModel& model);

}  // namespace kestrove::app::shell
