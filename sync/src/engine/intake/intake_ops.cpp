/*
 * Queues renames, deletes and restores as outbox rows, and cancels operations again. rename and
 * delete_item first look for a stored node; without one they turn to the pending create, which is
 * rewritten or cancelled in place while queued, gets a separate row when stranded, and answers
 * busy while landing. delete_tree and restore_tree do their reading and writing in one
 * transaction. delete_tree marks its rows with the top item's id as their group, which
 * cancel_open_delete and deleted_loose read back. Spool copies are removed only after the
 * transaction that cancelled their row.
 */
#include "engine/intake/intake_ops.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kestrove/sync/log.h"
#include "kestrove/sync/names.h"

#include "engine/intake/intake.h"
#include "engine/intake/intake_internal.h"
#include "engine/items/intake_read.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace {

namespace tables = store::tables;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

using intake_detail::log_op;

// Either sign is enough: a node without a parent counts as root even when the unit has no root
// recorded, and the recorded root counts even if it has a parent.
bool is_root(const outbox::Target& target) {
  return !target.node.parent_id || (target.root && *target.root == target.node.node_id);
}

// The states in which an operation is still on its way. Conflict and Failed are left out, so an
// operation stuck in one of them does not stop a new delete or restore from being queued.
bool open_state(OpState state) {
  return state == OpState::Queued || state == OpState::Uploading || state == OpState::Committing;
}

// Empty when the store has no node for the item; delete_item then goes on to the pending creates,
// while restore reports not found.
Result<std::optional<outbox::Target>> target_of(Engine& engine, const model::ItemId& item) {
  return engine.with_read([&](store::Connection& connection) { return outbox::read_target(connection, item); });
}

// Sets a row to cancelled with no error text, whatever its state; the caller has decided.
Result<void> mark_cancelled(store::WriteTx& tx, std::int64_t op_id) {
  auto set = outbox::set_outbox_state(tx, op_id, OpState::Cancelled, std::nullopt);
  if (!set) return std::unexpected(set.error());
  return {};
}

// For rows that carry no content and so need no spool copy tied to their transaction.
Result<std::int64_t> insert_one(Engine& engine, const OutboxRow& row) {
  return engine.with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
}

// The parent a move names: a folder node of the unit (never a mount point), or a pending folder create.
Result<core::Id16> move_parent(store::Connection& connection, const core::Id16& unit, const core::Id16& parent) {
  // A node row decides when there is one; only without it is the id looked up among the pending
  // folder creates. The mount test comes before the kind test, so a mount point is reported as a
  // move across units and not as a missing folder. A trashed folder counts as missing.
  auto node = tables::get_node(connection, unit, parent);
  if (!node) return std::unexpected(node.error());
  if (!*node) return outbox::pending_folder_parent(connection, unit, parent);
  if ((*node)->mount) return std::unexpected(outbox::invalid(std::string(kAcrossUnits)));
  if ((*node)->kind != 2 || (*node)->trashed) return std::unexpected(SyncError::not_found());
  return parent;
}

// Fails when `item` is `start` or one of its ancestors (through node rows and visible creates).
Result<void> check_not_below(store::Connection& connection, const core::Id16& unit, const core::Id16& item,
                             const core::Id16& start) {
  // Walks upward from the new parent. Moving A into C, where C lies in B and B lies in A, visits
  // C, B and then A, and is refused. The walk begins at the new parent itself, so moving a folder
  // directly into itself is caught on the first step.
  core::Id16 at = start;
  // The bound ends the walk even when the stored parent links form a loop.
  for (int step = 0; step < kAncestorSteps; ++step) {
    if (at == item) return std::unexpected(outbox::invalid(std::string(kIntoItself)));
    std::optional<core::Id16> next;
    auto node = tables::get_node(connection, unit, at);
    if (!node) return std::unexpected(node.error());
    if (*node) {
      next = (*node)->parent_id;
    } else {
      // A folder that has not been created on the server yet has no node row, so its parent is
      // taken from its create. When neither gives a parent, the top is reached and the move is
      // allowed.
      auto create = outbox::visible_create_of(connection, unit, at);
      if (!create) return std::unexpected(create.error());
      if (*create) next = (*create)->parent_id;
    }
    if (!next) return {};
    at = *next;
  }
  return {};
}

}  // namespace

