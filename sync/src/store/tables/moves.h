// The records of moves between units: table `moves` (one row per move, with its outcome), `op_deps` (which
// outbox operations belong to a move: "create" in the target unit, "delete" in the source unit) and `moved`
// (where a moved item went; read backwards, where an item came from).
//
// A move is not one server operation: it is written as creates in the target unit and deletes in the source
// unit, and the deletes go through only once every create has landed (the engine's moves/moves_settle.h
// enforces that, over the steps below). The functions here are thin, exact store steps; none opens, commits or
// rolls back a transaction. Writers take the caller's WriteTx, readers a Connection of either kind of
// transaction.
//
// A `moved` row goes through:
//   planned     plan_moved: new_node is the node planned for the create, at_ms NULL (replaces an older row of
//               the same old item, committed or not)
//   re-planned  replan_moved: the create had to take another node id before it committed
//   committed   commit_moved: the node the create landed on and the time; only now do destination_of and
//               origin_of see the row
//   gone        the delete gate removes the planned rows of a move it cancels
// A `moves` row is never deleted; its outcome leaves "pending" once (moves_settle.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

using model::ItemId;

// The role texts of op_deps, stored as they stand. A "mark" is the rename (same name, same place) that writes,
// in the source unit, the version of a moved item that says where it went, just before the item's delete; it
// goes with the deletes through the move's gate and before them (databases from before it hold none).
inline constexpr std::string_view kRoleCreate = "create";
inline constexpr std::string_view kRoleDelete = "delete";
inline constexpr std::string_view kRoleMark = "mark";

// One `moves` row, fields in the order of kMoveColumns.
struct MoveRow {
  std::int64_t move_id = 0;
  core::Id16 source_folder;
  core::Id16 source_node;
  core::Id16 target_folder;
  model::MoveOutcome outcome = model::MoveOutcome::Pending;
  std::int64_t created_ms = 0;

  bool operator==(const MoveRow&) const = default;
};

inline constexpr std::string_view kMoveColumns = "move_id, source_folder, source_node, target_folder, outcome, created_ms";

// The move and role of one operation.
struct MoveDep {
  std::int64_t move_id = 0;
  std::string role;  // as stored; compare with kRoleCreate and kRoleDelete

  bool operator==(const MoveDep&) const = default;
};

// Maps one result row of kMoveColumns. An outcome text other than the four exact codes, or an id that is NULL
// or not 16 bytes, is a column error (the storage error once a query returns it).
[[nodiscard]] store::DbResult<MoveRow> move_from(const store::Statement& row);

// Writers.
// A new "pending" move written at `now_ms`; its id.
[[nodiscard]] Result<std::int64_t> insert_move(store::WriteTx& tx, const ItemId& source, const core::Id16& target,
                                               std::int64_t now_ms);
// One op_deps row; a second row for the same move and operation fails on the primary key.
[[nodiscard]] Result<void> insert_op_dep(store::WriteTx& tx, std::int64_t move_id, std::int64_t op_id,
                                         std::string_view role);
// The planned row of `old_item` (at_ms NULL), replacing whatever row the item had.
[[nodiscard]] Result<void> plan_moved(store::WriteTx& tx, const ItemId& old_item, const ItemId& new_item);
// Lands the planned rows at (new_folder, planned): new_node becomes `landed`, at_ms is set. Rows that already
// have a time are not touched. True when a row changed.
[[nodiscard]] Result<bool> commit_moved(store::WriteTx& tx, const core::Id16& new_folder, const core::Id16& planned,
                                        const core::Id16& landed, std::int64_t at_ms);
// Points the still planned rows at (new_folder, old_planned) at `new_planned`.
[[nodiscard]] Result<void> replan_moved(store::WriteTx& tx, const core::Id16& new_folder,
                                        const core::Id16& old_planned, const core::Id16& new_planned);

// Readers.
[[nodiscard]] Result<std::optional<MoveDep>> move_of_op(store::Connection& connection, std::int64_t op_id);
// The outbox rows of the move's creates (never its deletes), ascending op_id.
[[nodiscard]] Result<std::vector<outbox::OutboxRow>> ops_of_move(store::Connection& connection, std::int64_t move_id);
[[nodiscard]] Result<std::optional<MoveRow>> get_move(store::Connection& connection, std::int64_t move_id);
// The newest move (highest id) of the item into `target`, whatever its outcome.
[[nodiscard]] Result<std::optional<MoveRow>> latest_move_of(store::Connection& connection, const ItemId& source,
                                                            const core::Id16& target);
