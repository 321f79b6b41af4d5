// Settling moves between units and holding their deletes. A move's deletes form one group that depends on all
// of its creates: the item leaves the source unit only once every create reached the target.
//
//   gate_move_deletes   once per push round of a unit, in its claim transaction: per move with open deletes in
//                       the unit, the group is held (a create still pending), cancelled with the move (a create
//                       lapsed and no delete left the queue), cancelled with the move as well when every create
//                       landed but a later pull shows the moved item gone from the target by another device's
//                       hand and no delete left the queue (deleting the source would leave it nowhere), turned
//                       into duplicates (every create landed, the group still queued, and this device changed a
//                       source item meanwhile) or let go; a group let go holds its deletes while one of its
//                       marks (the version that names where the item went) is still open
//   note_settled        in the transaction that settled an operation of a move: lands the create's `moved` row;
//                       a landed mark moves its delete onto the version it made; a delete that did not go
//                       through makes the move a duplicate
//   note_cancelled      a delete of a move cancelled locally may finish the move
//   finalize_if_settled pending -> done or cancelled once no delete of the move is open
//
// A move's outcome leaves "pending" once: every update is conditional on "pending", so of two writers (this
// process and the other program) the first wins and the later changes nothing. None of these functions opens a
// transaction; they run inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"

#include "store/tables/moves.h"
#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::engine::moves {

using model::ItemId;
using model::MoveOutcome;

// Error and remote-wins reason of a delete that became a duplicate; message of the duplicate notice.
inline constexpr std::string_view kDuplicate =
    "Een ander heeft het origineel intussen gewijzigd; het staat nu in beide gedeelde mappen.";
// Failure and error of a delete cancelled because a create lapsed.
inline constexpr std::string_view kCancelled = "Verplaatsen is afgebroken; het origineel blijft staan.";
// The remote-wins reason that makes a conflicted create count as landed.
inline constexpr std::string_view kSameContentReason = "Dezelfde inhoud stond er al.";
// The remote-wins reason that makes a conflicted delete count as done.
inline constexpr std::string_view kAlreadyDeletedReason = "Dit onderdeel was al verwijderd.";

// The state of one create of a move. Codes are fixed.
enum class CreateStatus : std::uint8_t { Landed = 0, Pending = 1, Lapsed = 2 };

// From the row alone: queued, uploading, committing are pending; done is landed; failed and cancelled lapsed;
// conflict is landed for a conflict copy or a remote-wins with exactly kSameContentReason, else lapsed (also
// when the outcome is missing or does not parse).
CreateStatus create_status(const outbox::OutboxRow& row);

// The result of gating one unit's move deletes.
struct MoveGate {
  // Deletes cancelled because a create of their move lapsed: the row as read before (queued), the move as read
  // before its outcome changed.
  std::vector<std::tuple<outbox::OutboxRow, store::tables::MoveRow>> cancelled_deletes;
  // Deletes cancelled because this device changed a source item of their move, with the stored result.
  std::vector<std::tuple<outbox::OutboxRow, store::tables::MoveRow, model::OpResult>> duplicate_deletes;
  // Open deletes of moves that still have a pending create: the round does not claim them.
  std::set<std::int64_t> held_ops;
  // Some of held_ops wait only for marks or renames claimed in this round: the push takes another round for them.
  bool behind_marks = false;
};

// That a move was cancelled or became a duplicate, for the push report.
using model::MoveNotice;

[[nodiscard]] Result<MoveGate> gate_move_deletes(store::WriteTx& tx, const core::Id16& unit, const EventSink& events);

// After the operation `row` was settled in `state` with `result` (written just before, in this transaction).
// `landed` is the node a create counted as landed by kSameContentReason stands on, when the caller knows it.
// Only the call that made the move a duplicate returns a notice.
[[nodiscard]] Result<std::optional<MoveNotice>> note_settled(store::WriteTx& tx, const outbox::OutboxRow& row,
                                                             outbox::OpState state, const model::OpResult& result,
                                                             const std::optional<core::Id16>& landed,
                                                             std::int64_t now_ms, const EventSink& events);
// After the operation was cancelled locally, in the same transaction.
[[nodiscard]] Result<void> note_cancelled(store::WriteTx& tx, std::int64_t op_id, const EventSink& events);
[[nodiscard]] Result<void> finalize_if_settled(store::WriteTx& tx, std::int64_t move_id, const EventSink& events);
// "pending" -> "cancelled" for Cancelled, "duplicate" for any other value. True when the row changed.
[[nodiscard]] Result<bool> set_move_outcome_if_pending(store::WriteTx& tx, std::int64_t move_id, MoveOutcome outcome);

// (Whether the unit has an open delete of a move: store::tables::has_open_move_deletes.)
// Whether one of the moves with an open delete in the unit still waits for a pending create.
[[nodiscard]] Result<bool> has_waiting_move_deletes(store::Connection& connection, const core::Id16& unit);
// (Whether an item's move delete is already claimed is the intake's question: outbox::has_claimed_move_delete.)

}  // namespace kestrove::sync::engine::moves
