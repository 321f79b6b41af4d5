/*
 * Keeps the units shared with the user mounted in the user's own root folder, with one mount point
 * for each. A pass reads a MountPlan in a single read transaction and then carries it out: it
 * removes duplicate mount points, cancels outbox rows that no longer matter, and queues a mount
 * for each unit that has none. The store can change between the plan and its execution, so
 * queue_mount checks the target again inside its write transaction. Names are chosen against the
 * root's current children and the names given out earlier in the same pass. Storage errors end a
 * pass; other failures of a single step are logged and skipped.
 */
#include "engine/mounts/mounts.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/names.h"

#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "engine/intake/intake.h"
#include "engine/intake/intake_ops.h"
#include "engine/items/items.h"
#include "snapshot/snapshot.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/mounts.h"

namespace kestrove::sync::engine {
namespace {

namespace tables = store::tables;
using outbox::OpKind;
using outbox::OpState;

// The view does not own the bytes; they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_ok(const model::FolderStatus& status) { return std::holds_alternative<model::FolderStatus::Ok>(status.value); }

// 0 <= now - at < window; a time in the future is not recent.
bool within_window(std::int64_t now_ms, std::int64_t at_ms) {
  if (at_ms > now_ms) return false;
  // Both are milliseconds since the epoch of a sane clock; a difference that would overflow is not recent.
  if (at_ms < now_ms - kMountRetryWindowMs) return false;
  // The window is half open: a time exactly kMountRetryWindowMs ago passes the check above but is
  // no longer recent.
  return now_ms - at_ms < kMountRetryWindowMs;
}

// The root node a row's snapshot names; none when the snapshot is empty, does not decode, or names none.
std::optional<core::Id16> decoded_root(const tables::FolderRow& row) {
  if (row.snapshot.empty()) return std::nullopt;
  auto decoded = snapshot::decode(row.snapshot);
  if (!decoded) return std::nullopt;
  return decoded->root_node;
}

// All three must hold: the retry limit is reached, failed rows are still there, and the last
// failure is recent. Once the window has passed, the unit becomes a candidate again without anyone
// asking.
bool held_back(const tables::MountAttempts& attempts, std::int64_t now_ms) {
  return attempts.retries >= kMountRetryLimit && !attempts.failed.empty() &&
         within_window(now_ms, attempts.last_failed_ms);
}

// auto_mount uses this to tell an error that must end the pass from one that concerns a single
// item only.
bool is_storage(const SyncError& error) { return error.kind() == SyncError::Kind::Storage; }

void emit_count(const EventSink& events, Level level, std::string_view message, std::size_t count) {
  const Field fields[] = {{"count", std::to_string(count)}};
  emit(events, level, message, fields);
}

void emit_kind(const EventSink& events, std::string_view message, const SyncError& error) {
  const Field fields[] = {{"kind", std::to_string(static_cast<int>(error.kind()))}};
  emit(events, Level::Warning, message, fields);
}

// Duplicate mount points and the ids of every later node of a group (also those not to delete again).
struct Duplicates {
  std::vector<tables::NodeRow> to_delete;
  std::set<core::Id16> later_nodes;
};

// Groups the live mount points of the root unit by the unit they mount. In a group of two or more,
// the node whose first version has the lowest seq stays and the others are duplicates. Only units
// the user is a member of are looked at.
[[nodiscard]] Result<Duplicates> find_duplicates(store::Connection& connection, const core::Id16& root_unit,
                                                 const core::Id16& user_id, std::int64_t now_ms,
                                                 const outbox::OutboxRows& open_rows, const EventSink& events) {
  auto nodes = tables::mount_nodes_in_folder(connection, root_unit);
  if (!nodes) return std::unexpected(nodes.error());
  std::map<core::Id16, std::vector<tables::NodeRow>> groups;
  for (auto& node : *nodes) {
    if (node.mount && !node.trashed) groups[*node.mount].push_back(std::move(node));
  }
  // A delete that failed recently still counts as pending, so a failing delete is not queued again
  // on each pass. After the window a new one may be made. A delete in conflict does not count.
  const auto delete_pending = [&](const core::Id16& node) {
    return std::ranges::any_of(open_rows, [&](const outbox::OutboxRow& row) {
      if (row.kind != OpKind::Delete || row.node_id != node) return false;
      if (row.state == OpState::Queued || row.state == OpState::Uploading || row.state == OpState::Committing) {
        return true;
      }
      return row.state == OpState::Failed && within_window(now_ms, row.created_ms);
    });
  };

  Duplicates out;
  for (auto& [target, group] : groups) {
    if (group.size() < 2) continue;
    auto target_row = tables::get_folder(connection, target);
    if (!target_row) return std::unexpected(target_row.error());
    if (!target_row->has_value() || !is_member_unit((*target_row)->snapshot, user_id)) continue;

    std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (first version's seq, index in group)
    bool all_versioned = true;
    for (std::size_t i = 0; i < group.size(); ++i) {
      auto versions = tables::versions_of(connection, root_unit, group[i].node_id);
      if (!versions) return std::unexpected(versions.error());
      if (versions->empty()) {
        // Without a first version the node has no place in the order, and the wrong one might be
        // deleted; the whole group is left alone.
        all_versioned = false;
        break;
      }
      order.emplace_back(versions->front().seq, i);
    }
    if (!all_versioned) {
      emit(events, Level::Warning, "dubbel koppelpunt zonder eerste versie: blijft staan");
      continue;
    }
    // The group is in node id order, so ordering by seq, then index, orders by seq, then node id.
    std::ranges::stable_sort(order);
    // The first in the order stays. With seqs 12, 7 and 30 at indexes 0, 1 and 2, the order is 1,
    // 0, 2: the node at index 1 stays, and those at 0 and 2 go.
    for (std::size_t k = 1; k < order.size(); ++k) {
      auto& node = group[order[k].second];
      out.later_nodes.insert(node.node_id);
      // This must come after the id is noted, because the move empties the group's entry. A node
      // whose delete is pending is left out here but remains in `later_nodes`, where find_stale
      // needs it.
      if (!delete_pending(node.node_id)) out.to_delete.push_back(std::move(node));
    }
  }
  return out;
}

// Picks the outbox rows that lost their purpose: deletes in conflict or failed, and mount
// creations in conflict, whose node is a mount point that is already in the trash or is a later
// duplicate. The result is in ascending op id order.
[[nodiscard]] Result<std::vector<std::int64_t>> find_stale(store::Connection& connection, const core::Id16& root_unit,
                                                           const core::Id16& user_id, std::int64_t now_ms,
                                                           const outbox::OutboxRows& open_rows,
                                                           const std::set<core::Id16>& later_nodes) {
  std::vector<std::int64_t> out;
  for (const auto& row : open_rows) {
    const bool failed_delete = row.kind == OpKind::Delete && row.state == OpState::Failed;
    const bool considered = (row.kind == OpKind::Delete && row.state == OpState::Conflict) || failed_delete ||
                            (row.kind == OpKind::CreateMount && row.state == OpState::Conflict);
    if (!considered) continue;
    // An operation may have ended up on another node than the one it was queued for; the effective
    // id wins when there is one.
    const core::Id16 node_id = row.effective_node_id.value_or(row.node_id);
    auto node = tables::get_node(connection, root_unit, node_id);
    if (!node) return std::unexpected(node.error());
    if (!node->has_value() || !(*node)->mount) continue;
    auto target = tables::get_folder(connection, *(*node)->mount);
    if (!target) return std::unexpected(target.error());
    if (!target->has_value() || !is_member_unit((*target)->snapshot, user_id)) continue;
    // find_duplicates relies on a recent failed delete to hold off a new one, so that row is kept
    // while the node is still live. Once the node is in the trash, the row goes regardless of its
    // age.
    const bool recent_failed_delete = failed_delete && within_window(now_ms, row.created_ms);
    if ((*node)->trashed || (later_nodes.contains(node_id) && !recent_failed_delete)) out.push_back(row.op_id);
  }
  std::ranges::sort(out);
  return out;
}

// The time is read once, so that all windows in one plan are measured from the same moment.
[[nodiscard]] Result<std::optional<MountPlan>> plan_in(Engine& engine, const std::optional<core::Id16>& retry_unit) {
  const auto user = engine.identity().user_id;
  const auto now = engine.clock().now_ms();
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) {
      return plan_mounts(connection, user, now, retry_unit, engine.events());
    });
  });
}

}  // namespace

