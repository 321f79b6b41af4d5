// The coordinator's ports over the app's real parts, as the program joins them: the sync controller's rounds, the
// share controller's job events, the main window with the recovery-code reminder, the settings window's credential
// sheets and devices pane, and the sign-out. The cards' actions do not pass here: the model reaches the two
// controllers directly. Main thread only, like the parts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/recovery_output.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "model/app_model.h"
#include "pages/recovery_reminder.h"
#include "settings/credentials_model.h"
#include "settings/devices_model.h"
#include "settings/sign_out_controller.h"
#include "sharing/share_controller.h"
#include "shell/ports.h"
#include "sync/card_actions.h"
#include "sync/sync_controller.h"

namespace kestrove::app::ui {

// The devices pane's view of the core: it holds the core only while a call runs (NotLoggedIn once it is gone).
std::shared_ptr<settings::DevicesCore> weak_devices_core(const shell::CorePointer& core);

class SyncPortOver final : public shell::SyncPort {
 public:
  // The controller and the card actions outlive the port.
  SyncPortOver(sync::SyncController& controller, sync::CardActions& cards) : controller_(controller), cards_(cards) {}
  shell::CorePointer core() override { return controller_.core(); }
  shell::Task<> start(shell::CorePointer core) override { return controller_.start(std::move(core)); }
  shell::Task<> stop(std::chrono::seconds timeout, bool release_presence) override {
    return controller_.stop(std::chrono::milliseconds(timeout), release_presence);
  }
  void set_after_crash(bool after_crash) override { controller_.set_after_crash(after_crash); }
  void notifications_changed() override { controller_.notifications_changed(); }
  shell::Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice choice) override {
    return cards_.stop_sending(std::move(choice));
  }

 private:
  sync::SyncController& controller_;
  sync::CardActions& cards_;
};

class SharePortOver final : public shell::SharePort {
 public:
  explicit SharePortOver(sharing::ShareController& controller) : controller_(controller) {}
  void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)> on_event) override {
    controller_.actions().on_job_event = std::move(on_event);
  }
  void open(const std::string& folder_id, const std::string& name) override { controller_.open_folder(folder_id, name); }
  void clear_jobs() override { controller_.jobs().queue().clear(); }

 private:
  sharing::ShareController& controller_;
};

class WindowsPortOver final : public shell::WindowsPort {
 public:
  // `open_main` shows the main window and brings it forward; the reminder outlives the port.
  WindowsPortOver(pages::RecoveryReminderController& reminder, std::function<void()> open_main)
      : reminder_(reminder), open_main_(std::move(open_main)) {}
  void open_main() override {
    if (open_main_) open_main_();
  }
  void refresh_reminder(shell::Date now) override { reminder_.refresh(now); }
  bool reminder_due() override { return reminder_.due(); }
  void close_reminder() override { reminder_.close(); }
  void signed_up(shell::Date at) override { reminder_.signed_up(at); }

 private:
  pages::RecoveryReminderController& reminder_;
  std::function<void()> open_main_;
};

class CredentialsPortOver final : public shell::CredentialsPort {
 public:
  CredentialsPortOver(settings::CredentialsModel& credentials, settings::DevicesModel& devices)
      : credentials_(credentials), devices_(devices) {}
  bool working() override { return credentials_.working(); }
  void set_hint(std::optional<std::string> hint) override { credentials_.set_hint(std::move(hint)); }
  void set_devices_core(std::function<shell::CorePointer()> core) override;
  void clear_devices() override { devices_.clear(); }
  void refresh_devices() override { devices_.refresh(); }

 private:
  settings::CredentialsModel& credentials_;
  settings::DevicesModel& devices_;
};

class SignOutPortOver final : public shell::SignOutPort {
 public:
  SignOutPortOver(std::shared_ptr<settings::SignOutController> controller, platform::loop::WorkerPool& pool,
                  platform::loop::MainLoop& loop)
      : controller_(std::move(controller)), pool_(pool), loop_(loop) {}
  void set_reopen(std::function<shell::Task<>()> reopen) override { controller_->reopen = std::move(reopen); }
  void set_on_progress(std::function<void(const std::string&)> on_progress) override {
    controller_->on_progress = std::move(on_progress);
  }
  shell::Task<std::optional<appshared::signout::SignOutOutcome>> sign_out() override { return controller_->sign_out(); }
  shell::Task<std::optional<std::filesystem::path>> tidy(std::filesystem::path folder, shell::CorePointer core,
                                                         std::filesystem::path temp) override;

 private:
  std::shared_ptr<settings::SignOutController> controller_;
  platform::loop::WorkerPool& pool_;
  platform::loop::MainLoop& loop_;
};

// The credential sheets' clipboard and printer: the recovery code's shared output.
class RecoveryOutlet final : public settings::RecoveryCodeOutlet {
 public:
  explicit RecoveryOutlet(std::shared_ptr<account::RecoveryCodeOutput> output) : output_(std::move(output)) {}
  bool copy(const std::vector<core::SecretBuffer>& groups, std::function<void()> cleared) override {
    return output_->copy(groups, std::move(cleared));
  }
  void print(const std::vector<core::SecretBuffer>& groups) override { output_->print(groups); }

 private:
  std::shared_ptr<account::RecoveryCodeOutput> output_;
};

}  // namespace kestrove::app::ui
