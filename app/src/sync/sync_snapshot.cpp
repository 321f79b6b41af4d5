// The round's read of the core (off the main loop) and the publishing of what it found into the app model.
#include <algorithm>
#include <set>
#include <utility>

#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "sync/core_calls.h"
#include "sync/model_bridge.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sync {
namespace {

using kern::records::CoreOpKind;
using kern::records::CoreOpState;
using kern::records::CorePendingOp;

constexpr std::string_view kUnnamedFile = "Een bestand";
// What the status says while the core's queue cannot be read: not "up to date".
constexpr std::string_view kUnread = "Kestrove kan nu even niet bijwerken. Het wordt vanzelf opnieuw geprobeerd.";

bool is_listed_kind(const CoreOpKind& kind) {
  return std::holds_alternative<CoreOpKind::CreateFile>(kind.value) ||
         std::holds_alternative<CoreOpKind::CreateFolder>(kind.value) ||
         std::holds_alternative<CoreOpKind::Modify>(kind.value) ||
         std::holds_alternative<CoreOpKind::Rename>(kind.value) ||
         std::holds_alternative<CoreOpKind::Restore>(kind.value);
}

std::string name_of(kern::synccore::SyncCoreProtocol& core, const std::string& item_id) {
  auto item = core.item(item_id);
  if (!item || !*item || (*item)->name.empty()) return std::string(kUnnamedFile);
  return (*item)->name;
}

model::FailedSend failed_send(kern::synccore::SyncCoreProtocol& core, const CorePendingOp& op, bool content_lost) {
  return {op.op_id, op.item, name_of(core, op.item), op.kind, content_lost};
}

}  // namespace