// Covers renaming and moving alike: the row always carries both the parent and the name, so a
// plain rename passes the current parent as `new_parent`. Returns the id of the new row, or that
// of the create when the create was rewritten.
Result<std::int64_t> rename(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                            const model::ItemId& new_parent, std::string_view new_name) {
  if (auto checked = names::check_name(new_name); !checked) return std::unexpected(checked.error());
  // The outbox row has room for one unit only, the item's, so a parent from another unit could not
  // be expressed in it.
  if (new_parent.folder_id != item.folder_id) return std::unexpected(outbox::invalid(std::string(kAcrossUnits)));
  // What the read hands to the write steps: the node, empty when the item exists only as a create,
  // and the parent id after it passed the checks.
  struct Gathered {
    std::optional<outbox::Target> target;
    core::Id16 parent;
  };
  auto gathered = engine.with_read([&](store::Connection& connection) -> Result<Gathered> {
    auto target = outbox::read_target(connection, item);
    if (!target) return std::unexpected(target.error());
    // The root first: every folder of the unit lies below it, so the cycle check would otherwise answer for it.
    if (*target && is_root(**target)) return std::unexpected(outbox::invalid(std::string(kRenameRoot)));
    auto parent = move_parent(connection, item.folder_id, new_parent.node_id);
    if (!parent) return std::unexpected(parent.error());
    if (auto below = check_not_below(connection, item.folder_id, item.node_id, *parent); !below) {
      return std::unexpected(below.error());
    }
    return Gathered{std::move(*target), *parent};
  });
  if (!gathered) return std::unexpected(gathered.error());
  const std::vector<std::uint8_t> name(new_name.begin(), new_name.end());

  // Key and generation are passed on as they are, from the node or from the stranded create;
  // unlike a modify, a rename does not make a fresh key.
  auto rename_row = [&](std::optional<std::vector<std::uint8_t>> key, std::optional<std::uint32_t> generation) {
    auto row = OutboxRow::make(item.folder_id, item.node_id, OpKind::Rename, engine.now_ms());
    row.base_version = base_version;
    row.parent_id = gathered->parent;
    row.name = name;
    row.wrapped_node_key = std::move(key);
    row.wrap_generation = generation;
    return row;
  };
  auto queue = [&](const OutboxRow& row) -> Result<std::int64_t> {
    auto op_id = insert_with_spool(engine, row, std::nullopt);
    if (!op_id) return op_id;
    log_op(engine, "hernoeming in de outbox", *op_id);
    return op_id;
  };

  if (gathered->target) {
    const auto& target = *gathered->target;
    // The base version is the caller's, while the key is the one stored with the node now.
    return queue(rename_row(target.node.wrapped_node_key, target.node.wrap_generation));
  }
  auto pending = engine.with_store([&](store::Store& store) { return outbox::pending_create(store, item); });
  if (!pending) return std::unexpected(pending.error());
  // As in modify_file: busy while the create is landing, not found for any other bare state.
  if (const auto* state = std::get_if<ItemState>(&*pending)) {
    if (*state == ItemState::Landing) return std::unexpected(SyncError::busy(item.folder_id));
    return std::unexpected(SyncError::not_found());
  }
  const auto& create = std::get<outbox::Pending>(*pending);
  // A stranded create is not rewritten; the rename follows it as a row of its own.
  if (create.kind == outbox::Pending::Kind::Stranded) {
    return queue(rename_row(create.create.wrapped_node_key.value_or(std::vector<std::uint8_t>{}),
                            create.create.wrap_generation.value_or(0)));
  }
  // The create is still unsent, so its own row takes the new place and name and no second
  // operation is needed. The caller's base version plays no part here.
  auto rewritten = engine.with_tx([&](store::WriteTx& tx) -> Result<bool> {
    // The state condition sits in the update itself: a create that changed state since it was read
    // matches no row, and the count of 0 becomes busy below. Parameters go by number, so 1 is the
    // op id at the end of the statement, 2 the parent and 3 the name.
    auto statement = tx.connection().prepare("UPDATE outbox SET parent_id = ?2, name = ?3 WHERE op_id = ?1 AND state = 1");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    const auto parent = gathered->parent;
    if (auto bound = statement->bind_i64(1, create.create.op_id); !bound)
      return std::unexpected(SyncError::from_db(bound.error()));
    if (auto bound = statement->bind_blob(2, parent.bytes); !bound)
      return std::unexpected(SyncError::from_db(bound.error()));
    if (auto bound = statement->bind_blob(3, name); !bound) return std::unexpected(SyncError::from_db(bound.error()));
    auto changed = statement->execute();
    if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
    return *changed == 1;
  });
  if (!rewritten) return std::unexpected(rewritten.error());
  if (!*rewritten) return std::unexpected(SyncError::busy(item.folder_id));
  return create.create.op_id;
}