// Gives no plan, and no error, as long as the user's root unit is not usable: its id is not stored
// or does not parse, its row is absent, its status is not Ok, or its snapshot names no root node.
// An error comes only from a failing read.
Result<std::optional<MountPlan>> plan_mounts(store::Connection& connection, const core::Id16& user_id,
                                             std::int64_t now_ms, const std::optional<core::Id16>& retry_unit,
                                             const EventSink& events) {
  using Plan = std::optional<MountPlan>;
  auto root_text = tables::get_meta(connection, kMetaRootFolder);
  if (!root_text) return std::unexpected(root_text.error());
  if (!root_text->has_value()) return Plan{};
  const auto root_unit = model::parse_any_uuid(**root_text);
  if (!root_unit) return Plan{};
  auto root_row = tables::get_folder(connection, *root_unit);
  if (!root_row) return std::unexpected(root_row.error());
  if (!root_row->has_value()) return Plan{};
  if (!is_ok(status_of(**root_row))) return Plan{};
  const auto root_node = decoded_root(**root_row);
  if (!root_node) return Plan{};

  MountPlan plan;
  plan.root = std::move(**root_row);
  plan.root_node = *root_node;

  auto known = tables::known_mount_targets(connection);
  if (!known) return std::unexpected(known.error());
  auto attempts = tables::mount_attempts(connection);
  if (!attempts) return std::unexpected(attempts.error());
  auto rows = tables::list_folders(connection);
  if (!rows) return std::unexpected(rows.error());

  for (const auto& row : *rows) {
    if (row.is_root || row.folder_id == *root_unit || row.unlisted || row.released) continue;
    // Units that already have a mount target on record are passed over, which keeps a second pass
    // from mounting them again.
    if (known->contains(row.folder_id)) continue;
    if (!is_ok(status_of(row))) continue;
    if (!is_member_unit(row.snapshot, user_id)) continue;
    const auto unit_root = decoded_root(row);
    if (!unit_root) continue;
    // The unit's root row supplies the name for the mount point; until that row is stored, the
    // unit is skipped and a later plan can pick it up.
    auto root_of_unit = tables::get_node(connection, row.folder_id, *unit_root);
    if (!root_of_unit) return std::unexpected(root_of_unit.error());
    if (!root_of_unit->has_value()) continue;
    const auto found = attempts->find(row.folder_id);
    const tables::MountAttempts none;
    const auto& tried = found == attempts->end() ? none : found->second;
    // Naming a unit in `retry_unit` lifts the hold for that unit alone. With no retry unit the
    // comparison is true for every row, so the hold applies to all.
    if (held_back(tried, now_ms) && row.folder_id != retry_unit) {
      plan.exhausted.push_back(row.folder_id);
      continue;
    }
    // The failed rows travel with the candidate so that queue_mount can clear them when it queues
    // the new attempt.
    plan.candidates.push_back(MountCandidate{(*root_of_unit)->name, tried.failed, row.folder_id});
  }

  // One mounted unit whose snapshot cannot be read yet is enough to make new mounts wait. Units
  // that are blocked, unlisted or released do not count, as they could hold up the others without
  // end.
  auto live_targets = tables::mount_targets(connection);
  if (!live_targets) return std::unexpected(live_targets.error());
  for (const auto& target : *live_targets) {
    auto target_row = tables::get_folder(connection, target);
    if (!target_row) return std::unexpected(target_row.error());
    if (!target_row->has_value()) continue;
    const auto& row = **target_row;
    if (row.unlisted || row.released || snapshot_readable(row.snapshot)) continue;
    if (!std::holds_alternative<model::FolderStatus::Blocked>(status_of(row).value)) {
      plan.waiting = true;
      break;
    }
  }

  auto open_rows = outbox::pending_outbox(connection, *root_unit);
  if (!open_rows) return std::unexpected(open_rows.error());
  // This must run before find_stale, which needs the ids of the later nodes. Both work on the same
  // list of open rows.
  auto duplicates = find_duplicates(connection, *root_unit, user_id, now_ms, *open_rows, events);
  if (!duplicates) return std::unexpected(duplicates.error());
  auto stale = find_stale(connection, *root_unit, user_id, now_ms, *open_rows, duplicates->later_nodes);
  if (!stale) return std::unexpected(stale.error());
  plan.duplicates = std::move(duplicates->to_delete);
  plan.stale_ops = std::move(*stale);
  plan.writable = !unit_read_only_in(plan.root, user_id);
  return Plan{std::move(plan)};
}

