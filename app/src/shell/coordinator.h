// AppCoordinator: the one object of the app that wires every model and controller together and decides when the
// core is opened. The program creates it once and calls launch() when the main loop runs; it hands quit requests,
// SIGTERM and invitation links to it (shutdown, open_invitation). It is the panel's and the main window's
// AppActions (the cards' sync and share actions go to the controllers themselves, see app/tools/main.cpp), the settings window's SettingsActions and the password change's environment (suspend, resume).
//
// Start-up (launch): the notification controller and its callbacks, the share-job events, the version notice, the
// actions, the devices pane's core, the account's sign-in and sign-up callbacks, the sign-out's reopen and progress,
// the update rule, the other copies, the login item, the clean-stop mark "netjesGestopt", then open_core in a task.
//
// open_core: finishes a sign-out left half-way (the keychain cleared, else the app stays signed out with a hint);
// opens the core; on success registers the domain (up to 10 tries 3 s apart while an older extension runs),
// starts the sync controller and settles; NotLoggedIn and WrongKek show the account flow (the login form when
// this device's own profile is there) and settle; any other failure is logged by its case name and tried again
// 10 s later, without limit, until the stop begins. An invitation link that arrives before the first decision
// waits (the last one kept) and is opened once, after it.
//
// shutdown: stops the sync controller (10 s for a running round), stores "netjesGestopt" true, then runs every
// waiting completion once, in the order of the calls. Suspend gives a running round 120 s.
//
// Main thread only: every method runs on the main loop, and the tasks it starts resume there. Held by a
// shared_ptr: the callbacks it installs hold it weakly.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/password_change_flow.h"
#include "kestrove/appshared/links/links.h"
#include "kestrove/core/secret.h"
#include "kestrove/kern/kern.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/settings/settings.h"
#include "model/app_actions.h"
#include "model/app_model.h"
#include "settings/login_item.h"
#include "settings/other_copies.h"
#include "settings/settings_model.h"
#include "settings/update_controller.h"
#include "shell/ports.h"

