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
// The card actions (accept an invitation, release or repair a folder, restore from the trash, …) run one at a
// time: AppModel::working holds the key of the card whose action runs. A core call that hangs frees the slot
// after 120 s (logged); its result, when it comes, still writes its feedback line. Errors reach the user as one
// Dutch line in AppModel::feedback (the shared user texts), never as the error's own description.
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

// The model's SyncActions are this controller's own card actions and round request.
class SyncController final : public model::SyncActions {
 public:
  // What one round read of the core. Failed reads of the pending operations and of the unsent count keep the
  // previous round's values and say so.
  struct Snapshot {
    std::vector<appshared::status::UnitSnapshot> units;
    std::vector<kern::records::CorePendingOp> ops;
    std::vector<std::string> stalling;
    bool scan_flag = false;
    std::vector<appshared::attention::UnmountedShare> unmounted;
    std::uint64_t unsent = 0;
    std::optional<std::string> current_name;
    std::vector<std::string> recent_names;
    std::vector<model::FailedSend> failed_sends;
    std::vector<model::FailedSend> lost_sends;
    std::vector<model::TrashedEntry> trashed;
    std::vector<appshared::attention::SplitStatus> splits;
    appshared::notices::FolderIds invites_in_tree;
    std::vector<std::string> arrived;
    // Another's shared folders in this account's tree, as this round found them; `shares_read` once a round did.
    // A folder the extension's engine mounted is not in the app's pass: it arrives when it first shows up here.
    std::set<std::string> shares_in_tree;
    bool shares_read = false;
    std::map<std::string, kern::records::CoreSplitState> job_splits;
    bool ops_unread = false;     // this read of the pending operations failed
    bool unsent_unread = false;  // this read of the unsent count failed
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct ReadInputs {
    std::map<std::string, std::string> names;    // folder id to unit name
    std::map<std::string, std::string> sharers;  // folder id to sharer
    std::vector<std::string> changed;            // item ids the pass changed
    std::vector<std::string> mounted;            // units the pass mounted
    std::vector<appshared::sharing::SplitWatch> watches;
    std::vector<std::string> job_units;          // units of share jobs whose split runs
    std::set<std::string> hidden_trash;          // removed from ".Prullenbak" for good ("prullenbak-weg.json")
  };

  static constexpr std::string_view kPostponedKey = "uitgesteldeUitnodigingen";
  static constexpr std::chrono::seconds kFolderInterval{600};
  static constexpr std::chrono::seconds kDomainInterval{600};
  static constexpr int kDomainAttempts = 10;
  static constexpr std::chrono::seconds kDomainPause{3};
  static constexpr std::chrono::seconds kWorkingLimit{120};
  static constexpr std::size_t kTrashShown = 20;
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
  void request_round() override;
  // Recomputes the model's notifications-off note.
  void notifications_changed();

  // The card actions; each does nothing without a core or while another action runs.
  void accept_invite(const model::PendingInvite& invite) override;
  void postpone_invite(const std::string& folder_id) override;
  void release_unit(const std::string& folder_id) override;
  void retry_mount(const std::string& folder_id) override;
  void restore_share(const std::string& mount_item_id) override;
  void dismiss(model::ExtensionNotice notice);
  void dismiss_notice(model::ExtensionNotice notice) override { dismiss(std::move(notice)); }
  void reload(const std::string& folder_id) override;
  void show_changed_key(const std::string& folder_id) override;
  void trust_changed_key(const std::string& folder_id, const std::string& fingerprint) override;
  // The card of the changed key closes; no core needed.
  void forget_changed_key(const std::string& folder_id) override { sync::forget_changed_key(parts_.model, folder_id); }
  void repair_unit(const std::string& folder_id) override;
  void restore_from_trash(const model::TrashedEntry& entry) override;
  // Takes one change out of the queue; Failed(Busy 0) at once without a core or while an action runs.
  platform::loop::Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice choice);