// The outer optional is empty when the operation was no longer queued and nothing was cancelled.
// The inner one is the spool name of the cancelled row, empty if it had none; removing that file
// is left to the caller.
Result<std::optional<std::optional<std::string>>> cancel_if_queued(Engine& engine, std::int64_t op_id) {
  return engine.with_tx([&](store::WriteTx& tx) { return outbox::cancel_queued_outbox(tx, op_id); });
}

// Queues a delete for this one node and nothing for what lies below it. The row gets no delete
// group, which is how deleted_loose later tells it from a tree delete. For a create still in the
// queue, the create is cancelled instead and its id returned.
Result<std::int64_t> delete_item(Engine& engine, const model::ItemId& item, std::uint64_t base_version) {
  auto target = target_of(engine, item);
  if (!target) return std::unexpected(target.error());
  // Parent and name record the place the item is deleted from.
  auto delete_row = [&](const std::optional<core::Id16>& parent, std::vector<std::uint8_t> name) {
    auto row = OutboxRow::make(item.folder_id, item.node_id, OpKind::Delete, engine.now_ms());
    row.base_version = base_version;
    row.parent_id = parent;
    row.name = std::move(name);
    return row;
  };
  auto queue = [&](const OutboxRow& row) -> Result<std::int64_t> {
    auto op_id = insert_one(engine, row);
    if (!op_id) return op_id;
    log_op(engine, "verwijdering in de outbox", *op_id);
    return op_id;
  };
  if (*target) {
    if (is_root(**target)) return std::unexpected(outbox::invalid(std::string(kDeleteRoot)));
    return queue(delete_row((*target)->node.parent_id, (*target)->node.name));
  }
  auto pending = engine.with_store([&](store::Store& store) { return outbox::pending_create(store, item); });
  if (!pending) return std::unexpected(pending.error());
  if (const auto* state = std::get_if<ItemState>(&*pending)) {
    if (*state == ItemState::Landing) return std::unexpected(SyncError::busy(item.folder_id));
    return std::unexpected(SyncError::not_found());
  }
  const auto& create = std::get<outbox::Pending>(*pending).create;
  // A stranded create gets a real delete row, placed by the parent and name the create carried.
  if (std::get<outbox::Pending>(*pending).kind == outbox::Pending::Kind::Stranded) {
    return queue(delete_row(create.parent_id, create.name.value_or(std::vector<std::uint8_t>{})));
  }
  auto cancelled = cancel_if_queued(engine, create.op_id);
  if (!cancelled) return std::unexpected(cancelled.error());
  // The create left the queue between the read and the cancellation, so it can no longer be
  // withdrawn without a trace.
  if (!*cancelled) return std::unexpected(SyncError::busy(item.folder_id));
  // The copy is removed after the cancellation is stored, so no queued create is left naming a
  // file that is gone.
  if (const auto& spool_name = **cancelled) {
    if (auto removed = spool::spool_remove(engine.spool_side(), engine.local_fs(), *spool_name); !removed) {
      return std::unexpected(removed.error());
    }
  }
  log_op(engine, "nooit verzonden aanmaak geannuleerd", create.op_id);
  return create.op_id;
}