Snapshot read_round(kern::synccore::SyncCoreProtocol& core, const ReadInputs& inputs, const Snapshot& previous) {
  Snapshot next;
  for (const auto& [folder_id, name] : inputs.names) {
    auto status = core.folder_status(folder_id);
    if (!status) continue;
    appshared::status::UnitSnapshot unit{folder_id, name, *status, std::nullopt};
    if (auto sharer = inputs.sharers.find(folder_id); sharer != inputs.sharers.end()) unit.sharer = sharer->second;
    next.units.push_back(std::move(unit));
  }
  for (const auto& folder_id : inputs.mounted) {
    if (auto owned = core.folder_owned(folder_id); owned && !*owned) next.arrived.push_back(folder_id);
  }
  // Both engines mount what arrives; whichever came first, a shared folder new in the tree since the last round
  // has arrived (the first round only learns what is there).
  for (const auto& [folder_id, name] : inputs.names) {
    auto owned = core.folder_owned(folder_id);
    if (!owned || *owned) continue;
    auto in_tree = core.unit_in_tree(folder_id);
    if (!in_tree || !*in_tree) continue;
    next.shares_in_tree.insert(folder_id);
    if (!previous.shares_read || previous.shares_in_tree.contains(folder_id)) continue;
    if (std::ranges::find(next.arrived, folder_id) == next.arrived.end()) next.arrived.push_back(folder_id);
  }
  next.shares_read = true;
  if (auto ops = core.pending_ops(std::nullopt)) {
    next.ops = std::move(*ops);
  } else {
    next.ops = previous.ops;
    next.ops_unread = true;
    calls::log().error("stand: wachtende opdrachten niet gelezen: " + calls::as_core(ops.error(), "stand").describe());
  }
  if (auto stalling = core.units_stalling_scan()) next.stalling = std::move(*stalling);
  if (auto flag = core.scan_may_touch_copies()) next.scan_flag = flag->may_touch_copies;
  if (auto unsent = core.unsent_count()) {
    next.unsent = *unsent;
  } else {
    next.unsent = previous.unsent;
    next.unsent_unread = true;
    calls::log().error("stand: aantal niet verstuurd niet gelezen: " +
                       calls::as_core(unsent.error(), "stand").describe());
  }
  if (auto current = appshared::status::upload_progress(next.ops).current) {
    if (auto item = core.item(*current); item && *item) next.current_name = (*item)->name;
  }
  // One read of the trash serves both the folders taken out of the tree and the trash strip.
  auto trash = core.trash_all();
  if (trash) {
    for (const auto& item : *trash) {
      if (!item.mount) continue;
      // An owner who put the shared folder in the trash stopped sharing it (the extension says so): the card for
      // a member who took a folder out while the others keep it is not the owner's.
      if (auto owned = core.folder_owned(*item.mount); owned && *owned) continue;
      if (auto in_tree = core.unit_in_tree(*item.mount); in_tree && !*in_tree) {
        next.unmounted.push_back({item.id, item.name});
      }
    }
  }
  for (const auto& op : next.ops) {
    if (op.state != CoreOpState::Failed) continue;
    if (op.error && op.error->find("is verdwenen") != std::string::npos) continue;
    if (!is_listed_kind(op.kind)) continue;
    next.failed_sends.push_back(failed_send(core, op, false));
  }
  for (const auto& op : next.ops) {
    if (op.state == CoreOpState::Failed && appshared::signout::looks_content_lost(op)) {
      next.lost_sends.push_back(failed_send(core, op, true));
    }
  }
  if (trash) {
    std::set<std::string> ids;
    for (const auto& item : *trash) ids.insert(item.id);
    std::vector<kern::records::CoreItem> shown;
    for (const auto& item : *trash) {
      if (item.mount) continue;
      if (item.parent && ids.contains(*item.parent)) continue;
      // Removed from the trash for good here, or moved to another unit (it lives on there): not removed.
      if (inputs.hidden_trash.contains(item.id)) continue;
      if (auto moved = core.moved_to(item.id); moved && moved->has_value()) continue;
      shown.push_back(item);
    }
    std::ranges::stable_sort(shown, [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
    if (shown.size() > kTrashShown) shown.resize(kTrashShown);
    for (const auto& item : shown) next.trashed.push_back({item.id, item.name, item.is_folder});
  }
  for (const auto& watch : inputs.watches) {
    std::optional<kern::records::CoreSplitState> state;
    if (auto split = core.split_state(watch.unit_id)) state = *split;
    next.splits.push_back({watch, state});
  }
  for (const auto& unit_id : inputs.job_units) {
    if (auto split = core.split_state(unit_id); split && *split) next.job_splits.insert_or_assign(unit_id, **split);
  }
  for (const auto& invite : appshared::notices::pending_invites(next.units, {}, {})) {
    if (auto mount = core.mount_point(invite.folder_id); mount && *mount) next.invites_in_tree.insert(invite.folder_id);
  }
  // The model keeps the first kRecentKept names of a round (note_recent), so the ids after those are not looked
  // up: the change feed can name thousands at once (the other program's first load of a unit), each look-up a
  // read of the item and its pending operations.
  std::set<std::string, std::less<>> names;
  for (const auto& id : inputs.changed) {
    if (names.size() >= model::AppModel::kRecentKept) break;
    auto item = core.item(id);
    if (!item || !*item || (*item)->is_folder || (*item)->trashed) continue;
    if (names.insert((*item)->name).second) next.recent_names.push_back((*item)->name);
  }
  return next;
}

std::optional<Progress> read_progress(kern::synccore::SyncCoreProtocol& core,
                                      const std::vector<appshared::status::UnitSnapshot>& units) {
  auto ops = core.pending_ops(std::nullopt);
  if (!ops) return std::nullopt;
  Progress progress{.ops = std::move(*ops)};
  progress.units.emplace();
  for (const auto& unit : units) {
    auto status = core.folder_status(unit.folder_id);
    if (!status) {
      progress.units.reset();
      break;
    }
    progress.units->push_back(unit);
    progress.units->back().status = std::move(*status);
  }
  if (auto unsent = core.unsent_count()) progress.unsent = *unsent;
  if (auto current = appshared::status::upload_progress(progress.ops).current) {
    if (auto item = core.item(*current); item && *item) progress.current_name = (*item)->name;
  }
  return progress;
}

void SyncController::publish() {
  auto& model = parts_.model;
  auto status = appshared::status::status_uit_toestand(snapshot_.units, snapshot_.ops, last_error_);
  if (std::holds_alternative<appshared::status::SyncStatus::UpToDate>(status.value) &&
      (snapshot_.ops_unread || snapshot_.unsent_unread)) {
    status.value = appshared::status::SyncStatus::Problem{std::string(kUnread)};
  }
  model.set_status(status);
  model.set_unsent(snapshot_.unsent);
  const auto progress = appshared::status::upload_progress(snapshot_.ops);
  model.set_progress(progress.remaining > 0 ? std::optional(progress) : std::nullopt);
  model.set_current_name(snapshot_.current_name);
  model.set_failed_sends(snapshot_.failed_sends);
  model.set_lost_sends(snapshot_.lost_sends);
  model.set_trashed(snapshot_.trashed);
  if (snapshot_.unsent == 0 && !snapshot_.unsent_unread && model.last_checked()) {
    model.set_resumed_after_crash(std::nullopt);
  }

  const auto invites = appshared::notices::pending_invites(snapshot_.units, snapshot_.invites_in_tree, {});
  appshared::notices::FolderIds pending;
  for (const auto& invite : invites) pending.insert(invite.folder_id);
  const bool all_pending = std::ranges::all_of(postponed_, [&pending](const auto& id) { return pending.contains(id); });
  if (!snapshot_.units.empty() && !all_pending) {
    std::erase_if(postponed_, [&pending](const auto& id) { return !pending.contains(id); });
    store_postponed();
  }

  appshared::attention::AttentionInput input{
      .units = snapshot_.units,
      .ops = snapshot_.ops,
      .stalling = snapshot_.stalling,
      .scan_may_touch_copies = snapshot_.scan_flag,
      .mounts_refused = mounts_refused_,
      .mounts_held_back = mounts_held_back_,
      .unmounted_shares = snapshot_.unmounted,
      .domain = model.domain(),
      .notices = notices_,
      .splits = snapshot_.splits,
      .postponed_invites = postponed_,
      .invites_in_tree = snapshot_.invites_in_tree,
      .share_jobs = parts_.share.job_list(),
      .share_split_states = snapshot_.job_splits,
  };
  std::vector<model::AttentionItem> attention;
  for (const auto& item : appshared::attention::aandacht_uit_toestand(input)) attention.push_back(bridge::to_model(item));
  model.set_attention(std::move(attention));

  parts_.notifications.note_shares(invites, snapshot_.units);
  notifications_changed();
}

}  // namespace kestrove::app::sync
