// What the coordinator asks of the rest of the app to start, open the core, stop and sign out, one small interface
// per part. The coordinator owns no window and draws nothing: the windows, the sync controller and the share
// controller stand behind these ports, and the program (app/tools/main.cpp) puts the real parts behind them. Tests
// put fakes there. The cards' actions do not pass here: the model reaches the controllers directly.
//
// Every method is called on the main loop; a Task resumes there. None may call back into the coordinator
// synchronously except where a method says so.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/signout/outcome.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/loop/task.h"
#include "model/app_model.h"
#include "model/status_records.h"

namespace kestrove::app::shell {

template <class T = void>
using Task = platform::loop::Task<T>;
using CorePointer = std::shared_ptr<kern::synccore::SyncCoreProtocol>;
using Date = std::chrono::system_clock::time_point;

// The sync controller: the rounds over the open core.
class SyncPort {
 public:
  virtual ~SyncPort() = default;
  // The open core; null while none is open.
  virtual CorePointer core() = 0;
  // Takes the app-running lock, starts the watch listener, the observers, the extension's requests and the round
  // loop over `core`, and publishes into the app model. Ends once the loop runs.
  virtual Task<> start(CorePointer core) = 0;
  // Stops the observers and the round loop, waits at most `timeout` for a running round (its result is then
  // dropped), lets go of the core, and with `release_presence` releases the app-running lock and posts the
  // "local work is waiting" signal when changes are still unsent. Ends when all that is done; never fails.
  virtual Task<> stop(std::chrono::seconds timeout, bool release_presence) = 0;
  // Whether the last process ended without a clean stop; read when the controller starts (it then logs
  // "na een onverwachte stop: N wijzigingen klaar" and shows N until a round finds nothing unsent).
  virtual void set_after_crash(bool after_crash) = 0;
  // The notification controller's permission or its hidden note changed: recompute the model's notice state.
  virtual void notifications_changed() = 0;
  // Stops sending one pending change, saving its content into "Bewaard" first when it has some.
  virtual Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice choice) = 0;
};

// The sharing window's controller and its share-job queue, as far as start-up and sign-out need them.
class SharePort {
 public:
  virtual ~SharePort() = default;
  // Called with every event of the share-job queue, from the queue's runs on the main loop.
  virtual void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)> on_event) = 0;
  // Opens the sharing window for the folder (the main window shows it; the coordinator brings that forward).
  virtual void open(const std::string& folder_id, const std::string& name) = 0;
  // Empties the share-job queue and its file (after a sign-out).
  virtual void clear_jobs() = 0;
};

// The main window with the account pages and the recovery-code reminder.
class WindowsPort {
 public:
  virtual ~WindowsPort() = default;
  // Shows the main window (opening it when closed) and brings the app forward.
  virtual void open_main() = 0;
  // The reminder to check the recovery code: read again as of `now`, whether it is due, and closing it.
  virtual void refresh_reminder(Date now) = 0;
  virtual bool reminder_due() = 0;
  virtual void close_reminder() = 0;
  // A new account signed up at `at`: the reminder counts from then and is not due now.
  virtual void signed_up(Date at) = 0;
};

// The account flows (AccountController) as the coordinator drives them.
class AccountPort {
 public:
  enum class Mode : std::uint8_t { Welcome, SignUp, Login, Recovery };
  virtual ~AccountPort() = default;
  virtual Mode mode() = 0;
  virtual void show_login(std::optional<std::string> email) = 0;
  virtual void set_hint(std::optional<std::string> hint) = 0;
  // Starts or continues the sign-up by invitation with this link.
  virtual void receive_link(const std::string& link) = 0;
  // Why stopping now would lose something (a sign-up, a recovery or an unchecked code); none when nothing.
  virtual std::optional<std::string> quit_warning() = 0;
  virtual void set_on_signed_in(std::function<Task<>()> on_signed_in) = 0;
  virtual void set_on_signed_up(std::function<void()> on_signed_up) = 0;
};

// The settings window's credential sheets (CredentialsModel) and devices pane (DevicesModel).
class CredentialsPort {
 public:
  virtual ~CredentialsPort() = default;
  // A password or recovery-code change runs.
  virtual bool working() = 0;
  virtual void set_hint(std::optional<std::string> hint) = 0;
  // The devices pane's open core: `core` answers it afresh for each action.
  virtual void set_devices_core(std::function<CorePointer()> core) = 0;
  // Forgets the devices pane's list and step (the account it showed is gone); reads the list afresh.
  virtual void clear_devices() = 0;
  virtual void refresh_devices() = 0;
};

// The app's side of signing out (SignOutController).
class SignOutPort {
 public:
  virtual ~SignOutPort() = default;
  virtual void set_reopen(std::function<Task<>()> reopen) = 0;
  virtual void set_on_progress(std::function<void(const std::string&)> on_progress) = 0;
  // One sign-out; none when one runs already or no core is open.
  virtual Task<std::optional<appshared::signout::SignOutOutcome>> sign_out() = 0;
  // Removes from `folder` what the service holds after all; `folder` when anything is left.
  virtual Task<std::optional<std::filesystem::path>> tidy(std::filesystem::path folder, CorePointer core,
                                                          std::filesystem::path temp) = 0;
};

// The synced folder's domain (DomainController).
class DomainPort {
 public:
  virtual ~DomainPort() = default;
  virtual Task<model::DomainState> ensure_once() = 0;
  // Whether the domain is registered; an error when that cannot be read.
  virtual Task<std::expected<bool, std::string>> exists() = 0;
  // Removes the domain keeping the downloaded files; their folder, or an error text.
  virtual Task<std::expected<std::optional<std::filesystem::path>, std::string>> remove_preserving_downloaded() = 0;
  // Opens the synced folder; false when it is not there yet.
  virtual Task<bool> open_root() = 0;
  virtual Task<bool> reveal(std::string item_id) = 0;
  virtual void switch_on() = 0;
};

// The desktop: the question boxes, the save dialog, the browser and the file manager, ending the app.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // A modal question with two buttons, the app brought forward first; true for the second button.
  virtual bool ask(const std::string& message, const std::string& detail, const std::string& first,
                   const std::string& second) = 0;
  // The modal save dialog; the chosen place, none when the user chose nothing.
  virtual std::optional<std::filesystem::path> choose_save_place(const std::string& message,
                                                                  const std::string& proposed_name) = 0;
  // Opens an address in the browser. `secret` marks one that carries a secret: it goes through the desktop
  // portal's open-URI call when one answers, and only otherwise through the default opener; no log line and no
  // warning of the toolkit holds it. `failed` runs on the main thread when nothing could open the address.
  virtual void open_url(std::string_view url, bool secret, std::function<void()> failed) = 0;
  // Selects the items in a file-manager window.
  virtual void show_in_file_manager(const std::vector<std::filesystem::path>& paths) = 0;
  // Ends the app through its orderly stop (the program then calls the coordinator's shutdown).
  virtual void terminate() = 0;
};

// The notification controller (NotificationController), as far as the coordinator wires it.
class NotificationsPort {
 public:
  virtual ~NotificationsPort() = default;
  virtual void set_up() = 0;
  virtual void set_callbacks(std::function<void()> open_folder,
                             std::function<void(const std::string&, const std::string&)> open_share,
                             std::function<void()> on_change) = 0;
  virtual void note_share_job(const appshared::sharing::ShareJobEvent& event) = 0;
  virtual void note_launch(const std::string& version) = 0;
  virtual void ask_permission_if_needed() = 0;
  virtual void turn_on() = 0;
  virtual void hide_off_note() = 0;
};

}  // namespace kestrove::app::shell
