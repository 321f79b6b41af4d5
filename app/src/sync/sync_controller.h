// SyncController: the app's driver of syncing, over the process's one open core. The coordinator makes it once
// and hands it the core with start(); from then on it holds the app-running lock (so the extension leaves the
// pushing to the app), binds the share controller to the core, listens to the core's watch, to the extension's
// two signals ("nl.kestrove.werk": local work waits; "nl.kestrove.verzoek": a request file waits) and to the
// system's wake from sleep, drains the extension's requests and runs the sync rounds on a RoundLoop. stop() undoes
// all of it (shutdown, suspension, sign-out). After each round it publishes the status, the upload progress, the
// attention items and the notices into the AppModel; while a round's pass runs it reads the queue every
// kProgressInterval and publishes what is being sent (the status, the progress, the unsent count, the current
// item's name), so a long upload or a server that does not answer shows while it lasts.
//
// The cards' actions are CardActions (card_actions.h), over this controller; the round's blocking reads of the
// core are round_reads.h.
//
// Every step of a round after a wait first checks the round's token: a round that outlives a stop or a restart
// writes nothing more, and holds its own reference to the core, so the core stays alive under its running call
// even when the controller let go of it. A read of the core that fails in a round keeps the previous value
// (logged) and never shows as "up to date".
//
// What it needs of the rest of the app comes in as SyncParts: the share controller behind ShareSide, the wake
// source behind WakeSource, the app-running lock, the request channel and the container as functions, so the
// rules are tested with fakes. Main thread only; every core call runs on a worker of the pool. The parts outlive
// the controller and a round of it that still runs: such a round goes on to its next wait and ends there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/appshared/attention/attention.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/appshared/rounds/round_loop.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/settings/settings.h"
#include "kestrove/platform/signals/signals.h"
#include "model/app_model.h"
#include "sync/domain_controller.h"
#include "sync/notification_controller.h"
#include "sync/round_reads.h"

namespace kestrove::app::sync {

using CorePointer = std::shared_ptr<kern::synccore::SyncCoreProtocol>;

// The share controller as the sync controller uses it (the sharing window's controller and its job queue).
class ShareSide {
 public:
  virtual ~ShareSide() = default;
  struct Hooks {
    std::function<void()> request_round;       // a share job needs a round
    std::function<void()> signal_working_set;  // the file manager must look at the working set again
    std::function<void()> jobs_changed;        // the job list changed
  };
  virtual void attach(CorePointer core) = 0;
  virtual void detach() = 0;
  virtual void set_hooks(Hooks hooks) = 0;
  virtual std::vector<appshared::sharing::ShareJob> job_list() const = 0;
  virtual std::vector<appshared::sharing::SplitWatch> watches() const = 0;
  virtual void set_split_states(std::map<std::string, kern::records::CoreSplitState> states) = 0;
  // One pass of the share-job queue, when a core is attached.
  virtual void run_jobs() = 0;
  virtual void note_splits(const std::vector<appshared::attention::SplitStatus>& splits) = 0;
  // Opens the sharing window for an item of the synced folder.
  virtual void open_item(const std::string& item_id) = 0;
};

// The system's wake from sleep. The handler runs on the main loop.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // 0 when nothing can be observed (no login manager): the rounds' own schedule goes on.
  virtual std::uint64_t observe(std::function<void()> woke) = 0;
  virtual void cancel(std::uint64_t id) = 0;
};

struct SyncParts {
  model::AppModel& model;
  DomainController& domain;
  ShareSide& share;
  NotificationController& notifications;
  platform::settings::SettingsFile& settings;  // the app's own: "uitgesteldeUitnodigingen"
  platform::signals::Signals& signals;
  WakeSource& wake;
  platform::loop::MainLoop& loop;
  platform::loop::WorkerPool& pool;
  const platform::clock::Clock& clock;
  // Takes the app-running lock (a few tries); none when another process holds it.
  std::function<std::shared_ptr<appshared::container::PresenceHold>()> hold_presence;
  // Every valid waiting request of the extension, oldest first; the files are gone afterwards.
  std::function<std::vector<appshared::requests::FinderRequest>()> drain_requests;
  // The container; Storage("io") when it cannot be named.
  std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout;
  // Retries the evictions that had to wait; blocks (run on a worker); may be empty.
  std::function<void(const CorePointer&)> retry_deferred;
  // Brings the main window forward (the extension's "show status").
  std::function<void()> open_main;
};

// Forgets the changed key shown for the folder (the card closes); nothing when none is shown.
void forget_changed_key(model::AppModel& model, const std::string& folder_id);

