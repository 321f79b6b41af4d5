// The read side of local operations: what an operation needs of an existing item (Target), the open create of
// an item that has no node row yet (Pending), the listing of open operations (PendingOp), the item a create
// shows before its node row exists (pending_item), whether a create has landed on the server while the pulls
// have not brought its node back, and where a new item really goes (locate_parent: through mount points,
// queued folder creates, remaps and merges). The state of an id (engine::item_state_in) is in items.h.
//
// The functions that take a Connection run inside the caller's transaction and write nothing; pending_create
// and pending_ops open one read transaction of their own. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/items/items.h"
#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::outbox {

// What an operation needs of an item that has a node row.
struct Target {
  store::tables::FolderRow folder;
  store::tables::NodeRow node;
  std::optional<core::Id16> root;  // the unit's root node, from its snapshot
};

// The open create of an item without a node row.
struct Pending {
  enum class Kind : std::uint8_t {
    Queued,    // still queued: rewritten or cancelled in place
    Stranded,  // ended in conflict or failed without a node; follow-ups are queued beside it
  };
  Kind kind = Kind::Queued;
  OutboxRow create;
};

// One open operation as the core lists it.
struct PendingOp {
  std::int64_t op_id = 0;
  OpKind kind = OpKind::CreateFile;
  std::optional<core::Id16> mount_unit;  // for a create mount
  model::ItemId item;
  OpState state = OpState::Queued;
  std::uint32_t attempts = 0;
  std::uint32_t uploaded_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::optional<std::string> error;
};

// Where a new child goes: the unit's folder row and the parent node id inside that unit.
struct Located {
  store::tables::FolderRow folder;
  core::Id16 parent;
};

// InvalidName with `text`: a request that can never succeed.
SyncError invalid(std::string text);
// Crypto with the text of a key ring that does not open from the stored state.
SyncError no_ring();

// NotFound without the unit's folders row; none without the item's node row.
[[nodiscard]] Result<std::optional<Target>> read_target(store::Connection& connection, const model::ItemId& item);

// Whether the unit's pulls have moved past the settled outcome of `op`, given the unit's known head sequence
// and pull count. Pure.
bool outcome_passed_at(const OutboxRow& op, std::uint64_t known_seq, std::uint64_t pull_count);
// The item the tree shows for a create the server does not have yet, or a create done on its own node that no
// pull has brought back; none for other kinds, for other closed creates and for the create half of a move
// between units that has not committed.
[[nodiscard]] Result<std::optional<engine::Item>> pending_item(store::Connection& connection, const OutboxRow& op);
// Done on its own unit and node, and no pull has passed the outcome yet.
[[nodiscard]] Result<bool> landed_on_own_node(store::Connection& connection, const OutboxRow& op);
// The create half of a move between units that has not committed.
[[nodiscard]] Result<bool> uncommitted_move_target(store::Connection& connection, const OutboxRow& op);
// The delete half of a move between units on this node is uploading or committing.
[[nodiscard]] Result<bool> has_claimed_move_delete(store::Connection& connection, const core::Id16& unit,
                                                   const core::Id16& node);
// An operation of the node has landed on its own node with a version above the local one.
[[nodiscard]] Result<bool> has_landing_op(store::Connection& connection, const core::Id16& unit,
                                          const core::Id16& node);

// The item's usable open create, or its ItemState when it has none.
using PendingCreate = std::variant<Pending, engine::ItemState>;
[[nodiscard]] Result<PendingCreate> pending_create_in(store::Connection& connection, const model::ItemId& item);
[[nodiscard]] Result<PendingCreate> pending_create(store::Store& store, const model::ItemId& item);
// Operations not done or cancelled, of one unit or of all, oldest first, with their block progress.
[[nodiscard]] Result<std::vector<PendingOp>> pending_ops(store::Store& store, const std::optional<core::Id16>& unit);

// The unit and parent id a child of `parent` lives under. NotFound for an unknown unit, a file, a trashed
// folder or a created file; Unavailable for a mount point whose unit, root or root node is missing; Busy while
// the parent is landing or travelling between units.
[[nodiscard]] Result<Located> locate_parent(store::Connection& connection, const model::ItemId& parent);
// The folder id to use for a parent id without a node row: a pending folder create, else the end of the remap
// chain (tables::remap_end), else the folder the create was merged into.
[[nodiscard]] Result<core::Id16> pending_folder_parent(store::Connection& connection, const core::Id16& unit,
                                                       const core::Id16& parent);

}  // namespace kestrove::sync::outbox