// Queues one delete per node, contents before their folder, and returns the ids in that order.
// `base_version` applies to the top item only; the nodes below use their stored version. The
// result is empty when a delete of the item is already open.
Result<std::vector<std::int64_t>> delete_tree(Engine& engine, const model::ItemId& item, std::uint64_t base_version) {
  // Taken once, so all rows of the tree carry the same time.
  const auto now = engine.now_ms();
  auto queued = engine.with_tx([&](store::WriteTx& tx) -> Result<std::vector<std::int64_t>> {
    auto target = outbox::read_target(tx, item);
    if (!target) return std::unexpected(target.error());
    // Unlike delete_item, this does not cancel a pending create: an item without a node is either
    // unknown or busy.
    if (!*target) {
      auto state = item_state_in(tx, item.folder_id, item.node_id);
      if (!state) return std::unexpected(state.error());
      if (*state == ItemState::Unknown) return std::unexpected(SyncError::not_found());
      return std::unexpected(SyncError::busy(item.folder_id));
    }
    if (is_root(**target)) return std::unexpected(outbox::invalid(std::string(kDeleteRoot)));

    auto pending = outbox::pending_outbox(tx, item.folder_id);
    if (!pending) return std::unexpected(pending.error());
    std::set<core::Id16> open_deletes;
    // Where the renames still on their way put an item (the last one counts): the folder takes what lies
    // below it once they land, not what the stored tree still shows there.
    std::map<core::Id16, const OutboxRow*> renamed_to;
    for (const auto& op : *pending) {
      if (op.kind == OpKind::Delete && open_state(op.state)) open_deletes.insert(op.node_id);
      // The map points into `pending`, so that list must stay alive and unchanged until the walk
      // below is done.
      if (op.kind == OpKind::Rename && open_state(op.state) && op.parent_id) renamed_to[op.node_id] = &op;
    }
    // Asking again while the first delete is on its way queues nothing and is not an error.
    if (open_deletes.contains(item.node_id)) return std::vector<std::int64_t>{};
    // The same renames looked up by destination. If N is being moved from A to B, renamed_to[N]
    // names B and renamed_into[B] holds N: deleting B takes N along, deleting A leaves it out.
    std::multimap<core::Id16, core::Id16> renamed_into;
    for (const auto& [node, rename] : renamed_to) renamed_into.emplace(*rename->parent_id, node);

    // A step of the walk. `visited` is set once a folder's contents are on the stack, so the next
    // time it comes up it is ready for the list.
    struct Entry {
      tables::NodeRow node;
      std::uint64_t base_version;
      bool visited;
    };
    std::vector<Entry> stack{{(*target)->node, base_version, false}};
    std::vector<Entry> order;
    // Each folder is expanded once, so parent links that loop (a damaged tree) cannot make the walk endless.
    std::set<core::Id16> expanded;
    // Depth first, with each folder coming up twice: once to push its contents, once to be listed
    // after them. For a folder A holding file f and folder B, with g in B, the stack yields g, B,
    // f, A.
    while (!stack.empty()) {
      auto entry = std::move(stack.back());
      stack.pop_back();
      // Files, mount points and folders seen before go straight to the list; a mount point is
      // deleted as a single node and what lies behind it is not walked. The insert stands last on
      // purpose: it must only run for a plain folder that is about to be expanded.
      if (entry.node.kind != 2 || entry.visited || entry.node.mount || !expanded.insert(entry.node.node_id).second) {
        order.push_back(std::move(entry));
        continue;
      }
      auto creates = outbox::visible_creates_under(tx, item.folder_id, entry.node.node_id);
      if (!creates) return std::unexpected(creates.error());
      for (const auto& create : *creates) {
        // A create that is on its way or has failed still hangs under this folder, so the whole
        // tree delete is refused as busy. This happens during the walk, before a single row is
        // inserted.
        bool blocks = open_state(create.state) || create.state == OpState::Failed;
        if (!blocks && create.state == OpState::Done) {
          // A finished create blocks only if it landed on its own node; otherwise it is passed
          // over.
          auto landed = outbox::landed_on_own_node(tx, create);
          if (!landed) return std::unexpected(landed.error());
          blocks = *landed;
        }
        if (blocks) return std::unexpected(SyncError::busy(item.folder_id));
      }
      auto children = tables::live_children(tx, item.folder_id, entry.node.node_id);
      if (!children) return std::unexpected(children.error());
      const auto [first_in, end_in] = renamed_into.equal_range(entry.node.node_id);
      for (auto in = first_in; in != end_in; ++in) {
        auto moved_in = tables::get_node(tx, item.folder_id, in->second);
        if (!moved_in) return std::unexpected(moved_in.error());
        // A node already stored under this folder is among the children, and adding it again would
        // queue two deletes for it. Nodes that are gone or trashed need none.
        if (!*moved_in || (*moved_in)->trashed || (*moved_in)->parent_id == entry.node.node_id) continue;
        // Its delete names the place the rename gives it.
        (*moved_in)->parent_id = entry.node.node_id;
        // Only the copy in memory changes; the stored node keeps its old name and parent until the
        // rename lands.
        if (const auto& name = renamed_to.at(in->second)->name) (*moved_in)->name = *name;
        children->push_back(std::move(**moved_in));
      }
      entry.visited = true;
      // Copied before `entry` is moved back onto the stack, because the loop below still compares
      // against it. The folder goes back before its children, so it comes off after them.
      const auto folder = entry.node.node_id;
      stack.push_back(std::move(entry));
      for (auto& child : *children) {
        // A child with an open delete is left to that delete, and its contents are not walked
        // either. One that was already expanded would lead back into a loop.
        if (open_deletes.contains(child.node_id) || expanded.contains(child.node_id)) continue;
        const auto moved = renamed_to.find(child.node_id);
        // A rename is taking this child to another folder, so it is not deleted from here; it is
        // included only if the walk reaches its new parent.
        if (moved != renamed_to.end() && *moved->second->parent_id != folder) continue;
        // Read first, because the next line moves `child` away. This stored version becomes the
        // base version of the child's delete.
        const auto version = child.version;
        stack.push_back(Entry{std::move(child), version, false});
      }
    }

    std::vector<std::int64_t> ids;
    ids.reserve(order.size());
    for (const auto& entry : order) {
      // A node whose delete belongs to a move that has already been claimed makes the whole tree
      // busy.
      auto claimed = outbox::has_claimed_move_delete(tx, item.folder_id, entry.node.node_id);
      if (!claimed) return std::unexpected(claimed.error());
      if (*claimed) return std::unexpected(SyncError::busy(item.folder_id));
      auto row = OutboxRow::make(item.folder_id, entry.node.node_id, OpKind::Delete, now);
      row.base_version = entry.base_version;
      row.parent_id = entry.node.parent_id;
      row.name = entry.node.name;
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return std::unexpected(op_id.error());
      // The top item's own row is put in the group as well, so its group equals its own id;
      // cancel_open_delete uses that to recognise the top of a tree delete.
      if (auto grouped = outbox::set_delete_group(tx, *op_id, item.node_id); !grouped) {
        return std::unexpected(grouped.error());
      }
      ids.push_back(*op_id);
    }
    return ids;
  });
  // Logged once with the number of rows, after the transaction, and not at all when nothing was
  // queued.
  if (queued && !queued->empty()) {
    const Field fields[] = {{"aantal", std::to_string(queued->size())}};
    emit(engine.events(), Level::Debug, "boom verwijderd in de outbox", fields);
  }
  return queued;
}

