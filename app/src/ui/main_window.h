// The app's main window as it stands before the account pages are built on it: the logo beside the status of the
// model (the panel's headline and the status card's second line), and the attention overview below, redrawn on
// every change of the model. When no tray answers, a menu button at the top opens the panel from here. Main
// thread only; the model (and the panel's host, when given) must outlive the window.
#pragma once

#include <memory>
#include <string>

#include "model/app_model.h"
#include "ui/window.h"

namespace kestrove::app::ui {

class PanelHost;

// `zone`: the time zone of the shown times (empty: the system's).
std::unique_ptr<Window> make_main_window(model::AppModel& model, PanelHost* panel = nullptr, std::string zone = {});

// The name of the menu button that opens the panel when no tray answers.
inline constexpr const char* kPanelButtonName = "panel-button";

}  // namespace kestrove::app::ui
