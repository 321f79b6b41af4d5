// The app's main window (MainWindow, object name "hoofd", title "Kestrove"): it shows exactly one of four
// contents, chosen again after every change of what it observes (pages/main_window_plan.h): the account flow
// while the app is not signed in or a flow is under way, the sharing window while it is active, the recovery-code
// reminder while it is due, else the overview (header, attention items, the note about thrown-away files). Each
// content is 960 × 680; the window fits its content and whatever is put above it in content(), and the overview's
// attention items scroll between header and note when there are more than fit.
//
// The sharing window is plugged in through two callbacks of the setup: `share_active` (is the sharing window
// active now) and `share_view` (makes its view, owned by the main window's content from then on). Without them
// the share branch is never chosen; a `share_view` that gives nothing shows an empty page. Whoever owns the share
// controller calls MainWindow::refresh() after its active flag changed (the window observes the app model, the
// account controller and the reminder itself).
//
// close_main_windows() closes every open main window (the close request of the sharing controller after a share
// is submitted); with none open it does nothing.
//
// make_main_window is the earlier status window (the model's status beside the logo, the overview below, and the
// panel's menu button when no tray answers), kept for the program until the coordinator builds MainWindow.
//
// Main thread only; everything the setup refers to must outlive the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/account_controller.h"
#include "model/app_model.h"
#include "pages/main_window_plan.h"
#include "pages/recovery_reminder.h"
#include "ui/window.h"

namespace kestrove::app::ui {

class PanelHost;

// `zone`: the time zone of the shown times (empty: the system's).
std::unique_ptr<Window> make_main_window(model::AppModel& model, PanelHost* panel = nullptr, std::string zone = {});

class MainWindow : public Window {
 public:
  struct Setup {
    model::AppModel& model;
    account::AccountController& account;
    pages::RecoveryReminderController& reminder;
    std::function<bool()> share_active;               // empty: the sharing window is never active
    std::function<QWidget*(QWidget* parent)> share_view;  // the sharing window's view; empty or null: nothing
    std::function<appshared::reminders::Date()> now;  // for the reminder's "Nu niet"; empty: the system's clock
    std::string zone;                                 // the time zone of the overview's times (empty: the system's)
  };

  explicit MainWindow(Setup setup, QWidget* parent = nullptr);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() override;

  // Chooses the content again (also after a change of the sharing window's active flag).
  void refresh();
  // What is shown now.
  pages::MainContent content_shown() const { return shown_; }
  QWidget* content_widget() const { return content_; }

 private:
  void choose();
  // Runs the coordinator's "open the synced folder", when there is a coordinator.
  void open_folder() const;

  Setup setup_;
  pages::MainContent shown_ = pages::MainContent::Overview;
  QWidget* content_ = nullptr;
  bool built_ = false;
  bool scheduled_ = false;
  std::uint64_t model_token_ = 0;
  std::uint64_t account_token_ = 0;
  std::uint64_t reminder_token_ = 0;
};

inline constexpr const char* kMainWindowName = "hoofd";
void close_main_windows();

// The name of the menu button that opens the panel when no tray answers.
inline constexpr const char* kPanelButtonName = "panel-button";
// The overview's scrolling area of attention items and its note at the bottom.
inline constexpr const char* kOverviewScrollName = "overzicht-lijst";
inline constexpr const char* kOverviewNoteName = "overzicht-noot";

}  // namespace kestrove::app::ui
