#include "engine/push/claim.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

#include "engine/core/status.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/push_plan_unplaced.h"
#include "store/outbox/claim_many.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/moves.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::engine {
namespace {
namespace tables = store::tables;

// A delete waits for the renames queued before it that move something out from below its node or in below it:
// in one link the folder would still hold what they take out (and its delete would be refused as changed by
// another) or not yet hold what they bring in. The push takes another round for it, after the renames this
// round sends landed.
void hold_behind_moves(const outbox::OutboxRows& open, const std::set<std::int64_t>& waiting, const conflict::FolderView& view,
                       const conflict::Remap& remap, moves::MoveGate& gate) {
  constexpr int kMaxDepth = 1024;
  std::map<core::Id16, std::int64_t> moved;  // a folder something moves out from below or in below: first such rename
  for (const auto& row : open) {
    if (row.kind != outbox::OpKind::Rename || !row.parent_id) continue;
    if (gate.held_ops.contains(row.op_id) || waiting.contains(row.op_id)) continue;  // not sent in this round
    const auto node = view.nodes.find(remap.apply(row.node_id));
    if (node == view.nodes.end() || node->second.meta->parent_id == remap.apply(*row.parent_id)) continue;
    for (auto at : {node->second.meta->parent_id, std::optional<core::Id16>(remap.apply(*row.parent_id))}) {
      for (int step = 0; at && step < kMaxDepth; ++step) {
        moved.emplace(*at, row.op_id);
        const auto up = view.nodes.find(*at);
        if (up == view.nodes.end()) break;
        at = up->second.meta->parent_id;
      }
    }
  }
  if (moved.empty()) return;
  for (const auto& row : open) {
    if (row.kind != outbox::OpKind::Delete) continue;
    const auto rename = moved.find(remap.apply(row.node_id));
    if (rename == moved.end() || rename->second > row.op_id) continue;
    gate.held_ops.insert(row.op_id);
    gate.behind_marks = true;
  }
}

}  // namespace

Result<ClaimAnswer> claim_in(store::WriteTx& tx, const core::Id16& unit, std::string_view holder, std::int64_t now_ms,
                             const conflict::FolderView& view, const EventSink& events) {
  auto held = tables::holds_lease(tx.connection(), unit, holder, now_ms);
  if (!held) return std::unexpected(held.error());
  if (!*held) return model::FolderStatus::paused(model::PauseReason::Busy);

  auto folder = tables::get_folder(tx.connection(), unit);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(SyncError::not_found());
  model::FolderStatus status = status_of(**folder);
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) return status;

  const tables::RemapView remap_view{
      .is_live = [&](const core::Id16& id) { return view.nodes.contains(id); },
      .is_known = [&](const core::Id16& id) { return push::id_in_view(view, id); },
  };
  auto observed = tables::record_observed_remaps(tx, unit, remap_view);
  if (!observed) return std::unexpected(observed.error());
  if (*observed > 0) {
    Field fields[] = {{"observed", std::to_string(*observed)}};
    emit(events, Level::Debug, "remaps waargenomen", fields);
  }

  Claim claim;
  auto remap = tables::persisted_remap(tx.connection(), unit);
  if (!remap) return std::unexpected(remap.error());
  claim.remap.map = std::move(*remap);
  // A lasting remap ends where its old id is live again (restored from the trash beside the node an earlier push
  // recreated it as): an operation on a live node is about that node, never about its recreation.
  std::erase_if(claim.remap.map, [&](const auto& entry) { return view.nodes.contains(entry.first); });

  auto gated = moves::gate_move_deletes(tx, unit, events);
  if (!gated) return std::unexpected(gated.error());
  claim.gate = std::move(*gated);

  auto open = outbox::open_outbox(tx.connection(), unit);
  if (!open) return std::unexpected(open.error());
  // An unplaced create matters to the claim only where an open row's parent is (or is remapped onto) its node.
  std::set<core::Id16> parents;
  std::set<core::Id16> mapped_parents;
  for (const auto& row : *open) {
    if (!row.parent_id) continue;
    parents.insert(*row.parent_id);
    mapped_parents.insert(claim.remap.apply(*row.parent_id));
  }
  parents.insert(mapped_parents.begin(), mapped_parents.end());
  for (const auto& [from, to] : claim.remap.map) {
    if (mapped_parents.contains(claim.remap.apply(from))) parents.insert(from);
  }
  auto unplaced = outbox::unplaced_create_nodes(tx.connection(), unit, parents);
  if (!unplaced) return std::unexpected(unplaced.error());
  const auto waiting = push::waiting_on_unplaced(*unplaced, *open, view, claim.remap);
  hold_behind_moves(*open, waiting, view, claim.remap, claim.gate);

  // The rows are claimed together, a slice of ids per statement; each changes as its own claim would have.
  std::vector<std::int64_t> to_claim;
  to_claim.reserve(open->size());
  for (const auto& row : *open) {
    if (claim.gate.held_ops.contains(row.op_id)) continue;
    if (waiting.contains(row.op_id)) {
      auto requeued = outbox::requeue_outbox(tx, row.op_id);
      if (!requeued) return std::unexpected(requeued.error());
      continue;
    }
    to_claim.push_back(row.op_id);
  }
  auto claimed = outbox::claim_outbox_many(tx, to_claim);
  if (!claimed) return std::unexpected(claimed.error());
  for (const auto& row : *open) {
    auto found = claimed->find(row.op_id);
    if (found == claimed->end()) continue;
    claim.claimed.push_back(Claimed{std::move(found->second), row.effective_node_id});
  }
  return claim;
}