// Where the item went, once its create committed; a planned row answers none.
[[nodiscard]] Result<std::optional<ItemId>> destination_of(store::Connection& connection, const ItemId& old_item);
// Where the item went last: of its committed rows, the latest (destination_of takes any one of them).
[[nodiscard]] Result<std::optional<ItemId>> latest_destination_of(store::Connection& connection,
                                                                  const ItemId& old_item);
// What the latest landed create or modify of a move left on `node` in `unit`: the version it made and the
// content it wrote. None when no move landed there, or when the latest one landed without a version of its
// own (its content was already there).
struct LeftByMove {
  std::uint64_t version = 0;
  outbox::Hash32 content_hash{};

  bool operator==(const LeftByMove&) const = default;
};
[[nodiscard]] Result<std::optional<LeftByMove>> left_by_move(store::Connection& connection, const core::Id16& unit,
                                                             const core::Id16& node);
// Where the item came from: of the committed rows leading to it, the latest.
[[nodiscard]] Result<std::optional<ItemId>> origin_of(store::Connection& connection, const ItemId& new_item);

// The delete the move `move_id` wrote for the moved item `node`, if its row is kept (the newest of them).
[[nodiscard]] Result<std::optional<outbox::OutboxRow>> delete_of_move(store::Connection& connection,
                                                                      std::int64_t move_id, const core::Id16& node);

// The steps of settling a move and of what a cancelled move leaves behind (the engine's moves_settle.h and
// moves_lapsed.h decide when to take them).
// Which of a move's deletes (in any unit) count_move_deletes counts.
enum class MoveDeletes {
  NotQueued,  // left the queue (state other than queued)
  Open,       // queued, uploading or committing
  Cancelled,
};
[[nodiscard]] Result<std::int64_t> count_move_deletes(store::Connection& connection, std::int64_t move_id,
                                                      MoveDeletes which);
// This unit's own changes, outside the move, on the items the move deletes: an open modify or rename of one, or
// a create under one that is neither done nor cancelled.
[[nodiscard]] Result<std::int64_t> own_changes_on_sources(store::Connection& connection, std::int64_t move_id,
                                                          const core::Id16& unit);
// (move_id, op_id) of the open deletes and marks of moves in the unit, ascending.
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::int64_t>>> open_move_deletes_in(
    store::Connection& connection, const core::Id16& unit);
// The moves with an open delete in the unit, ascending.
[[nodiscard]] Result<std::vector<std::int64_t>> moves_with_open_deletes(store::Connection& connection,
                                                                        const core::Id16& unit);
// Whether the unit has an open delete of a move.
[[nodiscard]] Result<bool> has_open_move_deletes(store::Connection& connection, const core::Id16& unit);
// Moves the base of the move's open delete of `node` from `from` to `to` (the version its mark committed).
[[nodiscard]] Result<void> rebase_move_delete(store::WriteTx& tx, std::int64_t move_id, const core::Id16& node,
                                              std::uint64_t from, std::uint64_t to);
// Removes the still planned `moved` rows that point at (new_folder, new_node).
[[nodiscard]] Result<void> forget_planned_moved(store::WriteTx& tx, const core::Id16& new_folder,
                                                const core::Id16& new_node);
// "pending" -> `code` on the move's row; true when it changed.
[[nodiscard]] Result<bool> set_move_outcome_code(store::WriteTx& tx, std::int64_t move_id, std::string_view code);
// A queued operation cancelled (state 7) with an outcome and an error; a row in another state is left alone.
[[nodiscard]] Result<void> cancel_op_if_queued(store::WriteTx& tx, std::int64_t op_id, std::string_view outcome_json,
                                               std::string_view error);
// An operation in conflict or failed (states 5, 6) cancelled with `error`; a row in another state is left alone.
[[nodiscard]] Result<void> cancel_op_if_standing(store::WriteTx& tx, std::int64_t op_id, std::string_view error);
// The move's deletes and marks in conflict or failed, cancelled with `error`.
[[nodiscard]] Result<void> cancel_standing_move_deletes(store::WriteTx& tx, std::int64_t move_id,
                                                        std::string_view error);
// The cancelled moves from `source` (of `source_node` only, when given) into `target`.
[[nodiscard]] Result<std::vector<std::int64_t>> cancelled_moves(store::Connection& connection, const core::Id16& source,
                                                                const std::optional<core::Id16>& source_node,
                                                                const core::Id16& target);
// Whether the source unit still holds a node with that content.
[[nodiscard]] Result<bool> content_in_source(store::Connection& connection, const core::Id16& source,
                                             const outbox::Hash32& content_hash);
// How many moves of the item into `target` written at or after `since_ms` became duplicates.
[[nodiscard]] Result<std::uint32_t> count_duplicate_moves_of(store::Connection& connection, const ItemId& item,
                                                             const core::Id16& target, std::int64_t since_ms);

}  // namespace kestrove::sync::store::tables
