/*
 * Stores the results of push operations in the outbox and, in the same write transaction, carries
 * through what follows from them: later operations move onto a conflict copy or a new base
 * version, moves between units hear of the outcome, and the unit's marks or pause change. The
 * functions that take a WriteTx do the store work; those that take an Engine open the transaction
 * and keep the Tally. Rows may have changed hands since the round claimed them, so the store's
 * answer decides what happens next, not the row the round holds. Spool copies are removed after
 * the transaction has succeeded, since a rollback could not bring a file back.
 */
#include "engine/core/status_words.h"
#include "engine/push/settle.h"

#include <string>
#include <utility>
#include <variant>

#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

#include "engine/core/facts.h"
#include "engine/moves/moves_settle.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/outbox/settle_many.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {
namespace {

using outbox::OpKind;
using outbox::OpState;

// What the settlement reads of the unit's row: the pull count it stamps (0 without a row) and its read-only mark.
struct UnitMarks {
  std::uint64_t pull_count = 0;
  bool read_only = false;
};

// A unit without a row is not an error: the default marks let the settlement go on, stamp its
// outcomes with pull count 0 and skip the clearing of the read-only mark.
Result<UnitMarks> marks_of(store::Connection& connection, const core::Id16& unit) {
  auto folder = store::tables::get_folder(connection, unit);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return UnitMarks{};
  return UnitMarks{(*folder)->pull_count, (*folder)->read_only};
}

// Link and single settlements both rebase through here. `excluded` is the operation whose own
// settlement causes the rebase; it must keep the base it was made on. Returns the number of rows
// moved.
Result<std::uint32_t> apply_rebase(store::WriteTx& tx, const core::Id16& unit, const Rebase& rebase,
                                   std::int64_t excluded) {
  return outbox::rebase_outbox(tx, unit, rebase.node_id, rebase.from_version, rebase.to_version,
                               rebase.content_hash, excluded, rebase.renames_only);
}

// The node's operations that follow its conflict copy are those queued on the version the copied edit was made on
// (or an older one): the device's later edits of the file, which build on that edit's content. An operation made
// on a later version (a pull showed another device's change in between) builds on that version and stays on the
// node, as does everything queued after it. The op id bound of the redirect: `bound`, or that operation's id.
Result<std::int64_t> follower_bound(store::Connection& connection, const core::Id16& unit,
                                    const outbox::OutboxRow& copied, std::int64_t bound) {
  // Without a base version there is nothing to compare later edits with, so the caller's bound
  // stands and no follower is held back.
  if (!copied.base_version) return bound;
  auto open = outbox::open_ops_of_node(connection, unit, copied.node_id);
  if (!open) return std::unexpected(open.error());
  for (const auto& row : *open) {
    if (row.node_id != copied.node_id || row.op_id <= copied.op_id || row.op_id >= bound) continue;
    // Each hit lowers the bound and rows at or past it are skipped, so the result is the smallest
    // such op id whatever the order of the rows. Example: the copied edit is op 5 on version 3 and
    // the bound is 20. Op 7 on version 3 changes nothing, op 9 on version 4 lowers the bound to 9,
    // and op 12 on version 3 is then out of range: only op 7 follows the copy.
    if (row.base_version && *row.base_version > *copied.base_version) bound = row.op_id;
  }
  return bound;
}

// The redirect of a conflict copy's followers, a link's (Settled::redirect) or a single settlement's (FollowCopy).
Result<void> follow_copy_in(store::WriteTx& tx, const core::FolderKeyRing* ring, const core::Id16& unit,
                            const outbox::OutboxRow& copied, const core::Id16& from, const core::Id16& to,
                            std::int64_t op_id_bound) {
  // Worked out before the redirect, because it looks the followers up by the node they are still
  // on. The copied operation itself is passed on as the excluded one, so its settled row keeps
  // naming its original node.
  auto bound = follower_bound(tx.connection(), unit, copied, op_id_bound);
  if (!bound) return std::unexpected(bound.error());
  auto moved = redirect_ops_in(tx, ring, unit, from, to, *bound, copied.op_id);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// Silent when nothing moved, so a log line means that at least one row got a new base.
void log_rebased(const EventSink& events, std::string_view message, std::uint32_t rebased) {
  if (rebased == 0) return;
  Field fields[] = {{"rebased", std::to_string(rebased)}};
  emit(events, Level::Debug, message, fields);
}

}  // namespace

// Used by the single settlement only; a link settlement stores its outcomes without error text.
std::optional<std::string> outcome_error(const model::OpResult& result) {
  if (const auto* wins = std::get_if<model::OpResult::RemoteWins>(&result.value)) return wins->reason;
  if (const auto* failed = std::get_if<model::OpResult::Failed>(&result.value)) return failed->message;
  return std::nullopt;
}

// Works in two passes: first the node keys are made to fit `to`, then the rows are pointed at it.
// The keys have to come first, since the rows are found by `from`. Both passes run in the caller's
// transaction, so an error returned halfway must make the caller roll back. The count comes from
// the second pass and says nothing about how many keys were wrapped again.
Result<std::uint32_t> redirect_ops_in(store::WriteTx& tx, const core::FolderKeyRing* ring, const core::Id16& unit,
                                      const core::Id16& from, const core::Id16& to, std::int64_t op_id_bound,
                                      std::int64_t excluded_op_id) {
  // A node key is wrapped with its node id as associated data: once a row names `to`, a key wrapped for `from`
  // no longer opens. Such keys are wrapped again for `to` under the ring's current key, and a block plan cut for
  // `from` (the blocks are sealed for the effective node, else for the row's own) is dropped. The key must open
  // for `to` itself: an effective node the row still has is written anew by the next round's resolution, which
  // lands the row on `to`.
  if (ring != nullptr) {
    // Without a ring this pass is skipped and the rows are still redirected, with their keys as
    // they were.
    auto open = outbox::open_ops_of_node(tx.connection(), unit, from);
    if (!open) return std::unexpected(open.error());
    for (const auto& row : *open) {
      // Has to select the same rows as the redirect at the end. A key wrapped for `to` on a row
      // that stays on `from` would no longer open there.
      if (row.node_id != from || row.op_id >= op_id_bound || row.op_id == excluded_op_id) continue;
      if (!row.wrapped_node_key) continue;
      auto key = push::op_key(*ring, row);
      if (!key) continue;  // opens under neither id already; the round fails that operation with its own text
      // A key that already opens for `to` is kept, and so is the row's block plan.
      if (core::node::unwrap_node_key(*ring, unit, to, *row.wrapped_node_key)) continue;
      const auto wrapped =
          core::node::wrap_node_key((*key)->key.view(), ring->current(), unit, to, core::system_random());
      // The generation is stored together with the wrap: the new wrap is made under the ring's
      // current key, so the generation the row had before no longer describes it.
      if (auto set = outbox::set_outbox_wrap(tx, row.op_id, wrapped, ring->generation()); !set) {
        return std::unexpected(set.error());
      }
      // A row without an effective node counts as being on `from` and loses its plan, as does one
      // whose effective node is `from`. With any other effective node the blocks were sealed for
      // that node, and the plan stays.
      if (row.effective_node_id.value_or(from) == from) {
        if (auto dropped = outbox::delete_upload_chunks(tx, row.op_id); !dropped) {
          return std::unexpected(dropped.error());
        }
      }
    }
  }
  return outbox::redirect_outbox_node(tx, unit, from, to, op_id_bound, excluded_op_id);
}

std::vector<Settled> to_settled(std::vector<LinkOutcome> outcomes) {
  std::vector<Settled> settled;
  settled.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    std::optional<std::pair<core::Id16, core::Id16>> redirect;
    // `copy` points into outcome.result, so the redirect must be complete before the push_back
    // below moves the row and the result away.
    if (const auto* copy = std::get_if<model::OpResult::ConflictCopy>(&outcome.result.value)) {
      // When the copy kept the original's node id there is no other node to follow, and later
      // edits stay where they are. For kinds other than Modify no redirect is made, even when the
      // result is a conflict copy.
      if (outcome.row.kind == OpKind::Modify && copy->original.node_id != copy->copy.node_id) {
        redirect.emplace(outcome.row.node_id, copy->copy.node_id);
      }
    }
    settled.push_back(Settled{std::move(outcome.row), std::move(outcome.result), redirect, outcome.state});
  }
  return settled;
}