// The card actions are CardActions (sync/card_actions.h), over this controller.
class SyncController final {
 public:
  static constexpr std::string_view kPostponedKey = "uitgesteldeUitnodigingen";
  static constexpr std::chrono::seconds kFolderInterval{600};
  static constexpr std::chrono::seconds kDomainInterval{600};
  // While a round's pass runs, the queue is read this often and what is being sent is published.
  static constexpr std::chrono::seconds kProgressInterval{1};

  // Reads the postponed invitations once, here. Nothing runs until start().
  explicit SyncController(SyncParts parts);
  ~SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // Set by the coordinator before start(): the previous run did not stop cleanly ("netjesGestopt" false).
  void set_after_crash(bool value) { after_crash_ = value; }
  // Starts syncing over `core`; a running controller is stopped first (10 s, keeping the lock).
  platform::loop::Task<void> start(CorePointer core);
  // Stops syncing; waits up to `timeout` for a running round. With `release_presence` the lock goes, and
  // "nl.kestrove.werk" is posted when changes may still be unsent, so the extension sends them itself.
  platform::loop::Task<void> stop(std::optional<std::chrono::milliseconds> timeout, bool release_presence);
  bool running() const { return core_ != nullptr; }
  CorePointer core() const { return core_; }
  // Asks for a round soon.
  void request_round();
  // Asks for a round soon that reads the folders again (after a card's action changed one).
  void request_folder_round();
  // Recomputes the model's notifications-off note.
  void notifications_changed();

  // The invitation's card goes until it is shown again (stored).
  void postpone_invite(const std::string& folder_id);
  // An acceptance of the folder's invitation starts (`can_start`): it leaves the postponed ones, whatever its
  // outcome.
  void clear_postponed(bool can_start, const std::string& folder_id);
  void dismiss(model::ExtensionNotice notice);

  // For the coordinator and the tests.
  const Snapshot& snapshot() const { return snapshot_; }
  const appshared::notices::FolderIds& postponed() const { return postponed_; }
  const std::vector<model::ExtensionNotice>& notices() const { return notices_; }
  const std::map<std::string, std::string>& unit_names() const { return unit_names_; }
  const std::optional<kern::error::CoreError>& last_error() const { return last_error_; }
  bool holds_presence() const { return presence_ != nullptr; }
  const appshared::rounds::RoundLoop& rounds() const { return *rounds_; }

 private:
  platform::loop::Task<void> do_round(appshared::rounds::RoundToken token);
  platform::loop::Task<void> refresh_folders_if_due(CorePointer core, bool force,
                                                    appshared::rounds::RoundToken token);
  void end_round(std::chrono::nanoseconds started);
  // Reads and publishes the queue's progress every kProgressInterval until destroyed (when the pass ends).
  platform::loop::Task<void> follow_progress(CorePointer core, appshared::rounds::RoundToken token);
  void server_event(bool changed);
  void drain_requests();
  // Writes the last snapshot and the controller's own fields into the model.
  void publish();
  void keep(platform::loop::Task<void> task);
  void store_postponed();

  SyncParts parts_;
  std::unique_ptr<appshared::rounds::RoundLoop> rounds_;
  appshared::notices::FolderIds postponed_;
  bool after_crash_ = false;
  CorePointer core_;
  std::shared_ptr<kern::synccore::WatchHandleProtocol> watch_;
  std::vector<appshared::requests::RequestObserver> observers_;
  std::uint64_t wake_ = 0;
  std::shared_ptr<appshared::container::PresenceHold> presence_;
  std::optional<kern::error::CoreError> last_error_;
  std::map<std::string, std::string> unit_names_;
  std::map<std::string, std::string> unit_sharers_;
  std::optional<std::chrono::nanoseconds> last_folders_;       // continuous clock
  std::optional<std::chrono::nanoseconds> last_domain_check_;  // continuous clock
  std::vector<std::string> mounts_refused_;
  std::vector<std::string> mounts_held_back_;
  std::vector<model::ExtensionNotice> notices_;
  std::set<std::string> content_lost_seen_;
  std::uint64_t work_notices_ = 0;  // "nl.kestrove.werk" heard since the start: a round pushes again after its pass
  std::optional<std::string> feed_anchor_;  // where the last round stopped reading the change feed
  Snapshot snapshot_;
  std::vector<platform::loop::Task<void>> tasks_;
  // Shared with the jobs posted to the loop from other threads: empty once the controller is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kestrove::app::sync
