// CardActions: the model's SyncActions, the actions of the panel's cards (accept an invitation, release or repair
// a folder, restore from the trash, …) and the stop of one unsent change, over the sync controller's core. They
// run one at a time: AppModel::working holds the key of the card whose action runs. A core call that hangs frees
// the slot after kWorkingLimit (logged); its result, when it comes, still writes its feedback line. Errors reach
// the user as one Dutch line in AppModel::feedback (the shared user texts), never as the error's own description.
// After an action the controller is asked for a round that reads the folders again.
//
// Main thread only; every core call runs on a worker of the pool. The controller and the parts outlive the
// actions; a call still running when they go writes nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/loop/task.h"
#include "model/app_actions.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sync {

class CardActions final : public model::SyncActions {
 public:
  static constexpr std::chrono::seconds kWorkingLimit{120};

  // Uses the parts' model, domain, notifications, loop, pool and layout.
  CardActions(SyncController& sync, SyncParts parts);
  ~CardActions() override;
  CardActions(const CardActions&) = delete;
  CardActions& operator=(const CardActions&) = delete;

  // Each does nothing without a core or while another action runs.
  void accept_invite(const model::PendingInvite& invite) override;
  void postpone_invite(const std::string& folder_id) override { sync_.postpone_invite(folder_id); }
  void release_unit(const std::string& folder_id) override;
  void retry_mount(const std::string& folder_id) override;
  void restore_share(const std::string& mount_item_id) override;
  void dismiss_notice(model::ExtensionNotice notice) override { sync_.dismiss(std::move(notice)); }
  void reload(const std::string& folder_id) override;
  void show_changed_key(const std::string& folder_id) override;
  void trust_changed_key(const std::string& folder_id, const std::string& fingerprint) override;
  // The card of the changed key closes; no core needed.
  void forget_changed_key(const std::string& folder_id) override { sync::forget_changed_key(parts_.model, folder_id); }
  void repair_unit(const std::string& folder_id) override;
  void restore_from_trash(const model::TrashedEntry& entry) override;
  void request_round() override { sync_.request_round(); }
  // Takes one change out of the queue; Failed(Busy 0) at once without a core or while an action runs.
  platform::loop::Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice choice);

 private:
  using Work = std::function<kern::Result<void>(kern::synccore::SyncCoreProtocol&)>;
  using Failure = std::function<std::optional<std::string>(const kern::error::CoreError&)>;

  void after_action();
  bool perform(std::string key, std::string success, Failure failure, std::function<void(bool)> finished, Work work);
  platform::loop::Task<void> run_action(std::uint64_t serial, std::string success, Failure failure,
                                        std::function<void(bool)> finished, Work work);
  platform::loop::Task<void> run_show_changed_key(std::uint64_t serial, std::string folder_id);
  std::uint64_t take_slot(std::string key);
  bool release_slot(std::uint64_t serial);
  void keep(platform::loop::Task<void> task);
  std::optional<appshared::signout::CopyDirs> copy_dirs() const;

  SyncController& sync_;
  SyncParts parts_;
  std::uint64_t slot_serial_ = 0;  // the action that holds `working`, 0 when none
  std::uint64_t next_serial_ = 0;
  platform::loop::TimerId slot_timer_ = 0;
  std::vector<platform::loop::Task<void>> tasks_;
  // Shared with the timer the slot posts: empty once the actions are gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kestrove::app::sync