namespace {

// One operation of the link settled alone: its row, then the followers of its conflict copy and its move's
// bookkeeping.
Result<void> settle_alone_in(store::WriteTx& tx, const LinkSettle& link, const Settled& one, std::uint64_t pull_count,
                             std::int64_t now_ms, const EventSink& events, LinkSettlement& settlement) {
  const std::string outcome = model::encode_outcome_at(one.result, link.settle_seq, pull_count);
  auto changed = outbox::settle_outbox(tx, one.row.op_id, one.state, outcome, std::nullopt);
  if (!changed) return std::unexpected(changed.error());
  // Someone else has dealt with this row. Returning here also keeps its followers and its move
  // untouched, because those steps belong to the settlement that did write the row.
  if (!*changed) {
    settlement.untouched.insert(one.row.op_id);
    return {};
  }
  settlement.changed.push_back(one.row.op_id);
  // The bound is exclusive, hence the + 1: with claimed_max 12 the bound is 13, so op 12 can still
  // follow the copy and op 13, queued after the claim, stays. follower_bound may lower it further.
  if (one.redirect) {
    auto followed = follow_copy_in(tx, link.ring, link.unit, one.row, one.redirect->first, one.redirect->second,
                                   link.claimed_max + 1);
    if (!followed) return std::unexpected(followed.error());
  }
  auto notice = moves::note_settled(tx, one.row, one.state, one.result, std::nullopt, now_ms, events);
  if (!notice) return std::unexpected(notice.error());
  if (*notice) settlement.notices.push_back(std::move(**notice));
  return {};
}

// The link's operations in order. An operation whose settlement is its row's write alone (no conflict copy to
// follow, no move to note) is settled together with its neighbours of the same kind, a slice at a time
// (outbox::settle_outbox_many): those writes touch nothing but their own rows, so the slice leaves every row as
// one call per operation would. Every other operation is settled alone at its place in the order. Which of them
// belong to a move is asked once, before any is settled: settling changes no row of op_deps.
Result<LinkSettlement> settle_ops_in(store::WriteTx& tx, const LinkSettle& link, std::uint64_t pull_count,
                                     std::int64_t now_ms, const EventSink& events) {
  LinkSettlement settlement;
  const std::vector<Settled>& all = link.settled;
  std::vector<std::int64_t> ids;
  ids.reserve(all.size());
  for (const auto& one : all) ids.push_back(one.row.op_id);
  auto in_moves = outbox::ops_in_moves(tx.connection(), ids);
  if (!in_moves) return std::unexpected(in_moves.error());
  auto alone = [&](const Settled& one) { return one.redirect.has_value() || in_moves->contains(one.row.op_id); };

  // Walks the list once from front to back. With operations a, b, C, d, where only C must be
  // settled alone, it writes the slice a-b, then C, then the slice d, so `changed` keeps the order
  // of the list.
  std::size_t start = 0;
  while (start < all.size()) {
    if (alone(all[start])) {
      if (auto settled = settle_alone_in(tx, link, all[start], pull_count, now_ms, events, settlement); !settled) {
        return std::unexpected(settled.error());
      }
      ++start;
      continue;
    }
    // all[start] is known not to be alone, so the slice holds at least that one and the outer loop
    // advances, provided kSettleSlice is above 0.
    std::size_t end = start;
    while (end < all.size() && end - start < outbox::kSettleSlice && !alone(all[end])) ++end;
    std::vector<outbox::SettleRow> rows;
    rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      rows.push_back(outbox::SettleRow{all[i].row.op_id, all[i].state,
                                       model::encode_outcome_at(all[i].result, link.settle_seq, pull_count),
                                       std::nullopt});
    }
    auto changed = outbox::settle_outbox_many(tx, rows);
    if (!changed) return std::unexpected(changed.error());
    for (std::size_t i = start; i < end; ++i) {
      const std::int64_t op_id = all[i].row.op_id;
      // The flags run parallel to `rows`, not to the whole list: in a slice that starts at 2,
      // operation 3 reads flag 1.
      if ((*changed)[i - start]) {
        settlement.changed.push_back(op_id);
      } else {
        settlement.untouched.insert(op_id);
      }
    }
    start = end;
  }
  return settlement;
}

