// The settings window: 880 × 560 points, a sidebar of four tabs and the chosen tab's content, drawn from the
// settings model's plans (settings/settings_plan.h). The general, space and about tabs and the device list of
// the account tab are here; every button calls one operation of a model. The window rebuilds its content after
// a change of any model it shows, on the event loop, so a click whose action changes a model never deletes the
// button it came from while it runs. Main thread only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/credentials_model.h"
#include "settings/devices_model.h"
#include "settings/login_item.h"
#include "settings/settings_model.h"
#include "settings/update_controller.h"

class QVBoxLayout;

namespace kestrove::app::ui {

class SettingsWindow : public QWidget {
 public:
  // Every model outlives the window; `updates` and `credentials` may be null (no update button; no credential
  // sheets, and the account tab's credential buttons stay disabled).
  SettingsWindow(settings::SettingsModel& settings, settings::LoginItem& login_item, settings::DevicesModel& devices,
                 settings::UpdateController* updates, settings::CredentialsModel* credentials,
                 QWidget* parent = nullptr);
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;
  ~SettingsWindow() override;

  // Rebuilds now (the screenshots and tests draw without waiting for the event loop).
  void rebuild_now();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void schedule_rebuild();
  QWidget* build_sidebar();
  QWidget* build_content();
  QWidget* general_tab();
  QWidget* account_tab();
  QWidget* space_tab();
  QWidget* about_tab();

  settings::SettingsModel& settings_;
  settings::LoginItem& login_item_;
  settings::DevicesModel& devices_;
  settings::UpdateController* updates_;
  settings::CredentialsModel* credentials_;
  std::vector<std::function<void()>> unsubscribe_;
  QWidget* sidebar_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* divider_ = nullptr;
  bool scheduled_ = false;
  bool login_switch_ = false;
  std::string devices_shown_;  // the value the general tab's switch is bound to
};

// The devices pane: the account's devices, the question before one is signed off, the step-up and the notices.
QWidget* make_devices_view(settings::DevicesModel& devices, QWidget* parent);

}  // namespace kestrove::app::ui
