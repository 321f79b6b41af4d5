// What stands behind the coordinator's ports while the parts built beside the shell are not joined to the program
// yet: the sync controller (here: the opened core is kept and released, no rounds run), the sharing window, the
// main window's recovery-code reminder and the sign-out. Each does the least a
// user would expect (show the main window) and logs what it could not do; none logs a link or a secret.
// Main thread only.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "kestrove/platform/log/log.h"
#include "settings/login_item.h"
#include "shell/ports.h"

namespace kestrove::app::shell::standins {

inline const platform::log::Log& log() {
  static const platform::log::Log log("app");
  return log;
}

class CoreOnlySync final : public SyncPort {
 public:
  explicit CoreOnlySync(platform::loop::MainLoop&) {}
  CorePointer core() override { return core_; }
  Task<> start(CorePointer core) override {
    core_ = std::move(core);
    log().info("motor open; synchroniseren is nog niet aangesloten");
    return nothing();
  }
  Task<> stop(std::chrono::seconds, bool) override {
    core_ = nullptr;
    return nothing();
  }
  void set_after_crash(bool after_crash) override {
    if (after_crash) log().info("na een onverwachte stop gestart");
  }
  void notifications_changed() override {}
  void request_round() override {}
  Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice) override { return refused(); }
  void accept_invite(const model::PendingInvite&) override {}
  void postpone_invite(const std::string&) override {}
  void dismiss_notice(model::ExtensionNotice) override {}
  void release_unit(const std::string&) override {}
  void retry_mount(const std::string&) override {}
  void restore_share(const std::string&) override {}
  void reload(const std::string&) override {}
  void show_changed_key(const std::string&) override {}
  void trust_changed_key(const std::string&, const std::string&) override {}
  void forget_changed_key(const std::string&) override {}
  void repair_unit(const std::string&) override {}
  void restore_from_trash(const model::TrashedEntry&) override {}

 private:
  static Task<> nothing() { co_return; }
  static Task<appshared::signout::StopOutcome> refused() {
    co_return appshared::signout::StopOutcome{
        appshared::signout::StopOutcome::Failed{kern::error::CoreError::of(kern::error::CoreError::Kind::Offline)}};
  }
  CorePointer core_;
};

class NoShareWindow final : public SharePort {
 public:
  void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)>) override {}
  void open(const std::string&, const std::string&) override { log().info("delen: het deelvenster ontbreekt nog"); }
  void open_item(const std::string&) override { log().info("delen: het deelvenster ontbreekt nog"); }
  void clear_jobs() override {}
  void confirm_key(const std::string&, const std::string&, const std::string&) override {}
  void retry_split(const model::SplitWatch&) override {}
  void dismiss_split(const std::string&) override {}
  void retry_job(const std::string&, const std::optional<std::string>&) override {}
  void dismiss_job(const std::string&, const std::optional<std::string>&) override {}
  std::optional<model::ShareSplitPhase> split_phase(const std::string&) override { return std::nullopt; }
};

class MainWindowOnly final : public WindowsPort {
 public:
  explicit MainWindowOnly(std::function<void()> open_main) : open_main_(std::move(open_main)) {}
  void open_main() override {
    if (open_main_) open_main_();
  }
  void refresh_reminder(Date) override {}
  bool reminder_due() override { return false; }
  void close_reminder() override {}
  void signed_up(Date) override {}

 private:
  std::function<void()> open_main_;
};

class NoSignOut final : public SignOutPort {
 public:
  void set_reopen(std::function<Task<>()>) override {}
  void set_on_progress(std::function<void(const std::string&)>) override {}
  Task<std::optional<appshared::signout::SignOutOutcome>> sign_out() override { return none(); }
  Task<std::optional<std::filesystem::path>> tidy(std::filesystem::path folder, CorePointer,
                                                  std::filesystem::path) override {
    return kept(std::move(folder));
  }

 private:
  static Task<std::optional<appshared::signout::SignOutOutcome>> none() { co_return std::nullopt; }
  static Task<std::optional<std::filesystem::path>> kept(std::filesystem::path folder) { co_return folder; }
};

class NoStartAtLogin final : public settings::StartAtLogin {
 public:
  bool enabled() const override { return false; }
  platform::files::FileResult<void> switch_on() override { return std::unexpected(platform::files::FileError{ENOTSUP, "geen autostartmap"}); }
  platform::files::FileResult<void> switch_off() override { return {}; }
};

}  // namespace kestrove::app::shell::standins