// `now_ms` is a parameter of its own because the two callers take the time from different places;
// link.now_ms is not read here.
Result<LinkSettlement> settle_link_at(store::WriteTx& tx, const LinkSettle& link, std::int64_t now_ms,
                                      const EventSink& events) {
  // Read once, before anything is written: all outcomes of the link carry the same pull count, and
  // the read-only mark found here decides the last step.
  auto marks = marks_of(tx.connection(), link.unit);
  if (!marks) return std::unexpected(marks.error());

  auto settled = settle_ops_in(tx, link, marks->pull_count, now_ms, events);
  if (!settled) return std::unexpected(settled.error());
  LinkSettlement settlement = std::move(*settled);

  // Comes after the redirects of settle_ops_in, so a rebase of a copy's node also reaches the
  // operations that have just moved there.
  for (const auto& rebase : link.rebases) {
    auto moved = apply_rebase(tx, link.unit, rebase.rebase, rebase.excluded_op_id);
    if (!moved) return std::unexpected(moved.error());
    settlement.rebased += *moved;
  }
  log_rebased(events, "R17: latere opdrachten herbaseerd", settlement.rebased);

  // Through the rights watch, so that the unit's items are listed again as writable.
  if (marks->read_only) {
    if (auto cleared = store::tables::set_folder_read_only(tx, link.unit, false, read_only_rule()); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  return settlement;
}

}  // namespace

Result<LinkSettlement> settle_link_in(store::WriteTx& tx, const LinkSettle& link, const EventSink& events) {
  return settle_link_at(tx, link, link.now_ms, events);
}

// Takes the time from the store inside the transaction and ignores link.now_ms, which counts only
// for settle_link_in.
Result<LinkSettlement> settle_link(Engine& engine, const LinkSettle& link) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return settle_link_at(tx, link, store.now_ms(), engine.events()); });
  });
}