// The order matters. A read-only root ends the pass before anything is changed; duplicates and
// stale rows are cleaned up even when new mounts have to wait; only then are candidates queued.
// The report puts held-back units under mounts_held_back and refused or exhausted ones under
// mounts_refused.
Result<model::MountReport> auto_mount(Engine& engine) {
  model::MountReport report;
  auto planned = plan_in(engine, std::nullopt);
  if (!planned) return std::unexpected(planned.error());
  if (!planned->has_value()) return report;
  const MountPlan& plan = **planned;
  const auto& events = engine.events();

  if (!plan.writable) {
    for (const auto& candidate : plan.candidates) report.mounts_refused.push_back(candidate.unit);
    report.mounts_refused.insert(report.mounts_refused.end(), plan.exhausted.begin(), plan.exhausted.end());
    if (!report.mounts_refused.empty()) {
      emit_count(events, Level::Info, "gedeelde mappen wachten: de eigen wortelmap is alleen te lezen",
                 report.mounts_refused.size());
    }
    return report;
  }
  report.mounts_refused = plan.exhausted;

  for (const auto& node : plan.duplicates) {
    const model::ItemId item{node.folder_id, node.node_id};
    // The delete names the version the plan saw. If it fails for any reason but storage, the
    // duplicate stays and a later pass can try again.
    auto deleted = delete_item(engine, item, node.version);
    if (deleted) {
      report.duplicate_mounts.push_back(item);
    } else if (is_storage(deleted.error())) {
      return std::unexpected(deleted.error());
    } else {
      emit_kind(events, "dubbel koppelpunt nu niet weg te halen", deleted.error());
    }
  }
  for (const auto op_id : plan.stale_ops) {
    auto cancelled = cancel(engine, op_id);
    if (cancelled) continue;
    if (is_storage(cancelled.error())) return std::unexpected(cancelled.error());
    emit_kind(events, "conflict van een dubbel koppelpunt nu niet op te ruimen", cancelled.error());
  }

  if (plan.waiting) {
    for (const auto& candidate : plan.candidates) report.mounts_held_back.push_back(candidate.unit);
    if (!report.mounts_held_back.empty()) {
      emit_count(events, Level::Info, "gedeelde mappen wachten op een eenheid die nog niet geladen is",
                 report.mounts_held_back.size());
    }
    return report;
  }

  if (!plan.candidates.empty()) {
    // Read once for the whole pass; each queued mount then adds its name below. Two candidates
    // with the base name Foto therefore become Foto and Foto (2), not two of the same name.
    auto taken = taken_mount_names(engine, plan);
    if (!taken) return std::unexpected(taken.error());
    for (const auto& candidate : plan.candidates) {
      const auto name = mount_name(candidate.name, *taken);
      auto queued = queue_mount(engine, plan, candidate, name);
      if (!queued) {
        if (is_storage(queued.error())) return std::unexpected(queued.error());
        emit_kind(events, "koppelpunt nu niet te maken", queued.error());
        continue;
      }
      // The unit got a mount target after the plan was read. Nothing was queued, so the name stays
      // free and the unit is not reported as mounted.
      if (!*queued) continue;
      taken->insert(names::name_key(name));
      report.mounted.push_back(candidate.unit);
    }
  }
  if (!report.mounted.empty()) emit_count(events, Level::Info, "gedeelde mappen gekoppeld", report.mounted.size());
  return report;
}

