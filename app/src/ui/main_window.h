// The app's main window as it stands before the account pages and the attention overview are built on it: the
// logo beside the status of the model (the panel's headline and the status card's second line), redrawn on
// every change of the model. Main thread only; the model must outlive the window.
#pragma once

#include <memory>

#include "model/app_model.h"
#include "ui/window.h"

namespace kestrove::app::ui {

std::unique_ptr<Window> make_main_window(model::AppModel& model);

}  // namespace kestrove::app::ui