Result<SettledOne> settle_one_in(store::WriteTx& tx, std::string_view holder, std::int64_t now_ms,
                                 const SettleOne& settle, const EventSink& events) {
  const core::Id16& unit = settle.row.folder_id;
  auto held = store::tables::holds_lease(tx.connection(), unit, holder, now_ms);
  if (!held) return std::unexpected(held.error());
  // A default SettledOne says NotOurs. The lease is checked before the first write, so the
  // caller's transaction has nothing to undo.
  if (!*held) return SettledOne{};

  auto marks = marks_of(tx.connection(), unit);
  if (!marks) return std::unexpected(marks.error());
  const std::string outcome = model::encode_outcome_at(settle.result, settle.settled_seq, marks->pull_count);
  auto changed = outbox::settle_outbox(tx, settle.row.op_id, settle.state, outcome, outcome_error(settle.result));
  if (!changed) return std::unexpected(changed.error());
  // Same answer as for a lost lease: the row was no longer open to this settlement. All that
  // follows depends on this write having taken effect.
  if (!*changed) return SettledOne{};

  // settle.row is the round's view, and the stored row may still name a source that the round has
  // dropped. Only a failure brings the two in line; for other states the stored source is not
  // touched here.
  if (settle.state == OpState::Failed && !settle.row.source) {
    if (auto cleared = outbox::clear_outbox_source(tx, settle.row.op_id); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  if (settle.follow) {
    const auto& follow = *settle.follow;
    auto followed = follow_copy_in(tx, follow.ring, unit, settle.row, follow.from, follow.to, follow.op_id_bound);
    if (!followed) return std::unexpected(followed.error());
  }
  auto notice = moves::note_settled(tx, settle.row, settle.state, settle.result, settle.landed, now_ms, events);
  if (!notice) return std::unexpected(notice.error());
  std::uint32_t rebased = 0;
  for (const auto& rebase : settle.rebases) {
    // The operation excludes itself, so that only the node's other open operations move to the new
    // base.
    auto moved = apply_rebase(tx, unit, rebase, settle.row.op_id);
    if (!moved) return std::unexpected(moved.error());
    rebased += *moved;
  }
  log_rebased(events, "R17a: latere opdrachten herbaseerd", rebased);
  return SettledOne{SettleAnswer::Written, std::move(*notice)};
}

// An id whose row is not committing is passed over without an error, as the answer in `moved` is
// not looked at. A store error stops the loop and is returned from the transaction body, so no id
// is moved on its own.
Result<void> back_to_uploading(Engine& engine, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      for (std::int64_t op_id : op_ids) {
        auto moved = outbox::advance_outbox(tx, op_id, OpState::Committing, OpState::Uploading);
        if (!moved) return std::unexpected(moved.error());
      }
      return {};
    });
  });
}

OpRef op_ref(const outbox::OutboxRow& row) { return OpRef{row.op_id, row.kind, row.mount_unit}; }

namespace {

// Replaces an outcome noted earlier for the same op id, so the tally holds one entry per operation
// and the latest call counts.
void note_deferred(Tally& tally, const OpRef& op, model::PauseReason reason) {
  tally.outcomes.insert_or_assign(
      op.op_id, OpOutcome{op.op_id, op.kind, op.mount_unit, model::OpResult{model::OpResult::Deferred{reason}}});
}

void debug_op(const Engine& engine, std::string_view message, std::int64_t op_id) {
  Field fields[] = {{"op_id", std::to_string(op_id)}};
  emit(engine.events(), Level::Debug, message, fields);
}

}  // namespace