Result<std::optional<MountPlan>> retry_mount(Engine& engine, const core::Id16& unit) { return plan_in(engine, unit); }

// Retries one unit on request, even within the window that holds it back in auto_mount. It returns
// false without queueing anything when there is no plan, when the root is read-only, or when the
// unit is no candidate with a failed attempt.
Result<bool> retry_unit_mount(Engine& engine, const core::Id16& unit) {
  auto planned = retry_mount(engine, unit);
  if (!planned) return std::unexpected(planned.error());
  if (!planned->has_value() || !(*planned)->writable) return false;
  const MountPlan& plan = **planned;
  const auto found = std::ranges::find_if(plan.candidates, [&](const MountCandidate& candidate) {
    return candidate.unit == unit && !candidate.failed_ops.empty();
  });
  if (found == plan.candidates.end()) return false;
  auto taken = taken_mount_names(engine, plan);
  if (!taken) return std::unexpected(taken.error());
  return queue_mount(engine, plan, *found, mount_name(found->name, *taken));
}

// Collects the name keys of the root's children, pending creates included, since those will take
// up their names as well.
Result<std::set<std::string>> taken_mount_names(Engine& engine, const MountPlan& plan) {
  std::set<core::Id16> retrying;
  for (const auto& candidate : plan.candidates) {
    if (!candidate.failed_ops.empty()) retrying.insert(candidate.unit);
  }
  auto children = children_in(engine, model::ItemId{plan.root.folder_id, plan.root_node}, true);
  if (!children) return std::unexpected(children.error());
  std::set<std::string> taken;
  for (const auto& child : *children) {
    // A pending mount of a unit about to be retried does not count, because queue_mount clears the
    // failed rows. Otherwise the retry would collide with its own earlier attempt and get a suffix
    // such as (2).
    if (child.pending && child.mount && retrying.contains(*child.mount)) continue;
    taken.insert(names::name_key(as_text(child.name_bytes)));
  }
  return taken;
}

