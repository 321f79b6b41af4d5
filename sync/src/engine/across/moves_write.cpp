/*
 * Turns a finished plan into outbox rows inside the caller's write transaction. write_in first
 * rereads what the plan relied on, item by item and then the destination, and stops before the
 * first write when something has changed. After that it promotes the spool copies, inserts the
 * move row whose id ties the operations together, and queues target operations, source marks and
 * source deletes in that order. The planned landing places come last. Errors are returned at once
 * with no cleanup here, so the caller must roll the transaction back.
 */
#include "engine/across/moves_write.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "engine/items/intake_read.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/moves.h"

namespace kestrove::sync::engine::across {
namespace {

namespace tables = store::tables;
using outbox::OpKind;
using outbox::OutboxRow;

// A row of any other kind takes the folder path in this code.
constexpr std::uint8_t kFileKind = 1;

// Busy names the unit whose row or open work no longer fits the plan, so the caller can tell
// source from target. Versions must be equal: an item planned at version 7 and now at 8 is
// refused, as is one that was trashed or has vanished. Read errors are passed on as they are, not
// turned into Busy.
Result<void> recheck_item(store::Connection& connection, const Component& component) {
  const NodeRow& planned = component.row;
  const core::Id16& source = planned.folder_id;
  auto now = tables::get_node(connection, source, planned.node_id);
  if (!now) return std::unexpected(now.error());
  if (!*now || (*now)->trashed || (*now)->version != planned.version) return std::unexpected(SyncError::busy(source));
  auto pending = outbox::has_pending_op(connection, source, planned.node_id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return std::unexpected(SyncError::busy(source));
  auto landing = outbox::has_landing_op(connection, source, planned.node_id);
  if (!landing) return std::unexpected(landing.error());
  if (*landing) return std::unexpected(SyncError::busy(source));
  // A create queued under this folder after planning has no component in the plan, so the folder's
  // delete would go out while an item is still arriving inside it.
  if (planned.kind != kFileKind) {
    auto creates = outbox::has_open_create_under(connection, source, planned.node_id);
    if (!creates) return std::unexpected(creates.error());
    if (*creates) return std::unexpected(SyncError::busy(source));
  }
  // target_op either builds a modify on the copy or counts it as already holding the item and
  // writes nothing. Both rest on the copy as planning saw it, so it is checked in its own unit.
  if (component.copy) {
    const core::Id16& target = component.copy->folder_id;
    auto copy = tables::get_node(connection, target, component.copy->node_id);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy || (*copy)->trashed || (*copy)->version != component.copy->version)
      return std::unexpected(SyncError::busy(target));
    auto copy_pending = outbox::has_pending_op(connection, target, component.copy->node_id);
    if (!copy_pending) return std::unexpected(copy_pending.error());
    if (*copy_pending) return std::unexpected(SyncError::busy(target));
  }
  return {};
}

// The destination is resolved again because it may be a mount point: the unit it leads to and the
// parent inside that unit must both still match the plan. The moved item is the first component,
// so its parent stands for the landing folder.
Result<void> recheck_target(store::Connection& connection, const Plan& plan, const ItemId& destination) {
  const core::Id16& target = plan.target.folder_id;
  auto row = tables::get_folder(connection, target);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SyncError::not_found());
  if ((*row)->read_only) return std::unexpected(SyncError::read_only(target));
  auto located = outbox::locate_parent(connection, destination);
  if (!located) return std::unexpected(located.error());
  if (located->folder.folder_id != target) return std::unexpected(SyncError::not_found());
  if (!plan.components.empty() && located->parent != plan.components.front().parent)
    return std::unexpected(SyncError::not_found());