Result<void> settle_moved(Engine& engine, std::vector<Rebase> rebases, const outbox::OutboxRow& row,
                          model::OpResult result, outbox::OpState state, Tally& tally, std::uint64_t settled_seq,
                          std::optional<core::Id16> landed, std::optional<FollowCopy> follow) {
  // `result` is copied here, not moved, because the tally still needs it once the transaction has
  // succeeded.
  const SettleOne one{row, result, state, settled_seq, std::move(rebases), landed, follow};
  auto answer = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      return settle_one_in(tx, engine.settings().holder, store.now_ms(), one, engine.events());
    });
  });
  if (!answer) return std::unexpected(answer.error());
  // Not an error for the round: the operation is reported as deferred, and its spool copy stays
  // for whoever holds the row now.
  if (answer->answer == SettleAnswer::NotOurs) {
    debug_op(engine, "opdracht niet meer van deze ronde (lease verlopen of door een ander afgehandeld); niet overschreven",
             row.op_id);
    note_deferred(tally, op_ref(row), model::PauseReason::Busy);
    return {};
  }
  // A failed operation keeps its spool copy; in any other state the copy is removed now that the
  // outcome is stored.
  if (state != outbox::OpState::Failed) remove_spool(engine, row.spool_name);
  tally.note(row, std::move(result));
  if (answer->notice) tally.notice(std::move(*answer->notice));
  return {};
}

Result<void> settle_with(Engine& engine, std::vector<Rebase> rebases, const outbox::OutboxRow& row,
                         model::OpResult result, outbox::OpState state, Tally& tally, std::uint64_t settled_seq,
                         std::optional<FollowCopy> follow) {
  return settle_moved(engine, std::move(rebases), row, std::move(result), state, tally, settled_seq, std::nullopt,
                      follow);
}

Result<void> settle(Engine& engine, const outbox::OutboxRow& row, model::OpResult result, outbox::OpState state,
                    Tally& tally, std::uint64_t settled_seq) {
  return settle_with(engine, {}, row, std::move(result), state, tally, settled_seq);
}

Result<CancelledRow> release_cancelled_in(store::WriteTx& tx, std::int64_t op_id, const EventSink& events) {
  auto stored = outbox::get_outbox(tx.connection(), op_id);
  if (!stored) return std::unexpected(stored.error());
  // A row that no longer exists gets the same answer as one in another state: not cancelled,
  // nothing changed.
  if (!*stored || (*stored)->state != outbox::OpState::Cancelled) return CancelledRow{};
  if (auto dropped = outbox::delete_upload_chunks(tx, op_id); !dropped) return std::unexpected(dropped.error());
  if (auto cleared = outbox::clear_cancelled_spool_name(tx, op_id); !cleared) return std::unexpected(cleared.error());
  if (auto noted = moves::note_cancelled(tx, op_id, events); !noted) return std::unexpected(noted.error());
  // The name comes from the row as read before clear_cancelled_spool_name ran. It is the caller's
  // only way left to find the file, because the stored row no longer names it.
  return CancelledRow{true, std::move((*stored)->spool_name)};
}

Result<void> finish_cancelled(Engine& engine, const outbox::OutboxRow& row, Tally& tally) {
  auto cancelled = engine.with_store([&](store::Store& store) {
    return store.with_tx(
        [&](store::WriteTx& tx) { return release_cancelled_in(tx, row.op_id, engine.events()); });
  });
  if (!cancelled) return std::unexpected(cancelled.error());
  if (cancelled->cancelled) {
    remove_spool(engine, row.spool_name);
    // The stored row may name another spool copy than the round's row does. Then both are removed;
    // when the names are equal, the one removal above is enough.
    if (cancelled->spool_name != row.spool_name) remove_spool(engine, cancelled->spool_name);
    tally.note(row, model::OpResult{model::OpResult::Failed{SyncError::cancelled().message()}});
    debug_op(engine, "opdracht geannuleerd tijdens push", row.op_id);
  } else {
    debug_op(engine, "opdracht niet meer in behandeling; later opnieuw", row.op_id);
    note_deferred(tally, op_ref(row), model::PauseReason::Busy);
  }
  return {};
}