// Names are compared by key, not by their text. When Foto and Foto (2) are both taken, the loop
// tries n = 2, finds it taken, and returns Foto (3).
std::string mount_name(std::span<const std::uint8_t> name_bytes, const std::set<std::string>& taken) {
  const std::string base = names::safe_mount_name(as_text(name_bytes));
  if (!taken.contains(names::name_key(base))) return base;
  // Every step either returns or moves on to a larger n, and only finitely many keys are taken.
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string name = base + suffix;
    // The suffix can turn a valid base into a name that check_name refuses; the fixed
    // shared-folder name then takes its place with the same number.
    if (!names::check_name(name)) name = std::string(kSharedFolderName) + suffix;
    if (!taken.contains(names::name_key(name))) return name;
  }
}

// Returns true when a mount was queued and false when the unit turned out to have a target
// already. The row is built before the write transaction opens.
Result<bool> queue_mount(Engine& engine, const MountPlan& plan, const MountCandidate& candidate,
                         std::string_view name) {
  auto made = new_mount_row(engine, plan.root, plan.root_node, candidate.unit, name);
  if (!made) return std::unexpected(made.error());
  auto row = std::move(*made);
  const core::Id16 node = row.node_id;

  auto queued = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<bool> {
      auto known = tables::known_mount_targets(tx);
      if (!known) return std::unexpected(known.error());
      // Checked again here, as the plan's transaction has ended. Leaving before the loop keeps the
      // failed rows untouched when no new attempt replaces them.
      if (known->contains(candidate.unit)) return false;
      for (const auto op_id : candidate.failed_ops) {
        // Clearing and inserting share one transaction, so the old attempts do not disappear
        // without the new one in their place.
        if (auto cleared = tables::clear_failed_mount(tx, op_id); !cleared) return std::unexpected(cleared.error());
      }
      if (auto inserted = outbox::insert_outbox(tx, row); !inserted) return std::unexpected(inserted.error());
      return true;
    });
  });
  // Logged only once with_store has returned success, so the message does not announce a row that
  // was not stored.
  if (queued && *queued) {
    const Field fields[] = {{"node", node.to_uuid_text()}};
    emit(engine.events(), Level::Debug, "koppelpunt in de outbox", fields);
  }
  return queued;
}

}  // namespace kestrove::sync::engine
