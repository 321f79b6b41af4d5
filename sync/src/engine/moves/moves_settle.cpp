/*
 * Decides when the deletes of a move may leave the source unit's queue, and settles the move once
 * they are done. Before deletes are sent, gate_move_deletes looks at the move's creates: it holds
 * the deletes, calls the move off, marks it duplicate or lets the group go on. After an operation
 * settles, note_settled commits the new place, rebases a delete on its mark or closes the move
 * through finalize_if_settled. The rule behind it is that the source goes only after the item has
 * landed in the target. State lives in the database, inside the caller's transaction.
 */
#include "engine/moves/moves_settle.h"

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/utf8.h"

#include "engine/items/intake_read.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::moves {
namespace {

using outbox::OpState;
using outbox::OutboxRow;
namespace tables = store::tables;

// A missing key, a value that is not text and a document that is not an object all give an empty
// string. That matches none of the kinds create_status looks for, so a malformed outcome falls
// through to lapsed.
std::string text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

void emit_move(const EventSink& events, Level level, std::string_view message, std::int64_t move_id) {
  const Field fields[] = {{"move_id", std::to_string(move_id)}};
  emit(events, level, message, fields);
}

// Sets a queued operation cancelled with an outcome and an error, without its upload plan; a row in another
// state is left alone.
Result<void> cancel_if_queued(store::WriteTx& tx, std::int64_t op_id, std::string_view outcome_json,
                              std::string_view error) {
  if (auto done = tables::cancel_op_if_queued(tx, op_id, outcome_json, error); !done) return done;
  return outbox::delete_upload_chunks(tx, op_id);
}

// The move's deletes, in any unit, that have left the queue.
Result<std::int64_t> deletes_not_queued(store::Connection& connection, std::int64_t move_id) {
  return tables::count_move_deletes(connection, move_id, tables::MoveDeletes::NotQueued);
}

// The folder and node of a create are the planned destination, the same pair commit_moved searches
// by. Once the move is called off, no plan should be left for that pair.
Result<void> forget_planned(store::WriteTx& tx, const std::vector<OutboxRow>& creates) {
  for (const auto& create : creates) {
    if (auto done = tables::forget_planned_moved(tx, create.folder_id, create.node_id); !done) return done;
  }
  return {};
}

// The known_seq and pull_count of the unit being gated, read once per run and written into each
// outcome the gate makes. Both stay 0 when the unit has no row.
struct Stamps {
  std::uint64_t seq = 0;
  std::uint64_t pull = 0;
};

// Cancels the move's queued deletes with the move itself: the item stays at its source.
Result<void> call_off(store::WriteTx& tx, std::int64_t move_id, const std::vector<std::int64_t>& group,
                      const std::vector<OutboxRow>& creates, Stamps stamps, MoveGate& gate) {
  auto move = tables::get_move(tx.connection(), move_id);
  if (!move) return std::unexpected(move.error());
  // Without a move row there is nothing to report the deletes under, so none of them is touched.
  if (!*move) return {};
  // One outcome text serves the whole group, as it names the reason and the stamps but no item.
  const std::string outcome =
      model::encode_outcome_at(model::OpResult{model::OpResult::Failed{std::string(kCancelled)}}, stamps.seq,
                               stamps.pull);
  for (const std::int64_t op_id : group) {
    auto row = outbox::get_outbox(tx.connection(), op_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    if (auto done = cancel_if_queued(tx, op_id, outcome, kCancelled); !done) return std::unexpected(done.error());
    // The row was read before the cancel, so the caller gets the delete as it stood in the queue.
    // Both callers of call_off first check that no delete of the move has left it.
    gate.cancelled_deletes.emplace_back(std::move(**row), **move);
  }
  if (auto done = forget_planned(tx, creates); !done) return std::unexpected(done.error());
  if (auto set = set_move_outcome_if_pending(tx, move_id, MoveOutcome::Cancelled); !set)
    return std::unexpected(set.error());
  return {};
}

// A create lapsed: the move is cancelled when none of its deletes left the queue, else the group goes on.
Result<void> lapsed_branch(store::WriteTx& tx, std::int64_t move_id, const std::vector<std::int64_t>& group,
                           const std::vector<OutboxRow>& creates, Stamps stamps, MoveGate& gate,
                           const EventSink& events) {
  // The count covers the move's deletes in any unit, while the group holds only what is open in
  // this one. A delete already sent elsewhere thus also rules out calling the move off.
  auto moved_on = deletes_not_queued(tx.connection(), move_id);
  if (!moved_on) return std::unexpected(moved_on.error());
  if (*moved_on != 0) {
    emit_move(events, Level::Info, "aanmaak vervallen na het vastleggen; de verwijdergroep gaat door", move_id);
    return {};
  }
  if (auto done = call_off(tx, move_id, group, creates, stamps, gate); !done) return std::unexpected(done.error());
  emit_move(events, Level::Info, "verplaatsing afgebroken: een aanmaak verviel", move_id);
  return {};
}

// Whether this device deleted the node, or a folder above it, in the unit: its newest delete of it is in any
// state but cancelled.
Result<bool> deleted_here(store::Connection& connection, const core::Id16& unit, core::Id16 node) {
  // Goes up one parent per round, so a delete of a folder two levels up is found in the third
  // round. The bound of 256 ends the walk if the parent links form a loop; the answer is then
  // false.
  for (int depth = 0; depth < 256; ++depth) {
    auto latest = outbox::latest_op_of_kind(connection, unit, node, static_cast<std::int64_t>(outbox::OpKind::Delete));
    if (!latest) return std::unexpected(latest.error());
    // Only the newest delete of the node counts. If that one was cancelled, an older one does not
    // matter and the walk goes on to the parent.
    if (*latest && (*latest)->state != OpState::Cancelled) return true;
    auto row = store::tables::get_node(connection, unit, node);
    if (!row) return std::unexpected(row.error());
    // The walk ends at the root, or at a node that has no row, since its parent is then unknown.
    if (!*row || !(*row)->parent_id) return false;
    node = *(*row)->parent_id;
  }
  return false;
}

// Whether the moved item has gone from the target since its creates landed, and not by this device's hand:
// every create is behind the target's pulls, and the item's node there is no longer in the tree, with no
// delete of this device on it or above it and no later move that took it on. Another device deleted it there or
// moved it back to where it came from (where its create may have merged into the very source this move
// deletes).
Result<bool> gone_from_target(store::Connection& connection, std::int64_t move_id,
                              const std::vector<OutboxRow>& creates) {
  auto move = tables::get_move(connection, move_id);
  if (!move) return std::unexpected(move.error());
  // Without creates nothing shows that the item ever reached the target, so it cannot have gone
  // from there.
  if (!*move || creates.empty()) return false;
  // The common case, the item still there, costs these three reads only.
  auto landed = tables::destination_of(connection, {(*move)->source_folder, (*move)->source_node});
  if (!landed) return std::unexpected(landed.error());
  // Only a committed destination in the move's own target unit can be judged here; a plan that was
  // not committed gives none.
  if (!*landed || (*landed)->folder_id != (*move)->target_folder) return false;
  auto node = store::tables::get_node(connection, (*landed)->folder_id, (*landed)->node_id);
  if (!node) return std::unexpected(node.error());
  // A node without a row and a node in the trash both pass on to the checks below, which look for
  // another explanation.
  if (*node && !(*node)->trashed) return false;
  auto target = store::tables::get_folder(connection, (*move)->target_folder);
  if (!target) return std::unexpected(target.error());
  if (!*target) return false;
  for (const auto& create : creates) {
    // Until the target's pulls have passed a create's outcome, its node may be absent simply
    // because it has not been read in yet. One such create is enough to hold back the verdict.
    if (create.folder_id != (*move)->target_folder ||
        !outbox::outcome_passed_at(create, (*target)->known_seq, (*target)->pull_count))
      return false;
  }
  auto onward = tables::destination_of(connection, **landed);
  if (!onward) return std::unexpected(onward.error());
  // A later move took the item on, so it lives on elsewhere and its source here may still be
  // deleted.
  if (*onward) return false;
  auto own = deleted_here(connection, (*landed)->folder_id, (*landed)->node_id);
  if (!own) return std::unexpected(own.error());
  // A delete by this device was its user's own choice, so the item is not treated as vanished and
  // the source is deleted as planned.
  return !*own;
}

// Every create landed, but the moved item has gone from the target by another device's hand: the move is
// called off while none of its deletes left the queue, since deleting the source would leave the item nowhere.
// Returns whether it was called off.
Result<bool> vanished_branch(store::WriteTx& tx, std::int64_t move_id, const std::vector<std::int64_t>& group,
                             const std::vector<OutboxRow>& creates, Stamps stamps, MoveGate& gate,
                             const EventSink& events) {
  auto gone = gone_from_target(tx.connection(), move_id, creates);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return false;
  auto moved_on = deletes_not_queued(tx.connection(), move_id);
  if (!moved_on) return std::unexpected(moved_on.error());
  // With a delete already out, calling off comes too late. False sends the gate on to
  // landed_branch.
  if (*moved_on != 0) return false;
  if (auto done = call_off(tx, move_id, group, creates, stamps, gate); !done) return std::unexpected(done.error());
  emit_move(events, Level::Info, "verplaatsing afgebroken: het onderdeel is uit het doel verdwenen", move_id);
  return true;
}

// Every create landed: the group goes on, unless it is still wholly queued and this device changed a source
// item after the move was planned; then the item stands in both units.
Result<void> landed_branch(store::WriteTx& tx, const core::Id16& unit, std::int64_t move_id,
                           const std::vector<std::int64_t>& group, Stamps stamps, MoveGate& gate,
                           const EventSink& events) {
  for (const std::int64_t op_id : group) {
    auto row = outbox::get_outbox(tx.connection(), op_id);
    if (!row) return std::unexpected(row.error());
    // A duplicate verdict has to hold for the whole group. One row that is missing or has left the
    // queue therefore leaves all of it unchanged, and this check runs in full before the first
    // cancel.
    if (!*row || (*row)->state != OpState::Queued) return {};
  }
  auto changes = tables::own_changes_on_sources(tx.connection(), move_id, unit);
  if (!changes) return std::unexpected(changes.error());
  // No change of this device on a source item means the copy in the target is up to date, and the
  // deletes go on.
  if (*changes == 0) return {};
  auto move = tables::get_move(tx.connection(), move_id);
  if (!move) return std::unexpected(move.error());
  if (!*move) return {};
  for (const std::int64_t op_id : group) {
    auto row = outbox::get_outbox(tx.connection(), op_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // Stored names are raw bytes that need not be valid UTF-8, so they are decoded with
    // replacement before they go into the outcome. A row without a name gives an empty text.
    const std::string name =
        (*row)->name ? core::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>((*row)->name->data()),
                                                                 (*row)->name->size()))
                     : std::string{};
    model::OpResult result{model::OpResult::RemoteWins{{(*row)->folder_id, (*row)->node_id},
                                                       std::string(kDuplicate), name, name}};
    // The text must be made before the result is moved into the gate below, as the move leaves the
    // result without its content.
    const std::string outcome = model::encode_outcome_at(result, stamps.seq, stamps.pull);
    if (auto done = cancel_if_queued(tx, op_id, outcome, kDuplicate); !done) return std::unexpected(done.error());
    gate.duplicate_deletes.emplace_back(std::move(**row), **move, std::move(result));
  }
  // The moved rows stay, unlike in call_off: the creates did land, so the new place remains true
  // although the source is kept as well.
  if (auto set = set_move_outcome_if_pending(tx, move_id, MoveOutcome::Duplicate); !set)
    return std::unexpected(set.error());
  emit_move(events, Level::Info, "verplaatsing dubbel: dit apparaat wijzigde de bron na de momentopname", move_id);
  return {};
}

// Gives the node where the item really ended up, for commit_moved to store. A plain create gives
// its own node, a merge the node it merged into and a conflict copy the node of the copy. None
// means nothing landed, or that the result does not fit the state.
std::optional<core::Id16> landed_node(OpState state, const model::OpResult& result,
                                      const std::optional<core::Id16>& landed) {
  if (state == OpState::Done) {
    if (const auto* done = std::get_if<model::OpResult::Done>(&result.value)) return done->item.node_id;
    if (const auto* merged = std::get_if<model::OpResult::MergedInto>(&result.value)) return merged->item.node_id;
    return std::nullopt;
  }
  if (state == OpState::Conflict) {
    if (const auto* copy = std::get_if<model::OpResult::ConflictCopy>(&result.value)) return copy->copy.node_id;
    // With the same content already in the target no new node was made, so the caller's landed
    // node is used. If the caller has none, the result is none too.
    if (const auto* wins = std::get_if<model::OpResult::RemoteWins>(&result.value);
        wins && wins->reason == kSameContentReason)
      return landed;
  }
  return std::nullopt;
}

// A delete that lost because the node was already deleted counts as gone through: the source is
// gone either way. Any other conflict, a failure or a cancel means the source may still stand.
bool delete_went_through(OpState state, const model::OpResult& result) {
  if (state == OpState::Done) return true;
  if (state != OpState::Conflict) return false;
  const auto* wins = std::get_if<model::OpResult::RemoteWins>(&result.value);
  return wins && wins->reason == kAlreadyDeletedReason;
}

// While a mark of the move is still on its way, the deletes wait: a delete in the same link would leave the
// mark out (the node is gone before it is renamed).
Result<void> hold_behind_marks(store::Connection& connection, const std::vector<std::int64_t>& group,
                               MoveGate& gate) {
  std::vector<std::int64_t> deletes;
  bool marking = false;
  for (const std::int64_t op_id : group) {
    auto row = outbox::get_outbox(connection, op_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // Settled rows block nothing, so a mark that is done no longer keeps the deletes back, and
    // rows cancelled earlier in this gate run are not held.
    const bool open = (*row)->state == OpState::Queued || (*row)->state == OpState::Uploading ||
                      (*row)->state == OpState::Committing;
    if (!open) continue;
    if ((*row)->kind == outbox::OpKind::Rename) {
      marking = true;
    } else {
      deletes.push_back(op_id);
    }
  }
  if (marking && !deletes.empty()) {
    // The marks themselves are not held, or neither side could ever proceed. With an open rename
    // 11 and open deletes 12 and 13, operations 12 and 13 wait and 11 may go.
    gate.held_ops.insert(deletes.begin(), deletes.end());
    gate.behind_marks = true;
  }
  return {};
}

}  // namespace

// Sorts a create into under way, landed or lapsed. Only a conflict needs its outcome read, since
// the item may have reached the target all the same. Whatever cannot be shown to have landed
// counts as lapsed, which leans towards keeping the source.
CreateStatus create_status(const OutboxRow& row) {
  switch (row.state) {
    case OpState::Queued:
    case OpState::Uploading:
    case OpState::Committing:
      return CreateStatus::Pending;
    case OpState::Done:
      return CreateStatus::Landed;
    case OpState::Failed:
    case OpState::Cancelled:
      return CreateStatus::Lapsed;
    case OpState::Conflict:
      break;
  }
  // From here on the row is a conflict, as all other states returned above. Without an outcome
  // there is no sign that it landed.
  if (!row.outcome_json) return CreateStatus::Lapsed;
  // The outcome is read back from the database, which the other program writes too: the strict reader bounds it.
  const auto document = core::parse_json(*row.outcome_json, core::JsonReadOptions{.budget = core::kSmallRecordBudget});
  if (!document) return CreateStatus::Lapsed;
  const auto& outcome = document->root();
  const std::string kind = text_member(outcome, "kind");
  // A conflict copy puts the item in the target under another node, and the same-content case
  // means the target already holds it. Either way the source is no longer the only place.
  if (kind == "conflict_copy") return CreateStatus::Landed;
  if (kind == "remote_wins" && text_member(outcome, "reason") == kSameContentReason) return CreateStatus::Landed;
  return CreateStatus::Lapsed;
}

// Runs once per unit before its deletes are sent. It writes cancels and move outcomes itself, but
// returns the held operations and the rows it cancelled for the caller to act on. Any database
// error ends the run without a gate.
Result<MoveGate> gate_move_deletes(store::WriteTx& tx, const core::Id16& unit, const EventSink& events) {
  auto pairs = tables::open_move_deletes_in(tx.connection(), unit);
  if (!pairs) return std::unexpected(pairs.error());
  auto folder = store::tables::get_folder(tx.connection(), unit);
  if (!folder) return std::unexpected(folder.error());
  const Stamps stamps = *folder ? Stamps{(*folder)->known_seq, (*folder)->pull_count} : Stamps{};

  MoveGate gate;
  for (std::size_t start = 0; start < pairs->size();) {
    const std::int64_t move_id = (*pairs)[start].first;
    std::vector<std::int64_t> group;
    std::size_t end = start;
    // Neighbouring pairs with the same move id form one group, so the pairs must come sorted by
    // move. The pairs (5, 11), (5, 12) and (8, 20) give the group 11 and 12 for move 5, and 20 for
    // move 8.
    for (; end < pairs->size() && (*pairs)[end].first == move_id; ++end) group.push_back((*pairs)[end].second);
    start = end;

    auto creates = tables::ops_of_move(tx.connection(), move_id);
    if (!creates) return std::unexpected(creates.error());
    bool lapsed = false;
    bool pending = false;
    for (const auto& create : *creates) {
      const CreateStatus status = create_status(create);
      lapsed = lapsed || status == CreateStatus::Lapsed;
      pending = pending || status == CreateStatus::Pending;
    }
    Result<void> done;
    // Lapsed goes before pending: one lapsed create decides the matter even while another is still
    // under way, since the move can no longer land whole.
    if (lapsed) {
      done = lapsed_branch(tx, move_id, group, *creates, stamps, gate, events);
    } else if (pending) {
      // Nothing is written for a waiting move. Its operations are just held this time, and a next
      // run looks at the creates again.
      gate.held_ops.insert(group.begin(), group.end());
    } else {
      auto called_off = vanished_branch(tx, move_id, group, *creates, stamps, gate, events);
      if (!called_off) return std::unexpected(called_off.error());
      // A vanished item is checked first, because landed_branch would let the source be deleted.
      // Once the move is called off there is no group left to judge.
      if (!*called_off) done = landed_branch(tx, unit, move_id, group, stamps, gate, events);
    }
    if (!done) return std::unexpected(done.error());
    // A pending move that did not lapse already has its whole group held, marks included. For the
    // others this runs after the branch, so that it sees the states the branch has just written.
    if (!pending) {
      if (auto marked = hold_behind_marks(tx.connection(), group, gate); !marked) return std::unexpected(marked.error());
    }
  }
  return gate;
}

// Judges by the state and result passed in, not by those in the row. The counts taken further down
// come from the database, though, so the operation's new state must be stored in this transaction
// before the call.
Result<std::optional<MoveNotice>> note_settled(store::WriteTx& tx, const OutboxRow& row, OpState state,
                                               const model::OpResult& result, const std::optional<core::Id16>& landed,
                                               std::int64_t now_ms, const EventSink& events) {
  auto dep = tables::move_of_op(tx.connection(), row.op_id);
  if (!dep) return std::unexpected(dep.error());
  if (!*dep) return std::nullopt;
  const std::int64_t move_id = (*dep)->move_id;

  if ((*dep)->role == tables::kRoleCreate) {
    const auto node = landed_node(state, result, landed);
    // A create that did not land leaves its plan open; the next gate run finds it lapsed and
    // decides about the move.
    if (!node) return std::nullopt;
    if (auto done = tables::commit_moved(tx, row.folder_id, row.node_id, *node, now_ms); !done)
      return std::unexpected(done.error());
    emit_move(events, Level::Debug, "aanmaak van een verplaatsing vastgelegd", move_id);
    return std::nullopt;
  }
  if ((*dep)->role == tables::kRoleMark) {
    // The delete builds on the version the mark made: it is this device's own, not a change by another.
    const auto* done = std::get_if<model::OpResult::Done>(&result.value);
    if (state == OpState::Done && done != nullptr && row.base_version) {
      // Passes on the version the mark was based on and the one it made, so that a delete planned
      // on the first can follow to the second. Without it the delete would meet the mark's own
      // version as a change it does not know.
      if (auto rebased = tables::rebase_move_delete(tx, move_id, row.node_id, *row.base_version, done->version);
          !rebased)
        return std::unexpected(rebased.error());
    }
    return std::nullopt;
  }
  if ((*dep)->role != tables::kRoleDelete) return std::nullopt;

  std::optional<MoveNotice> notice;
  // The source could not be deleted, so the item now stands in both units.
  if (!delete_went_through(state, result)) {
    auto changed = set_move_outcome_if_pending(tx, move_id, MoveOutcome::Duplicate);
    if (!changed) return std::unexpected(changed.error());
    // Only the call that really changes the outcome makes a notice. When several deletes of one
    // move fail, the user hears of it once.
    if (*changed) {
      emit_move(events, Level::Info, "verplaatsing dubbel: de bron is intussen gewijzigd", move_id);
      auto move = tables::get_move(tx.connection(), move_id);
      if (!move) return std::unexpected(move.error());
      if (*move) {
        notice = MoveNotice{move_id, {(*move)->source_folder, (*move)->source_node}, MoveOutcome::Duplicate,
                            std::string(kDuplicate)};
      }
    }
  }
  // Read again, as the outcome may have been set just above or by an earlier delete of the same
  // move.
  auto move = tables::get_move(tx.connection(), move_id);
  if (!move) return std::unexpected(move.error());
  if (*move && (*move)->outcome == MoveOutcome::Duplicate) {
    // One part of the source stays, so the deletes still standing are cancelled too instead of
    // leaving half a source. This comes before the count in finalize_if_settled, which would
    // otherwise still find them open.
    if (auto done = tables::cancel_standing_move_deletes(tx, move_id, kDuplicate); !done)
      return std::unexpected(done.error());
  }
  if (auto done = finalize_if_settled(tx, move_id, events); !done) return std::unexpected(done.error());
  return notice;
}

// Only a cancelled delete can complete the move. A cancelled create needs no step here, because
// create_status reads it as lapsed at the next gate run.
Result<void> note_cancelled(store::WriteTx& tx, std::int64_t op_id, const EventSink& events) {
  auto dep = tables::move_of_op(tx.connection(), op_id);
  if (!dep) return std::unexpected(dep.error());
  if (!*dep || (*dep)->role != tables::kRoleDelete) return {};
  return finalize_if_settled(tx, (*dep)->move_id, events);
}

// Does nothing while a delete is still open, so it can be called after each one and the last call
// closes the move.
Result<void> finalize_if_settled(store::WriteTx& tx, std::int64_t move_id, const EventSink& events) {
  auto open = tables::count_move_deletes(tx.connection(), move_id, tables::MoveDeletes::Open);
  if (!open) return std::unexpected(open.error());
  if (*open > 0) return {};
  auto cancelled = tables::count_move_deletes(tx.connection(), move_id, tables::MoveDeletes::Cancelled);
  if (!cancelled) return std::unexpected(cancelled.error());
  // One cancelled delete is enough to make the whole move cancelled: two done and one cancelled
  // gives Cancelled, three done gives Done.
  const MoveOutcome outcome = *cancelled > 0 ? MoveOutcome::Cancelled : MoveOutcome::Done;
  auto changed = tables::set_move_outcome_code(tx, move_id, model::move_outcome_code(outcome));
  if (!changed) return std::unexpected(changed.error());
  if (*changed) emit_move(events, Level::Info, "verplaatsing afgerond", move_id);
  return {};
}

Result<bool> set_move_outcome_if_pending(store::WriteTx& tx, std::int64_t move_id, MoveOutcome outcome) {
  // Meant for Cancelled and Duplicate: any outcome other than Cancelled is written as "duplicate",
  // Done included. A finished move gets its code in finalize_if_settled.
  const std::string_view code = outcome == MoveOutcome::Cancelled ? "cancelled" : "duplicate";
  return tables::set_move_outcome_code(tx, move_id, code);
}

// Reads without changing anything, so it can be asked outside a write transaction. One pending
// create is enough, even next to a lapsed one; deletes that wait only for a mark are not counted.
Result<bool> has_waiting_move_deletes(store::Connection& connection, const core::Id16& unit) {
  auto move_ids = tables::moves_with_open_deletes(connection, unit);
  if (!move_ids) return std::unexpected(move_ids.error());
  for (const std::int64_t move_id : *move_ids) {
    auto creates = tables::ops_of_move(connection, move_id);
    if (!creates) return std::unexpected(creates.error());
    for (const auto& create : *creates) {
      if (create_status(create) == CreateStatus::Pending) return true;
    }
  }
  return false;
}

}  // namespace kestrove::sync::engine::moves
