// The settings window in the states the screenshots record: each tab, and the device list of the account tab
// with this device, others, the question before signing one off, the step-up, an unfinished and a finished
// sign-off, the account tab signed in, signing out and after the sign-out's results, and the sign-out's question.
// The models are driven the way the app drives them, over a scripted core. Main thread only.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::app::ui {

// The names of the states, and the window for one of them (none for an unknown name).
std::vector<std::string> settings_gallery_states();
std::unique_ptr<QWidget> make_settings_gallery(const std::string& state);

}  // namespace kestrove::app::ui