Result<ClaimAnswer> claim(Engine& engine, const core::Id16& unit, const conflict::FolderView& view) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      return claim_in(tx, unit, engine.settings().holder, store.now_ms(), view, engine.events());
    });
  });
}

Result<std::set<std::int64_t>> move_members(Engine& engine, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<std::set<std::int64_t>> {
      std::set<std::int64_t> members;
      for (std::int64_t op_id : op_ids) {
        auto member = store::tables::move_of_op(connection, op_id);
        if (!member) return std::unexpected(member.error());
        if (member->has_value()) members.insert(op_id);
      }
      return members;
    });
  });
}

namespace {

// The operation's key wrapped anew for `effective` where it opens only for the node it was last meant for (a
// recreation that never landed: the key was made for the new id, and the old id is live again). Without this the
// row's key opens under neither its own id nor its effective one, and the operation could never be sent.
Result<void> wrap_for_effective(store::WriteTx& tx, const core::FolderKeyRing& ring, const EffectiveNode& entry) {
  auto row = outbox::get_outbox(tx.connection(), entry.op_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->wrapped_node_key) return {};
  const auto& wrapped = *(*row)->wrapped_node_key;
  const auto& unit = (*row)->folder_id;
  if (core::node::unwrap_node_key(ring, unit, entry.effective, wrapped)) return {};
  if (core::node::unwrap_node_key(ring, unit, (*row)->node_id, wrapped)) return {};
  auto key = push::op_key(ring, **row);
  if (!key) return {};  // opens under no id of the row; the round fails that operation with its own text
  const auto rewrapped =
      core::node::wrap_node_key((*key)->key.view(), ring.current(), unit, entry.effective, core::system_random());
  auto set = outbox::set_outbox_wrap(tx, entry.op_id, rewrapped, ring.generation());
  if (!set) return std::unexpected(set.error());
  return {};
}

}  // namespace

Result<void> write_effective(Engine& engine, const core::FolderKeyRing& ring,
                             const std::vector<EffectiveNode>& entries) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      for (const auto& entry : entries) {
        if (auto wrapped = wrap_for_effective(tx, ring, entry); !wrapped) return std::unexpected(wrapped.error());
        auto set = outbox::set_outbox_effective(tx, entry.op_id, entry.effective, entry.successor);
        if (!set) return std::unexpected(set.error());
      }
      return {};
    });
  });
}

Result<void> requeue(Engine& engine, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      for (std::int64_t op_id : op_ids) {
        auto requeued = outbox::requeue_outbox(tx, op_id);
        if (!requeued) return std::unexpected(requeued.error());
      }
      return {};
    });
  });
}

Result<std::vector<Claimed>> reread(Engine& engine, const std::vector<Claimed>& claimed) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<std::vector<Claimed>> {
      std::vector<Claimed> again;
      again.reserve(claimed.size());
      for (const auto& one : claimed) {
        auto row = outbox::get_outbox(connection, one.row.op_id);
        if (!row) return std::unexpected(row.error());
        if (*row) again.push_back(Claimed{std::move(**row), one.claim_effective});
      }
      return again;
    });
  });
}

}  // namespace kestrove::sync::engine
