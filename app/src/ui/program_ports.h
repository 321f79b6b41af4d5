// The coordinator's ports over the app's real parts, as the program joins them: the sync controller, the share
// controller, the main window with the recovery-code reminder, the settings window's credential sheets and
// devices pane, and the sign-out. Most calls pass straight through; where a port and its part differ (the stop's
// timeout, a split watch named by its unit, the split phase, the changed-key entry the model holds) the
// translation is a free function here, tested on its own. Main thread only, like the parts.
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
#include "sync/sync_controller.h"

namespace kestrove::app::ui {

// The model's phase of a share job's split.
model::ShareSplitPhase split_phase_of(const appshared::sharing::ShareSplitPhase& phase);
// The first watch of the unit; none when the unit is not watched.
std::optional<appshared::sharing::SplitWatch> watch_of_unit(const std::vector<appshared::sharing::SplitWatch>& watches,
                                                            const std::string& unit_id);
// The devices pane's view of the core: it holds the core only while a call runs (NotLoggedIn once it is gone).
std::shared_ptr<settings::DevicesCore> weak_devices_core(const shell::CorePointer& core);
// Forgets the changed key shown for the folder (the card closes); nothing when none is shown.
void forget_changed_key(model::AppModel& model, const std::string& folder_id);

class SyncPortOver final : public shell::SyncPort {
 public:
  // Both outlive the port.
  SyncPortOver(sync::SyncController& controller, model::AppModel& model) : controller_(controller), model_(model) {}
  shell::CorePointer core() override { return controller_.core(); }
  shell::Task<> start(shell::CorePointer core) override { return controller_.start(std::move(core)); }
  shell::Task<> stop(std::chrono::seconds timeout, bool release_presence) override {
    return controller_.stop(std::chrono::milliseconds(timeout), release_presence);
  }
  void set_after_crash(bool after_crash) override { controller_.set_after_crash(after_crash); }
  void notifications_changed() override { controller_.notifications_changed(); }
  void request_round() override { controller_.request_round(); }
  shell::Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice choice) override {
    return controller_.stop_sending(std::move(choice));
  }
  void accept_invite(const model::PendingInvite& invite) override { controller_.accept_invite(invite); }
  void postpone_invite(const std::string& folder_id) override { controller_.postpone_invite(folder_id); }
  void dismiss_notice(model::ExtensionNotice notice) override { controller_.dismiss(std::move(notice)); }
  void release_unit(const std::string& folder_id) override { controller_.release_unit(folder_id); }
  void retry_mount(const std::string& folder_id) override { controller_.retry_mount(folder_id); }
  void restore_share(const std::string& mount_item_id) override { controller_.restore_share(mount_item_id); }
  void reload(const std::string& folder_id) override { controller_.reload(folder_id); }
  void show_changed_key(const std::string& folder_id) override { controller_.show_changed_key(folder_id); }
  void trust_changed_key(const std::string& folder_id, const std::string& fingerprint) override {
    controller_.trust_changed_key(folder_id, fingerprint);
  }
  void forget_changed_key(const std::string& folder_id) override { ui::forget_changed_key(model_, folder_id); }
  void repair_unit(const std::string& folder_id) override { controller_.repair_unit(folder_id); }
  void restore_from_trash(const model::TrashedEntry& entry) override { controller_.restore_from_trash(entry); }

 private:
  sync::SyncController& controller_;
  model::AppModel& model_;
};

class SharePortOver final : public shell::SharePort {
 public:
  explicit SharePortOver(sharing::ShareController& controller) : controller_(controller) {}
  void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)> on_event) override {
    controller_.actions().on_job_event = std::move(on_event);
  }
  void open(const std::string& folder_id, const std::string& name) override { controller_.open_folder(folder_id, name); }
  void open_item(const std::string& item_id) override { controller_.open_item(item_id); }
  void clear_jobs() override { controller_.queue().clear(); }
  void confirm_key(const std::string& job_id, const std::string& email, const std::string& fingerprint) override {
    controller_.confirm_key(job_id, email, fingerprint);
  }
  void retry_split(const model::SplitWatch& watch) override { controller_.retry_split(watch); }
  void dismiss_split(const std::string& unit_id) override;
  void retry_job(const std::string& job_id, const std::optional<std::string>& email) override;
  void dismiss_job(const std::string& job_id, const std::optional<std::string>& email) override;
  std::optional<model::ShareSplitPhase> split_phase(const std::string& job_id) override;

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