  // A fast component without a copy lands under an id that planning found unused, so that is
  // tested again here. The remaps are read at most once, on first need; a move without such a
  // component skips the read.
  std::optional<tables::RemapMap> remaps;
  for (const auto& component : plan.components) {
    if (!component.fast || component.copy) continue;
    if (!remaps) {
      auto read = tables::persisted_remap(connection, target);
      if (!read) return std::unexpected(read.error());
      remaps = std::move(*read);
    }
    auto free = id_free(connection, target, component.new_id, *remaps);
    if (!free) return std::unexpected(free.error());
    if (!*free) return std::unexpected(SyncError::busy(target));
  }
  return {};
}

// The target operation of a component, or none when its copy already holds the item unchanged.
Result<std::optional<OutboxRow>> target_op(const Plan& plan, const Component& component,
                                           const std::optional<std::string>& spool_name, std::int64_t now_ms) {
  const NodeRow& item = component.row;
  const core::Id16& target = plan.target.folder_id;
  const bool file = item.kind == kFileKind;
  std::optional<OutboxRow> row;
  if (!component.copy) {
    row = OutboxRow::make(target, component.new_id, file ? OpKind::CreateFile : OpKind::CreateFolder, now_ms);
    row->parent_id = component.parent;
    row->name = component.name;
    // A folder has no content, so it carries the digest of empty input and size 0.
    row->content_hash = file ? item.content_hash : core::crypto::blake3({});
    row->size = file ? item.size : 0;
  } else if (component.copy_differs) {
    const NodeRow& copy = *component.copy;
    row = OutboxRow::make(target, copy.node_id, OpKind::Modify, now_ms);
    if (!component.copy_base) return std::unexpected(SyncError::storage_kind("kopie zonder basisversie"));
    // The base is what the earlier move left, not the copy's present version: left at 4 and now at
    // 6, the modify still says 4. Parent and name are the copy's own, so a rename made in the
    // target is kept.
    row->base_version = component.copy_base->version;
    row->base_content_hash = component.copy_base->content_hash;
    row->parent_id = copy.parent_id;
    row->name = copy.name;
    row->content_hash = item.content_hash;
    row->size = item.size;
  } else {
    // The empty result skips only the target side; write_in still marks and deletes the source
    // item.
    return row;
  }
  row->spool_name = spool_name;
  row->modified_ms = item.modified_ms;
  row->wrapped_node_key = component.wrapped_key;
  row->wrap_generation = component.wrap_generation;
  if (component.fast && file) {
    // The source version is stored as a signed 64-bit number, so a version of 2^63 or more would
    // turn negative and is refused.
    if (item.version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(SyncError::storage_kind("versie buiten bereik"));
    row->source = outbox::OutboxSource{plan.source.folder_id, item.node_id, static_cast<std::int64_t>(item.version)};
  }
  return row;
}

}  // namespace

// op_ids receives the target operations, then the marks, then the deletes. A folder with two
// files, one of which has an unchanged copy in the target, gives two target operations, three
// marks and three deletes: eight ids.
Result<Written> write_in(store::WriteTx& tx, const store::Store& store, fs::LocalFs& fs, const Plan& plan,
                         const ItemId& item, const ItemId& destination, std::int64_t now_ms) {
  store::Connection& connection = tx.connection();
  for (const auto& component : plan.components) {
    if (auto checked = recheck_item(connection, component); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = recheck_target(connection, plan, destination); !checked) return std::unexpected(checked.error());

  std::vector<std::optional<std::string>> spool_names;
  spool_names.reserve(plan.components.size());
  // An empty entry for a component without a spool copy keeps spool_names[i] lined up with
  // components[i].
  for (const auto& component : plan.components) {
    if (!component.spool_name) {
      spool_names.emplace_back();
      continue;
    }
    auto final_name = spool::promote(store, fs, tx, *component.spool_name);
    if (!final_name) return std::unexpected(final_name.error());
    spool_names.emplace_back(std::move(*final_name));
  }

  const core::Id16& target = plan.target.folder_id;
  auto move_id = store::tables::insert_move(tx, item, target, now_ms);
  if (!move_id) return std::unexpected(move_id.error());
  Written written{*move_id, {}};
  written.op_ids.reserve(plan.components.size() * 2);

  for (std::size_t i = 0; i < plan.components.size(); ++i) {
    const Component& component = plan.components[i];
    auto row = target_op(plan, component, spool_names[i], now_ms);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto op_id = outbox::insert_outbox(tx, **row);
    if (!op_id) return std::unexpected(op_id.error());
    // The source is set for fast files alone. Their chunk ids and lengths are stored under the
    // operation's id, so the outbox row has to be inserted first.
    if ((*row)->source) {
      std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
      chunks.reserve(component.row.chunks.size());
      for (const auto& chunk : component.row.chunks) chunks.emplace_back(chunk.id, chunk.length);
      if (auto replaced = outbox::replace_upload_chunks(tx, *op_id, chunks); !replaced)
        return std::unexpected(replaced.error());
    }
    if (auto dep = store::tables::insert_op_dep(tx, *move_id, *op_id, store::tables::kRoleCreate); !dep)
      return std::unexpected(dep.error());
    written.op_ids.push_back(*op_id);
  }

  // Each source item first gets a version that names where it went (the mark), then its delete: whoever reads
  // the source unit, whether or not it can read the target, tells the removal from a real one.
  for (const auto& component : plan.components) {
    const NodeRow& source = component.row;
    // The mark names the node that holds the item in the target, which is the reused copy when
    // there is one. Name and parent stay as they were; the extra data is what changes.
    const core::Id16& landed = component.copy ? component.copy->node_id : component.new_id;
    auto extra = core::node::extra::with_moved_to(source.extra, target, landed);
    if (!extra) return std::unexpected(SyncError::from_crypto(extra.error()));
    OutboxRow row = OutboxRow::make(plan.source.folder_id, source.node_id, OpKind::Rename, now_ms);
    row.base_version = source.version;
    row.parent_id = source.parent_id;
    row.name = source.name;
    row.extra = std::move(*extra);
    auto op_id = outbox::insert_outbox(tx, row);
    if (!op_id) return std::unexpected(op_id.error());
    if (auto dep = store::tables::insert_op_dep(tx, *move_id, *op_id, store::tables::kRoleMark); !dep)
      return std::unexpected(dep.error());
    written.op_ids.push_back(*op_id);
  }

  // Reverse plan order deletes children before their parents: a plan of A, A/x, A/y queues y, x,
  // A. The base is the version planning read, the same as the mark's, so a later change by someone
  // else shows against it.
  for (auto component = plan.components.rbegin(); component != plan.components.rend(); ++component) {
    const NodeRow& source = component->row;
    OutboxRow row = OutboxRow::make(plan.source.folder_id, source.node_id, OpKind::Delete, now_ms);
    row.base_version = source.version;
    row.parent_id = source.parent_id;
    row.name = source.name;
    auto op_id = outbox::insert_outbox(tx, row);
    if (!op_id) return std::unexpected(op_id.error());
    if (auto dep = store::tables::insert_op_dep(tx, *move_id, *op_id, store::tables::kRoleDelete); !dep)
      return std::unexpected(dep.error());
    written.op_ids.push_back(*op_id);
  }

  // A reused copy was reached through an earlier move, so just the components landing under new_id
  // get a planned pair of source and target.
  for (const auto& component : plan.components) {
    if (component.copy) continue;
    if (auto planned =
            store::tables::plan_moved(tx, {plan.source.folder_id, component.row.node_id}, {target, component.new_id});
        !planned)
      return std::unexpected(planned.error());
  }
  return written;
}

}  // namespace kestrove::sync::engine::across
