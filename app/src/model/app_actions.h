// What the panel and the cards ask of the objects that carry out the user's actions, one interface per object:
// AppActions the coordinator's, SyncActions the sync controller's, ShareActions the share controller's. The model
// holds each weakly (the program ties all three to the coordinator's life): once it is gone a button does nothing.
// Each call returns at once; work that takes time runs in the object's own tasks and reports through the model
// (working, feedback). Main thread only.
#pragma once

#include <optional>
#include <string>

#include "model/status_records.h"

namespace kestrove::app::model {

struct TrashedEntry;

class AppActions {
 public:
  virtual ~AppActions() = default;

  // Notifications.
  // Asks the desktop for permission to notify when it was never asked; otherwise opens its notification settings.
  virtual void turn_on_notifications() = 0;
  // Records the identifiers not yet notified as the state in which the notifications-off note was hidden, then
  // recomputes the model's notifications_off, which is false for that state.
  virtual void hide_notifications_off_note() = 0;

  // The coordinator.
  virtual void open_kestrove_folder() = 0;
  virtual void open_web_access() = 0;
  // Opens the service's public website in the default browser.
  virtual void open_website() = 0;
  virtual void reveal_other_copies() = 0;
  virtual void quit() = 0;
  // Switches the file-manager link of the synced folder on.
  virtual void switch_on_file_manager_link() = 0;
  // Shows the item in the file manager.
  virtual void reveal(const std::string& item_id) = 0;
  virtual void stop_sending(const StopChoice& choice) = 0;
  // Brings the main window forward.
  virtual void bring_main_window_forward() = 0;
};

// The sync controller's item actions (each a no-op while another runs) and its round loop.
class SyncActions {
 public:
  virtual ~SyncActions() = default;
  virtual void accept_invite(const PendingInvite& invite) = 0;
  virtual void postpone_invite(const std::string& folder_id) = 0;
  virtual void dismiss_notice(ExtensionNotice notice) = 0;
  virtual void release_unit(const std::string& folder_id) = 0;
  virtual void retry_mount(const std::string& folder_id) = 0;
  virtual void restore_share(const std::string& mount_item_id) = 0;
  virtual void reload(const std::string& folder_id) = 0;
  virtual void show_changed_key(const std::string& folder_id) = 0;
  virtual void trust_changed_key(const std::string& folder_id, const std::string& fingerprint) = 0;
  // Forgets the changed key shown for the folder (the model's changed_keys entry).
  virtual void forget_changed_key(const std::string& folder_id) = 0;
  virtual void repair_unit(const std::string& folder_id) = 0;
  virtual void restore_from_trash(const TrashedEntry& entry) = 0;
  virtual void request_round() = 0;
};

// The share controller and its job queue.
class ShareActions {
 public:
  virtual ~ShareActions() = default;
  // Opens the sharing window for the folder and brings the main window, which shows it, forward.
  virtual void open_share(const std::string& folder_id, const std::string& name) = 0;
  // The same for an item of the synced folder.
  virtual void open_share_for_item(const std::string& item_id) = 0;
  virtual void retry_split(const SplitWatch& watch) = 0;
  // Forgets the unit's split watch (saving the watch list) and asks for a sync round.
  virtual void dismiss_split(const std::string& unit_id) = 0;
  virtual void confirm_share_key(const std::string& job_id, const std::string& email,
                                 const std::string& fingerprint) = 0;
  // Puts the recipient (or, without an address, the job's split) back to waiting, then runs the queued jobs
  // when a core is attached.
  virtual void retry_share_job(const std::string& job_id, const std::optional<std::string>& email) = 0;
  // Takes the recipient out of the job, or the whole job without an address.
  virtual void dismiss_share_job(const std::string& job_id, const std::optional<std::string>& email) = 0;
  // The split phase of the queued job with that id; none when the queue holds no such job.
  virtual std::optional<ShareSplitPhase> share_job_split_phase(const std::string& job_id) = 0;
};

}  // namespace kestrove::app::model
