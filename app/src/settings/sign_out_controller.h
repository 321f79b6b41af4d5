// The app's side of signing out: the sixteen steps the shared sign-out flow asks of the app, over the sync
// controller, the synced folder's domain, the core and the keychain. The controller runs one sign-out at a
// time and only while a core is open; it passes short Dutch progress texts to its owner as the steps run and
// logs the outcome in one line ("uitloggen: …").
//
// What it needs of the rest of the app comes in through small interfaces (the sync controller's start and
// stop, the domain's registration, removal and pending items, the question and the save dialog, the place of
// the container's folders, the core's free logout), so every rule here is tested with fakes.
//
// Main thread only; core calls and file work run on workers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/signout/sign_out_flow.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"
#include "model/status_records.h"

namespace kestrove::app::settings {

using CorePointer = std::shared_ptr<kern::synccore::SyncCoreProtocol>;

// The sync controller as the sign-out uses it.
class SignOutSync {
 public:
  virtual ~SignOutSync() = default;
  virtual CorePointer core() = 0;
  virtual platform::loop::Task<void> stop(std::chrono::seconds timeout, bool release_presence) = 0;
  virtual platform::loop::Task<void> start(CorePointer core) = 0;
};

// The synced folder's domain as the sign-out uses it.
class SignOutDomain {
 public:
  virtual ~SignOutDomain() = default;
  // Whether the domain is registered; none when that cannot be read.
  virtual platform::loop::Task<std::optional<bool>> registered() = 0;
  virtual platform::loop::Task<model::DomainState> ensure_once() = 0;
  // Waits up to `limit` for the folder to settle: whether it did; none when the extension gave no answer (it
  // is not running, or it ended during the wait).
  virtual platform::loop::Task<std::optional<bool>> wait_for_stabilization(std::chrono::seconds limit) = 0;
  // The ids of the items still pending, page by page, within `limit`; none without a usable answer.
  virtual platform::loop::Task<std::optional<std::vector<std::string>>> pending_items(std::chrono::seconds limit) = 0;
  // Removes the domain, keeping changed data; the folder the kept data went to.
  virtual platform::loop::Task<appshared::signout::StepResult<std::optional<std::filesystem::path>>>
  remove_keeping_changes() = 0;
};

// The two dialogs of the sign-out.
class SignOutDialogs {
 public:
  virtual ~SignOutDialogs() = default;
  // The question about open work; any answer but the second button is "send first".
  virtual platform::loop::Task<appshared::signout::SignOutChoice> ask(const appshared::signout::OpenWork& work) = 0;
  // Where to put the saved copies; none when the user chose nothing.
  virtual platform::loop::Task<std::optional<std::filesystem::path>> place_for_copies(
      const std::filesystem::path& folder) = 0;
};

// The container's folders the sign-out uses.
struct SignOutPlaces {
  std::filesystem::path group;  // the container's root: the sign-out mark
  std::filesystem::path home;   // the core's home
  std::filesystem::path db;     // the core's state database
  std::filesystem::path temp;   // "tmp": the copies' and comparisons' temporary files
  std::filesystem::path saved;  // "Bewaard": the saved copies
};

struct SignOutParts {
  SignOutSync& sync;
  SignOutDomain& domain;
  SignOutDialogs& dialogs;
  appshared::account::Keychain& keychain;
  platform::loop::MainLoop& loop;
  platform::loop::WorkerPool& pool;
  const platform::clock::Clock& clock;
  // The container's folders; fails with the storage error "io" when the container cannot be found.
  std::function<appshared::signout::StepResult<SignOutPlaces>()> places;
  // The core's free logout (home, database, key, forget the device, discard unsent changes).
  std::function<kern::Result<void>(const std::filesystem::path&, const std::filesystem::path&, const core::SecretBuffer&,
                                   bool)>
      logout;
  // A probe of the server through the open core (its device list); the core's refusal, or none.
  std::function<std::optional<kern::error::CoreError>(kern::synccore::SyncCoreProtocol&)> probe;
};

// How long the sign-out's steps wait. "Even kijken of alles verstuurd is.": the stop of syncing (a running round
// may take that long to end) and the settling of the folder together.
namespace sign_out_limits {
inline constexpr std::chrono::seconds kCheckLimit{30};
inline constexpr std::chrono::seconds kSettleLimit{30};
inline constexpr std::chrono::seconds kPendingLimit{10};
inline constexpr int kDomainAttempts = 10;
inline constexpr std::chrono::seconds kDomainPause{3};
// An extension that gives no answer during the check (it crashed, and the supervisor is starting it again) is
// asked again this often, within the check's time: a restart takes a few seconds.
inline constexpr std::chrono::milliseconds kAskAgain{500};
}  // namespace sign_out_limits

// The outcome's short log text.
std::string outcome_kind(const appshared::signout::SignOutOutcome& outcome);
// Removes from the preserved folder what the service holds after all; the folder when anything is left.
// Blocks (the core and the files): run it on a worker.
std::optional<std::filesystem::path> tidy_preserved_folder(const std::filesystem::path& folder,
                                                           kern::synccore::SyncCoreProtocol& core,
                                                           const std::filesystem::path& temp);
// The hash of the sent version of the file at these path components below the root; none for a folder,
// a trashed, damaged or pending item, and a file never sent.
std::optional<std::string> sent_hash(kern::synccore::SyncCoreProtocol& core,
                                     const std::vector<std::string>& components);

class SignOutController : public appshared::signout::SignOutEnvironment,
                          public std::enable_shared_from_this<SignOutController> {
 public:
  explicit SignOutController(SignOutParts parts) : parts_(std::move(parts)) {}

  // Set by the owner: opens the core again after it was let go; receives each progress text.
  std::function<platform::loop::Task<void>()> reopen;
  std::function<void(const std::string&)> on_progress;

  // One sign-out; none when one runs already or no core is open. Requires: held by a shared_ptr.
  platform::loop::Task<std::optional<appshared::signout::SignOutOutcome>> sign_out();
  bool running() const { return running_; }

  // The steps of the flow.
  platform::loop::Task<void> stop_sync() override;
  platform::loop::Task<void> resume() override;
  platform::loop::Task<bool> wait_for_stabilization() override;
  platform::loop::Task<std::optional<std::uint64_t>> unsent_count() override;
  platform::loop::Task<std::optional<std::vector<appshared::signout::CorePendingOp>>> pending_ops() override;
  platform::loop::Task<std::optional<std::vector<std::string>>> system_pending_items() override;
  platform::loop::Task<std::optional<kern::error::CoreError>> check_connection() override;
  platform::loop::Task<appshared::signout::SignOutChoice> ask(appshared::signout::OpenWork work) override;
  platform::loop::Task<appshared::signout::StepResult<appshared::signout::SavedCopies>> save_copies(
      std::vector<appshared::signout::CorePendingOp> ops) override;
  platform::loop::Task<appshared::signout::StepResult<std::optional<std::filesystem::path>>> remove_domain() override;
  platform::loop::Task<std::optional<std::filesystem::path>> tidy_preserved(std::filesystem::path folder) override;
  appshared::signout::StepResult<void> set_signing_out(bool on) override;
  void release_core() override;
  platform::loop::Task<appshared::signout::StepResult<void>> logout(bool discard_pending) override;
  appshared::signout::StepResult<void> clear_keychain() override;
  platform::loop::Task<void> pause(double seconds) override;

 private:
  void progress(const std::string& text) {
    if (on_progress) on_progress(text);
  }

  SignOutParts parts_;
  CorePointer core_;
  std::chrono::nanoseconds check_started_{0};  // continuous clock
  bool running_ = false;
};

}  // namespace kestrove::app::settings