namespace kestrove::app::shell {

inline constexpr std::string_view kCleanStopKey = "netjesGestopt";
inline constexpr std::chrono::seconds kStopTimeout{10};
inline constexpr std::chrono::seconds kSuspendTimeout{120};
inline constexpr std::chrono::seconds kOpenRetry{10};
inline constexpr std::chrono::seconds kDomainPause{3};
inline constexpr int kDomainTries = 10;

namespace coordinator_text {
inline constexpr std::string_view kSignOutUnfinished =
    "Het uitloggen is nog niet helemaal af. Ontgrendel je systeem; Kestrove maakt het af bij de volgende start.";
inline constexpr std::string_view kInvitationUnused =
    "Op dit systeem ben je al aangemeld; de uitnodiging is niet gebruikt.";
inline constexpr std::string_view kFolderNotThere = "Je Kestrove-map is er nog niet. Probeer het zo nog eens.";
inline constexpr std::string_view kQuitSignUp = "Je aanmelding is nog niet klaar";
inline constexpr std::string_view kKeepRunning = "Laat Kestrove draaien";
inline constexpr std::string_view kQuitAnyway = "Toch stoppen";
inline constexpr std::string_view kUnsentDetail =
    "Ze staan veilig op dit systeem en worden verstuurd zodra Kestrove weer draait.";
// "Er wacht nog 1 wijziging", "Er wachten nog 3 wijzigingen".
std::string unsent_message(std::uint64_t count);
}  // namespace coordinator_text

// The web hand-over's answer: the address to open (it carries a one-time secret), or the core's refusal; none
// without a container or a key.
using HandOver = std::optional<std::expected<core::SecretBuffer, kern::error::CoreError>>;

// The container and the keychain as the coordinator reaches them: each call blocks, or (open_core) runs off the
// main loop.
struct ContainerAccess {
  // The container of this user.
  std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout;
  // Clears the keychain's session items (for a sign-out left half-way); false when that failed. Blocks.
  std::function<bool()> clear_keychain;
  // Opens the core of the container (label "app", its "tmp", no display name) off the main loop.
  std::function<Task<kern::Result<CorePointer>>(appshared::container::PathLayout)> open_core;
  // Whether the profile in `home` was made on this device (the keychain's device mark). Blocks.
  std::function<bool(const std::filesystem::path& home)> profile_is_this_device;
  // Stores the profile's writer id as the device mark when it differs. Blocks.
  std::function<void(const std::filesystem::path& home)> backfill_device_mark;
  // Hands the session in `home` over to the web application at `web_access`. Blocks.
  std::function<HandOver(const std::filesystem::path& home, const std::string& web_access)> hand_over;
};

struct CoordinatorParts {
  platform::loop::MainLoop& loop;
  platform::loop::WorkerPool& pool;
  const platform::clock::Clock& clock;
  model::AppModel& model;
  settings::SettingsModel& settings;
  settings::LoginItem& login_item;
  settings::UpdateController& updates;
  // The app's own settings file ("netjesGestopt").
  platform::settings::SettingsFile& defaults;
  SyncPort& sync;
  SharePort& share;
  WindowsPort& windows;
  AccountPort& account;
  CredentialsPort& credentials;
  SignOutPort& sign_out;
  DomainPort& domain;
  DesktopPort& desktop;
  NotificationsPort& notifications;
  const settings::other_copies::CopySource& copies;
  // This program, as the search for other copies sees it.
  std::filesystem::path own_program;
  // The short version of this build; none when unknown.
  std::optional<std::string> version;
  appshared::links::InvitationLinks links;
  // The service's public website and the web application (whose host alone the hand-over may open).
  std::string website;
  std::string web_access;
  ContainerAccess container;
};

// Whether the hand-over's answer may be opened: https (http on a loopback host only) on the host and port of
// `web_access`, no user part. Anything else is not opened.
bool may_open_web_address(std::string_view address, std::string_view web_access);

// Where the coordinator is between start-up and the stop.
struct CoordinatorState {
  bool opening = false;        // an opening of the core runs
  bool shutting_down = false;  // the stop began
  bool core_decided = false;   // the first opening was decided: the core is open or the account flow shows
  std::optional<std::string> pending_invitation;  // an invitation link that waits for that decision
  // Where the downloaded files went when a password change took the domain away; put back at resume.
  std::optional<std::filesystem::path> paused_preserved;
};

class AppCoordinator final : public model::AppActions,
                             public settings::SettingsActions,
                             public appshared::flows::PasswordChangeEnvironment,
                             public std::enable_shared_from_this<AppCoordinator> {
 public:
  explicit AppCoordinator(CoordinatorParts parts);
  AppCoordinator(const AppCoordinator&) = delete;
  AppCoordinator& operator=(const AppCoordinator&) = delete;

  // Once, on the main loop. Requires: held by a shared_ptr.
  void launch();
  // Opens the core unless an opening runs or the stop began.
  Task<> open_core();
  void open_invitation(const std::string& url);
  // Runs `completion` on the main loop once the stop is complete; a second call only adds its completion.
  void shutdown(std::function<void()> completion);

  // AppActions.
  void turn_on_notifications() override;
  void hide_notifications_off_note() override;
  void open_kestrove_folder() override;
  void open_web_access() override;
  void open_website() override;
  void reveal_other_copies() override;
  void quit() override;
  void switch_on_file_manager_link() override;
  void reveal(const std::string& item_id) override;
  void stop_sending(const model::StopChoice& choice) override;
  void bring_main_window_forward() override;

  // SettingsActions.
  void refresh_settings() override;
  void sign_out() override;

  // PasswordChangeEnvironment.
  Task<appshared::flows::FlowResult<void>> suspend() override;
  Task<> resume() override;

  // For the program and for tests.
  const CoordinatorState& state() const { return state_; }

 private:
  Task<> launch_task(std::shared_ptr<AppCoordinator> self);
  Task<> retry_task(std::shared_ptr<AppCoordinator> self);
  Task<> shutdown_task(std::shared_ptr<AppCoordinator> self);
  Task<> sign_out_task(std::shared_ptr<AppCoordinator> self);
  Task<> stop_sending_task(std::shared_ptr<AppCoordinator> self, model::StopChoice choice);
  Task<> open_folder_task(std::shared_ptr<AppCoordinator> self);
  Task<> reveal_task(std::shared_ptr<AppCoordinator> self, std::string item_id);
  Task<> web_access_task(std::shared_ptr<AppCoordinator> self);
  Task<> fingerprint_task(std::shared_ptr<AppCoordinator> self, CorePointer core);
  Task<> always_local_task(std::shared_ptr<AppCoordinator> self, CorePointer core);
  static Task<> signed_in_task_of(std::weak_ptr<AppCoordinator> weak);
  static Task<> reopen_task_of(std::weak_ptr<AppCoordinator> weak);
  void after_open();
  void settle_core();
  void check_other_copies();
  void show_account_flow();
  void saved_copy(const model::StopChoice& choice, const std::filesystem::path& copy);
  std::optional<std::filesystem::path> home() const;
  std::optional<std::string> profile_email() const;

  CoordinatorParts parts_;
  bool launched_ = false;
  std::vector<std::function<void()>> shutdown_waiters_;
  CoordinatorState state_;
};

}  // namespace kestrove::app::shell