  // The round's read of the core: blocking, no controller state; a failed call leaves its part out (the
  // pending operations and the unsent count: the previous snapshot's, logged).
  static Snapshot read(kern::synccore::SyncCoreProtocol& core, const ReadInputs& inputs, const Snapshot& previous);
  // Writes the last snapshot and the controller's own fields into the model.
  void publish();
  // What the core shows while a pass runs: the pending operations, the unsent count, the current item's name
  // and the units' states (a unit the pass found the server gone for is paused offline already). None when the
  // operations cannot be read; no units when one of them cannot be read. Blocking.
  struct Progress {
    std::vector<kern::records::CorePendingOp> ops;
    std::optional<std::uint64_t> unsent;
    std::optional<std::string> current_name;
    std::optional<std::vector<appshared::status::UnitSnapshot>> units;
  };
  static std::optional<Progress> read_progress(kern::synccore::SyncCoreProtocol& core,
                                               const std::vector<appshared::status::UnitSnapshot>& units);

  // For the coordinator and the tests.
  const Snapshot& snapshot() const { return snapshot_; }
  const appshared::notices::FolderIds& postponed() const { return postponed_; }
  const std::vector<model::ExtensionNotice>& notices() const { return notices_; }
  const std::map<std::string, std::string>& unit_names() const { return unit_names_; }
  const std::optional<kern::error::CoreError>& last_error() const { return last_error_; }
  bool holds_presence() const { return presence_ != nullptr; }
  const appshared::rounds::RoundLoop& rounds() const { return *rounds_; }
  // The error's case name, for logs.
  static std::string kind(const kern::error::CoreError& error);
  // The items the core's change feed names as updated after `anchor`, appended to `changed` (each once), and
  // the feed's anchor to ask from next time. Without an anchor (the first round) only the anchor is taken:
  // what changed before the app started is not recent. Blocking.
  static std::optional<std::string> follow_feed(kern::synccore::SyncCoreProtocol& core,
                                                const std::optional<std::string>& anchor,
                                                std::vector<std::string>& changed);
  static constexpr std::uint32_t kFeedBatch = 500;
  static constexpr int kFeedBatches = 4;

 private:
  using Work = std::function<kern::Result<void>(kern::synccore::SyncCoreProtocol&)>;
  using Failure = std::function<std::optional<std::string>(const kern::error::CoreError&)>;

  platform::loop::Task<void> do_round(appshared::rounds::RoundToken token);
  platform::loop::Task<void> refresh_folders_if_due(CorePointer core, bool force,
                                                    appshared::rounds::RoundToken token);
  void end_round(std::chrono::nanoseconds started);
  // Reads and publishes the queue's progress every kProgressInterval until destroyed (when the pass ends).
  platform::loop::Task<void> follow_progress(CorePointer core, appshared::rounds::RoundToken token);
  void server_event(bool changed);
  void drain_requests();
  void after_action();
  bool perform(std::string key, std::string success, Failure failure, std::function<void(bool)> finished, Work work);
  platform::loop::Task<void> run_action(std::uint64_t serial, std::string success, Failure failure,
                                        std::function<void(bool)> finished, Work work);
  platform::loop::Task<void> run_show_changed_key(std::uint64_t serial, std::string folder_id);
  std::uint64_t take_slot(std::string key);
  bool release_slot(std::uint64_t serial);
  void keep(platform::loop::Task<void> task);
  void store_postponed();
  std::optional<appshared::signout::CopyDirs> copy_dirs() const;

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
  std::optional<std::string> feed_anchor_;  // where the last round stopped reading the change feed
  Snapshot snapshot_;
  std::uint64_t slot_serial_ = 0;  // the action that holds `working`, 0 when none
  std::uint64_t next_serial_ = 0;
  platform::loop::TimerId slot_timer_ = 0;
  std::vector<platform::loop::Task<void>> tasks_;
  // Shared with the jobs posted to the loop from other threads: empty once the controller is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kestrove::app::sync