namespace {

// Puts the node back at the parent and under the name it still has in the store, based on its
// stored version. The time is passed in so that restore_tree can give a whole batch the same one.
OutboxRow restore_row(const model::ItemId& item, const tables::NodeRow& node, std::int64_t now) {
  auto row = OutboxRow::make(item.folder_id, item.node_id, OpKind::Restore, now);
  row.base_version = node.version;
  row.parent_id = node.parent_id;
  row.name = node.name;
  row.wrapped_node_key = node.wrapped_node_key;
  row.wrap_generation = node.wrap_generation;
  return row;
}

}  // namespace

// Strict where restore_tree is lenient: an item that is missing or not in the trash is an error
// here, while there it is skipped.
Result<std::int64_t> restore(Engine& engine, const model::ItemId& item) {
  auto target = target_of(engine, item);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected(SyncError::not_found());
  if (!(*target)->node.trashed) return std::unexpected(outbox::invalid(std::string(kNotTrashed)));
  auto op_id = insert_one(engine, restore_row(item, (*target)->node, engine.now_ms()));
  if (!op_id) return op_id;
  log_op(engine, "terugzetten in de outbox", *op_id);
  return op_id;
}

// Returns how many restores were queued, not how many items were given. Of five items, one with an
// open restore and one not trashed, the result is 3.
Result<std::uint32_t> restore_tree(Engine& engine, std::span<const model::ItemId> items) {
  const auto now = engine.now_ms();
  return engine.with_tx([&](store::WriteTx& tx) -> Result<std::uint32_t> {
    std::uint32_t count = 0;
    for (const auto& item : items) {
      // Read again for each item, within the same transaction, so an item listed twice finds the
      // restore just queued for it and is counted once.
      auto pending = outbox::pending_outbox(tx, item.folder_id);
      if (!pending) return std::unexpected(pending.error());
      const bool open = std::any_of(pending->begin(), pending->end(), [&](const OutboxRow& op) {
        return op.kind == OpKind::Restore && op.node_id == item.node_id && open_state(op.state);
      });
      if (open) continue;
      auto target = outbox::read_target(tx, item);
      if (!target) return std::unexpected(target.error());
      if (!*target || !(*target)->node.trashed) continue;
      if (auto inserted = outbox::insert_outbox(tx, restore_row(item, (*target)->node, now)); !inserted) {
        return std::unexpected(inserted.error());
      }
      ++count;
    }
    return count;
  });
}

