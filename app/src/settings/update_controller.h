// Keeping the app up to date through an updater, and never letting an update restart the app while an
// account flow, a sign-out or a credential change runs: the installation then waits, asking again every 60 s.
// The controller offers the settings window a check on demand and keeps the release note of the version
// about to be installed ("bijwerkVersie", "bijwerkRegel" in the app's settings file) for the notice of the
// next start.
//
// On Linux the system's packages update the app and the app never downloads or runs code, so no updater
// stands behind it in the app: without one `can_check` stays false and the settings button stays disabled.
// The interface is kept so the rules are tested and an updater can be given where one exists.
//
// Main thread only (see model::Observable); timers on the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/settings/settings.h"
#include "model/observable.h"

namespace kestrove::app::settings {

inline constexpr std::string_view kUpdateVersionKey = "bijwerkVersie";
inline constexpr std::string_view kUpdateLineKey = "bijwerkRegel";
inline constexpr std::chrono::seconds kInstallRetry{60};
inline constexpr std::string_view kUpdateWaitsNotice = "Bijwerken kan zodra je aanmelding of het uitloggen klaar is.";

// An update the updater found.
struct UpdateItem {
  std::optional<std::string> version;  // its display version
  std::optional<std::string> notes;    // its release notes
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts the updater; a refusal is a text for the log.
  [[nodiscard]] virtual std::optional<std::string> start() = 0;
  // Calls `changed` with whether a check is possible now, at once and on every change, on the main loop.
  virtual void observe_can_check(std::function<void(bool)> changed) = 0;
  // A check the user asked for; the updater shows what it finds itself.
  virtual void check() = 0;
};

class UpdateController : public model::Observable {
 public:
  // Both outlive the controller.
  UpdateController(platform::loop::MainLoop& loop, platform::settings::SettingsFile& settings)
      : loop_(loop), settings_(settings) {}
  ~UpdateController();

  // Published.
  bool can_check() const { return read(can_check_); }
  const std::optional<std::string>& notice() const { return read(notice_); }

  // Whether an update may restart the app now; the coordinator sets it at launch. Initially always true.
  void set_may_restart_now(std::function<bool()> may_restart) { may_restart_now_ = std::move(may_restart); }

  // Once per process; without an updater nothing starts and `can_check` stays false.
  void start(Updater* updater);
  // The settings button.
  void check_now();

  // What the updater tells the controller.
  void found(const UpdateItem& item);
  void none_found();
  void will_install(const UpdateItem& item);
  // An update is ready: `install` installs it and restarts the app; the controller runs it when allowed.
  void ready_to_install(const UpdateItem& item, std::function<void()> install);
  void aborted(const std::string& error);

 private:
  void install_when_possible();
  void remember_release_note(const UpdateItem& item);

  platform::loop::MainLoop& loop_;
  platform::settings::SettingsFile& settings_;
  Updater* updater_ = nullptr;
  std::function<bool()> may_restart_now_ = [] { return true; };
  std::function<void()> pending_install_;
  std::optional<platform::loop::TimerId> retry_timer_;
  // Lets a timer that fires after the controller is gone do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool can_check_ = false;
  std::optional<std::string> notice_;
};

}  // namespace kestrove::app::settings
