/*
 * Works out what an item or parent id stands for while operations on it are still under way, by
 * laying the outbox rows beside the folder and node tables. The central question is whether a
 * finished create has landed: the server has answered, but the local tables have not caught up.
 * outcome_passed_at and landed_on_own_node settle that, and the lookups for pending items, creates
 * and parents build on them. Most functions read through the caller's connection; pending_create
 * and pending_ops open a read transaction of their own.
 */
#include "engine/items/intake_read.h"

#include <string_view>
#include <utility>

#include "kestrove/core/utf8.h"

#include "engine/core/facts.h"
#include "engine/core/ring.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::outbox {
namespace tables = store::tables;

namespace {

// Stored values of op_deps.role that tell the two halves of a move apart; the queries below match
// them literally, so they must equal what is written when the move is queued.
constexpr std::string_view kMoveCreateRole = "create";
constexpr std::string_view kMoveDeleteRole = "delete";

// Whether the statement gives at least one row, after binding the parameters in order (ids as blobs, then
// integers).
Result<bool> exists(store::Connection& connection, std::string_view sql, std::initializer_list<core::Id16> ids,
                    std::initializer_list<std::int64_t> numbers, std::string_view text = {}) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  // The index runs on across all three groups, so the SQL must number its parameters as ids, then
  // integers, then the text. In has_claimed_move_delete that makes the unit ?1, the node ?2 and
  // the role ?3.
  int index = 1;
  for (const auto& id : ids) {
    if (auto bound = statement->bind_blob(index++, id.bytes); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  }
  for (const auto number : numbers) {
    if (auto bound = statement->bind_i64(index++, number); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  }
  // An empty text is not bound at all, which lets a statement without a text parameter leave it
  // out.
  if (!text.empty()) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(SyncError::from_db(row.error()));
  return *row;
}

}  // namespace

SyncError invalid(std::string text) { return SyncError::invalid_name(std::move(text)); }
SyncError no_ring() { return SyncError::crypto(std::string(engine::kRingShut)); }

Result<std::optional<Target>> read_target(store::Connection& connection, const model::ItemId& item) {
  auto folder = tables::get_folder(connection, item.folder_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(SyncError::not_found());
  auto node = tables::get_node(connection, item.folder_id, item.node_id);
  if (!node) return std::unexpected(node.error());
  // An unknown node is an empty result and not an error, so the caller can tell it from an unknown
  // folder, which gives not_found above.
  if (!*node) return std::optional<Target>{};
  auto root = engine::root_node_of(connection, item.folder_id);
  if (!root) return std::unexpected(root.error());
  return std::optional<Target>{Target{std::move(**folder), std::move(**node), *root}};
}

bool outcome_passed_at(const OutboxRow& op, std::uint64_t known_seq, std::uint64_t pull_count) {
  switch (op.state) {
    // An operation that is still open or has failed has no settled outcome that the local state
    // could have caught up with.
    case OpState::Queued:
    case OpState::Uploading:
    case OpState::Committing:
    case OpState::Failed:
      return false;
    default:
      break;
  }
  // Without a recorded outcome there is nothing to wait for, so the operation counts as passed.
  if (!op.outcome_json) return true;
  const auto kind = model::outcome_kind(*op.outcome_json);
  if (kind && (*kind == "failed" || *kind == "deferred")) return true;
  const auto version = model::outcome_version(*op.outcome_json);
  if (const auto stamps = model::outcome_stamps(*op.outcome_json)) {
    // The sequence must go beyond the one at settling: with settled_seq 40, known_seq 40 is not
    // enough and 41 is. An outcome without a version is also passed by any later pull, even when
    // the sequence stood still.
    if (known_seq > stamps->settled_seq) return true;
    return !version && pull_count > stamps->settled_pull;
  }
  // Without stamps the version decides, and here equality is enough: version 40 is passed at
  // known_seq 40. An outcome with neither stamps nor version stays unpassed.
  return version && known_seq >= *version;
}

Result<std::optional<engine::Item>> pending_item(store::Connection& connection, const OutboxRow& op) {
  if (op.kind != OpKind::CreateFile && op.kind != OpKind::CreateFolder && op.kind != OpKind::CreateMount) {
    return std::optional<engine::Item>{};
  }
  auto landed = landed_on_own_node(connection, op);
  if (!landed) return std::unexpected(landed.error());
  const bool closed = op.state == OpState::Done || op.state == OpState::Conflict || op.state == OpState::Cancelled;
  // Closed creates show no item, except a Done one that has landed: until the node arrives by a
  // pull, this keeps the item from vanishing. Failed is not among the closed states, so such a
  // create stays visible.
  if (closed && !*landed) return std::optional<engine::Item>{};
  auto moving = uncommitted_move_target(connection, op);
  if (!moving) return std::unexpected(moving.error());
  if (*moving) return std::optional<engine::Item>{};
  engine::Item item;
  item.id = model::ItemId{op.folder_id, op.node_id};
  if (op.parent_id) item.parent = model::ItemId{op.folder_id, *op.parent_id};
  if (op.name) {
    // The decoded name may have lost bytes that are not valid UTF-8, so the raw bytes are kept
    // next to it.
    item.name = core::utf8::decode_lossy(
        std::string_view(reinterpret_cast<const char*>(op.name->data()), op.name->size()));
    item.name_bytes = *op.name;
  }
  item.is_folder = op.kind != OpKind::CreateFile;
  item.size = op.size.value_or(0);
  item.modified_ms = op.modified_ms.value_or(op.created_ms);
  if (op.content_hash) item.content_hash = *op.content_hash;
  if (op.kind == OpKind::CreateMount) item.mount = op.mount_unit;
  item.materialized = !*landed;
  item.pending = true;
  return std::optional<engine::Item>{std::move(item)};
}

Result<bool> landed_on_own_node(store::Connection& connection, const OutboxRow& op) {
  if (op.state != OpState::Done || !op.outcome_json) return false;
  const auto item = model::outcome_item(*op.outcome_json);
  // An outcome can name another item, as when a create was merged into an existing folder; then
  // this node is not the one to wait for.
  if (!item || item->folder_id != op.folder_id || item->node_id != op.node_id) return false;
  auto folder = tables::get_folder(connection, op.folder_id);
  if (!folder) return std::unexpected(folder.error());
  const std::uint64_t known_seq = *folder ? (*folder)->known_seq : 0;
  const std::uint64_t pull_count = *folder ? (*folder)->pull_count : 0;
  // The answer is true only for a while: it turns false once known_seq or pull_count moves past
  // the outcome.
  return !outcome_passed_at(op, known_seq, pull_count);
}

Result<bool> uncommitted_move_target(store::Connection& connection, const OutboxRow& op) {
  // The create half of a move has committed once its operation is done; open or lapsed, it has not.
  if (op.state == OpState::Done) return false;
  // No ids are passed, so the operation id binds to ?1 and the role to ?2.
  return exists(connection, "SELECT 1 FROM op_deps WHERE op_id = ?1 AND role = ?2", {}, {op.op_id},
                kMoveCreateRole);
}

// Kind and states stand in the SQL as stored integers, so a change of their encoding must be made
// here too. The unary + keeps SQLite from using an index on folder_id for that term, which leaves
// the lookup to node_id.
Result<bool> has_claimed_move_delete(store::Connection& connection, const core::Id16& unit, const core::Id16& node) {
  return exists(connection,
                "SELECT 1 FROM outbox o JOIN op_deps d ON d.op_id = o.op_id WHERE o.node_id = ?2 "
                "AND +o.folder_id = ?1 AND o.kind = 5 AND o.state IN (2, 3) AND d.role = ?3",
                {unit, node}, {}, kMoveDeleteRole);
}

Result<bool> has_landing_op(store::Connection& connection, const core::Id16& unit, const core::Id16& node) {
  auto row = tables::get_node(connection, unit, node);
  if (!row) return std::unexpected(row.error());
  // A node without a row counts as version 0, so a landed outcome with version 1 is already ahead
  // of it.
  const std::uint64_t local = *row ? (*row)->version : 0;
  auto ops = outbox_referencing(connection, unit, node);
  if (!ops) return std::unexpected(ops.error());
  for (const auto& op : *ops) {
    // The query also returns operations that refer to the node in another role; only those on the
    // node itself count.
    if (op.node_id != node) continue;
    auto landed = landed_on_own_node(connection, op);
    if (!landed) return std::unexpected(landed.error());
    if (!*landed || !op.outcome_json) continue;
    const auto version = model::outcome_version(*op.outcome_json);
    // With local version 7, an outcome of version 8 is still landing, while one of version 7 is
    // already in the table.
    if (version && *version > local) return true;
  }
  return false;
}

Result<PendingCreate> pending_create_in(store::Connection& connection, const model::ItemId& item) {
  auto create = visible_create_of(connection, item.folder_id, item.node_id);
  if (!create) return std::unexpected(create.error());
  const auto state_of_item = [&]() -> Result<PendingCreate> {
    auto state = engine::item_state_in(connection, item.folder_id, item.node_id);
    if (!state) return std::unexpected(state.error());
    return PendingCreate{*state};
  };
  if (!*create) return state_of_item();
  const auto& op = **create;
  auto moving = uncommitted_move_target(connection, op);
  if (!moving) return std::unexpected(moving.error());
  // Mount creates and uncommitted move halves answer Landing even while Queued, so the caller is
  // not handed an operation to rewrite or cancel in place.
  if (*moving || op.kind == OpKind::CreateMount) return PendingCreate{engine::ItemState::Landing};
  auto landed = landed_on_own_node(connection, op);
  if (!landed) return std::unexpected(landed.error());
  // Must come before the switch: a landed create is Done and would otherwise fall through to the
  // state of the item in the tables.
  if (*landed) return PendingCreate{engine::ItemState::Landing};
  switch (op.state) {
    case OpState::Queued:
      return PendingCreate{Pending{Pending::Kind::Queued, op}};
    case OpState::Conflict:
    case OpState::Failed:
      // The operation goes along with the answer, so the caller can act on a create that stopped
      // without success.
      return PendingCreate{Pending{Pending::Kind::Stranded, op}};
    case OpState::Uploading:
    case OpState::Committing:
      return PendingCreate{engine::ItemState::Landing};
    case OpState::Done:
    case OpState::Cancelled:
      break;
  }
  return state_of_item();
}

Result<PendingCreate> pending_create(store::Store& store, const model::ItemId& item) {
  return store.with_read([&](store::Connection& connection) { return pending_create_in(connection, item); });
}

Result<std::vector<PendingOp>> pending_ops(store::Store& store, const std::optional<core::Id16>& unit) {
  return store.with_read([&](store::Connection& connection) -> Result<std::vector<PendingOp>> {
    auto rows = pending_outbox(connection, unit);
    if (!rows) return std::unexpected(rows.error());
    std::vector<PendingOp> ops;
    ops.reserve(rows->size());
    for (const auto& row : *rows) {
      // Counted in the same transaction as the rows, so the progress fits the state shown beside
      // it. This costs one lookup per operation.
      auto counts = upload_chunk_counts(connection, row.op_id);
      if (!counts) return std::unexpected(counts.error());
      ops.push_back(PendingOp{row.op_id, row.kind, row.mount_unit, model::ItemId{row.folder_id, row.node_id},
                              row.state, row.attempts, counts->confirmed, counts->total, row.error});
    }
    return ops;
  });
}

Result<Located> locate_parent(store::Connection& connection, const model::ItemId& parent) {
  auto folder = tables::get_folder(connection, parent.folder_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(SyncError::not_found());
  auto node = tables::get_node(connection, parent.folder_id, parent.node_id);
  if (!node) return std::unexpected(node.error());
  if (*node) {
    const auto& row = **node;
    if (row.mount) {
      // A mount point stands for the root of the unit mounted there, so the result names that
      // other unit. Until its folder row, root id and root node are all present, the answer is
      // unavailable for the mounted unit.
      const auto mounted = *row.mount;
      auto mounted_folder = tables::get_folder(connection, mounted);
      if (!mounted_folder) return std::unexpected(mounted_folder.error());
      if (!*mounted_folder) return std::unexpected(SyncError::unavailable(mounted));
      auto root = engine::root_node_of(connection, mounted);
      if (!root) return std::unexpected(root.error());
      if (!*root) return std::unexpected(SyncError::unavailable(mounted));
      auto root_row = tables::get_node(connection, mounted, **root);
      if (!root_row) return std::unexpected(root_row.error());
      if (!*root_row) return std::unexpected(SyncError::unavailable(mounted));
      return Located{std::move(**mounted_folder), **root};
    }
    if (row.kind != 2 || row.trashed) return std::unexpected(SyncError::not_found());
    return Located{std::move(**folder), row.node_id};
  }
  // Without a node row the id may belong to a folder still being created, or to one that ended up
  // under another id; both resolve within the same unit.
  auto id = pending_folder_parent(connection, parent.folder_id, parent.node_id);
  if (!id) return std::unexpected(id.error());
  return Located{std::move(**folder), *id};
}

Result<core::Id16> pending_folder_parent(store::Connection& connection, const core::Id16& unit,
                                         const core::Id16& parent) {
  auto create = visible_create_of(connection, unit, parent);
  if (!create) return std::unexpected(create.error());
  if (*create) {
    const auto& op = **create;
    switch (op.kind) {
      case OpKind::CreateFolder: {
        auto moving = uncommitted_move_target(connection, op);
        if (!moving) return std::unexpected(moving.error());
        auto landed = landed_on_own_node(connection, op);
        if (!landed) return std::unexpected(landed.error());
        // A moving or landed folder is about to get its node, so the caller hears busy and not
        // not_found.
        if (*moving || *landed) return std::unexpected(SyncError::busy(unit));
        // A create that is not Done keeps its own id as parent, so new items can be queued below a
        // folder the server does not have yet.
        if (op.state != OpState::Done) return parent;
        break;
      }
      case OpKind::CreateMount:
        return std::unexpected(SyncError::busy(unit));
      case OpKind::CreateFile:
        return std::unexpected(SyncError::not_found());
      default:
        break;
    }
  }
  auto remaps = tables::persisted_remap(connection, unit);
  if (!remaps) return std::unexpected(remaps.error());
  const core::Id16 at = tables::remap_end(*remaps, parent);
  std::optional<core::Id16> candidate;
  // remap_end gives the id itself back when no remap applies. Only then is the create's own
  // outcome asked whether the folder was merged into another one.
  if (at != parent) {
    candidate = at;
  } else {
    auto again = visible_create_of(connection, unit, parent);
    if (!again) return std::unexpected(again.error());
    if (*again && (*again)->state == OpState::Done && (*again)->outcome_json) {
      const auto& json = *(*again)->outcome_json;
      const auto kind = model::outcome_kind(json);
      const auto item = model::outcome_item(json);
      if (kind && *kind == "merged_into" && item && item->folder_id == unit && item->node_id != parent) {
        candidate = item->node_id;
      }
    }
  }
  if (candidate) {
    auto row = tables::get_node(connection, unit, *candidate);
    if (!row) return std::unexpected(row.error());
    // The replacement must itself be usable as a parent: a node of kind 2, not trashed and not a
    // mount point. Otherwise the state of the original id decides below.
    if (*row && (*row)->kind == 2 && !(*row)->trashed && !(*row)->mount) return *candidate;
  }
  auto state = engine::item_state_in(connection, unit, parent);
  if (!state) return std::unexpected(state.error());
  if (*state == engine::ItemState::Landing) return std::unexpected(SyncError::busy(unit));
  return std::unexpected(SyncError::not_found());
}

}  // namespace kestrove::sync::outbox