// True when the last finished delete of the item stood alone, as delete_item queues it. False when
// that delete was part of a tree, and also when no delete has finished.
Result<bool> deleted_loose(Engine& engine, const model::ItemId& item) {
  return engine.with_read([&](store::Connection& connection) -> Result<bool> {
    auto last = outbox::last_done_delete(connection, item.folder_id, item.node_id);
    if (!last) return std::unexpected(last.error());
    if (!*last) return false;
    auto group = outbox::delete_group(connection, **last);
    if (!group) return std::unexpected(group.error());
    return !group->has_value();
  });
}

// What happens depends on the state found inside the transaction. The transaction hands out the
// name of a spool copy that may be removed, or nothing.
Result<void> cancel(Engine& engine, std::int64_t op_id) {
  auto handed_on = engine.with_tx([&](store::WriteTx& tx) -> Result<std::optional<std::string>> {
    auto row = outbox::get_outbox(tx, op_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SyncError::not_found());
    switch ((*row)->state) {
      // The row's copy is no longer needed once it is cancelled, so its name is passed on for
      // removal.
      case OpState::Queued:
      case OpState::Conflict:
      case OpState::Failed:
        if (auto set = mark_cancelled(tx, op_id); !set) return std::unexpected(set.error());
        return (*row)->spool_name;
      case OpState::Uploading:
        // The push that holds the op still reads its copy; it settles the op and removes the copy.
        if (auto set = mark_cancelled(tx, op_id); !set) return std::unexpected(set.error());
        return std::optional<std::string>{};
      // At this stage the operation can no longer be withdrawn, so it keeps its state and the
      // caller is told to come back.
      case OpState::Committing:
        return std::unexpected(SyncError::busy((*row)->folder_id));
      // Already settled: nothing changes and the call succeeds, so cancelling twice does no harm.
      case OpState::Done:
      case OpState::Cancelled:
        break;
    }
    return std::optional<std::string>{};
  });
  if (!handed_on) return std::unexpected(handed_on.error());
  // Outside the transaction, so the file only disappears once the cancelled state is stored.
  if (*handed_on) {
    if (auto removed = spool::spool_remove(engine.spool_side(), engine.local_fs(), **handed_on); !removed)
      return removed;
  }
  log_op(engine, "opdracht geannuleerd", op_id);
  return {};
}

// Takes back a delete that has not been sent. False when the item has no open delete, busy when
// one of the rows involved has left the queue. No spool copies need removing, since the deletes
// queued here carry no content.
Result<bool> cancel_open_delete(Engine& engine, const model::ItemId& item) {
  return engine.with_tx([&](store::WriteTx& tx) -> Result<bool> {
    auto pending = outbox::pending_outbox(tx, item.folder_id);
    if (!pending) return std::unexpected(pending.error());
    std::vector<OutboxRow> deletes;
    for (auto& op : *pending) {
      if (op.kind == OpKind::Delete && open_state(op.state)) deletes.push_back(std::move(op));
    }
    // The highest op id counts as the newest. These pointers refer into `deletes`, which must not
    // grow from here on.
    const OutboxRow* newest = nullptr;
    for (const auto& op : deletes) {
      if (op.node_id == item.node_id && (!newest || op.op_id > newest->op_id)) newest = &op;
    }
    if (!newest) return false;
    std::vector<const OutboxRow*> to_cancel{newest};
    auto group = outbox::delete_group(tx, newest->op_id);
    if (!group) return std::unexpected(group.error());
    // Only the top of a tree delete takes the rest of its group along. After a tree delete of A
    // with B and g below it, cancelling for A withdraws all three rows; cancelling for B withdraws
    // only B's own row, because its group is A.
    if (*group && **group == item.node_id) {
      for (const auto& op : deletes) {
        if (op.op_id == newest->op_id) continue;
        auto root = outbox::delete_group(tx, op.op_id);
        if (!root) return std::unexpected(root.error());
        if (*root && **root == item.node_id) to_cancel.push_back(&op);
      }
    }
    // All rows are checked before the first one is changed, so a tree delete is not cancelled
    // halfway when one of its rows is already being sent.
    for (const auto* op : to_cancel) {
      if (op->state != OpState::Queued) return std::unexpected(SyncError::busy(item.folder_id));
    }
    for (const auto* op : to_cancel) {
      if (auto set = mark_cancelled(tx, op->op_id); !set) return std::unexpected(set.error());
    }
    return true;
  });
}

}  // namespace kestrove::sync::engine