Result<void> defer_ops(Engine& engine, const core::Id16& unit, const std::vector<OpRef>& ops, Tally& tally,
                       model::PauseReason reason, bool write_pause) {
  // Done before the store is touched, so the operations are reported as deferred even when the
  // lease is gone or the transaction fails. Those that turn out to be cancelled are overwritten at
  // the end.
  for (const auto& op : ops) note_deferred(tally, op, reason);
  // Operations the user cancelled while the round held them: nothing holds them any longer, so they end here,
  // their copies removed after the commit.
  std::vector<std::pair<OpRef, std::optional<std::string>>> cancelled;
  auto written = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      // Starts each run of the body with an empty list, so that a run that was rolled back cannot
      // leave behind names whose files would then be removed.
      cancelled.clear();
      auto held = store::tables::holds_lease(tx.connection(), unit, engine.settings().holder, store.now_ms());
      if (!held) return std::unexpected(held.error());
      if (!*held) {
        emit(engine.events(), Level::Debug, "uitgesteld zonder lease; de rijen blijven zoals ze zijn");
        return {};
      }
      for (const auto& op : ops) {
        auto requeued = outbox::requeue_outbox(tx, op.op_id);
        if (!requeued) return std::unexpected(requeued.error());
        // A row that was not requeued is either cancelled or in some other state.
        // release_cancelled_in tells the two apart and leaves the second kind as it is.
        if (*requeued) continue;
        auto released = release_cancelled_in(tx, op.op_id, engine.events());
        if (!released) return std::unexpected(released.error());
        if (released->cancelled) cancelled.emplace_back(op, std::move(released->spool_name));
      }
      // Part of the same transaction as the requeueing, so the pause and the queued rows become
      // visible together or not at all.
      if (write_pause) return push::write_pause(store, tx, unit, reason);
      return {};
    });
  });
  // On an error the collected names are not used: the rows still refer to their spool copies, so
  // the files must stay.
  if (!written) return written;
  for (auto& [op, spool_name] : cancelled) {
    remove_spool(engine, spool_name);
    tally.outcomes.insert_or_assign(
        op.op_id, OpOutcome{op.op_id, op.kind, op.mount_unit,
                            model::OpResult{model::OpResult::Failed{SyncError::cancelled().message()}}});
    debug_op(engine, "opdracht geannuleerd tijdens push", op.op_id);
  }
  return {};
}

Result<void> defer_jobs(Engine& engine, std::vector<Job> jobs, std::vector<OpRef> ops,
                        const model::FolderStatus& status, Tally& tally, const core::Id16& unit) {
  // Added before the count is logged: 3 operations in `ops` and 2 jobs are reported as 5.
  for (const auto& job : jobs) ops.push_back(op_ref(job.row));
  const auto* paused = std::get_if<model::FolderStatus::Paused>(&status.value);
  const model::PauseReason reason = paused != nullptr ? paused->reason : model::PauseReason::Busy;
  Field fields[] = {{"status", std::string(status_label(status))}, {"ops", std::to_string(ops.size())}};
  emit(engine.events(), Level::Info, "push uitgesteld", fields);
  return defer_ops(engine, unit, ops, tally, reason, true);
}

// The open rows are read in a transaction of their own, before the one in defer_ops. A row that
// changes in between is safeguarded by the state check of the requeue, not by this list. A unit
// without open operations still gets its pause.
Result<void> defer_open(Engine& engine, const core::Id16& unit, Tally& tally, model::PauseReason reason) {
  auto open = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return outbox::open_outbox(connection, unit); });
  });
  if (!open) return std::unexpected(open.error());
  std::vector<OpRef> ops;
  for (const auto& row : *open) ops.push_back(op_ref(row));
  return defer_ops(engine, unit, ops, tally, reason, true);
}

// Does not requeue, unlike defer_ops: with the answer lost, the server may have accepted the link,
// and putting the operations back in the queue would treat them as never sent.
Result<void> hold_committing(Engine& engine, const std::vector<OpRef>& held, Tally& tally, const core::Id16& unit) {
  for (const auto& op : held) note_deferred(tally, op, model::PauseReason::Offline);
  Field fields[] = {{"ops", std::to_string(held.size())}};
  emit(engine.events(), Level::Warning, "antwoord op een schakel verloren; de opdrachten blijven in behandeling",
       fields);
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto lease = store::tables::holds_lease(tx.connection(), unit, engine.settings().holder, store.now_ms());
      if (!lease) return std::unexpected(lease.error());
      // Without the lease the unit's status belongs to another holder, so no pause is written. The
      // call still succeeds, and the deferrals noted above stand.
      if (!*lease) return {};
      return push::write_pause(store, tx, unit, model::PauseReason::Offline);
    });
  });
}

}  // namespace kestrove::sync::engine
