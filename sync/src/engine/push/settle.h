// Settling operations a push round holds. Two shapes:
//
//   - the link settlement: once the server accepted a chain link, every operation the link carried is settled in
//     one write transaction (settle_link), later open operations of the link's nodes move onto the new base
//     versions, operations still aimed at a node that a modify turned into a conflict copy follow the copy, and
//     the unit is writable again;
//   - one operation at a time (settle_op_in), under the unit lease: the round's own decisions (remote wins,
//     failures, drops) and the offer's failures.
//
// A row that another process settled or re-queued meanwhile is never overwritten: the state condition of
// outbox::settle_outbox leaves it alone and the caller learns that it was not changed. The `_in` functions run
// inside the caller's write transaction; settle_link and back_to_uploading open one through Engine::with_store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/engine.h"
#include "engine/push/jobs.h"
#include "engine/push/push_plan_idempotent.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::engine {

// How later open operations of one node move to a new base after a link committed.
using Rebase = push::Rebase;

// A rebase and the op id it leaves alone (the committed operation itself).
struct RebaseFor {
  Rebase rebase;
  std::int64_t excluded_op_id = 0;
  bool operator==(const RebaseFor&) const = default;
};

// One operation of an accepted link as the offer holds it.
struct LinkOutcome {
  outbox::OutboxRow row;
  outbox::OpState state = outbox::OpState::Done;
  model::OpResult result;
};

// One finished operation of the committed link, ready for the settle transaction.
struct Settled {
  outbox::OutboxRow row;
  model::OpResult result;
  // (from, to): open operations of the unit on node `from` move to `to` (a modify whose conflict copy got a
  // node of its own); those made on a later version of `from` than the copied edit, and the ones after them, stay.
  std::optional<std::pair<core::Id16, core::Id16>> redirect;
  outbox::OpState state = outbox::OpState::Done;
  bool operator==(const Settled&) const = default;
};

// In order; redirect only for a modify settled as a conflict copy whose copy's node differs from the original's.
std::vector<Settled> to_settled(std::vector<LinkOutcome> outcomes);

struct LinkSettle {
  core::Id16 unit;
  std::vector<Settled> settled;
  std::vector<RebaseFor> rebases;
  std::uint64_t settle_seq = 0;   // the head the committed link was built on
  std::int64_t claimed_max = 0;   // the highest op id the round claimed
  std::int64_t now_ms = 0;        // the store clock's time, for the move bookkeeping
  // The unit's key ring, for the node keys of operations that follow a conflict copy onto its node; without
  // one those keys stay as they are.
  const core::FolderKeyRing* ring = nullptr;
};

// Points the unit's open operations on node `from` (op id below the bound, not the excluded one) at node `to`
// (outbox::redirect_outbox_node). Their node keys are bound to the node id they were wrapped for: with a ring,
// a key that would no longer open is wrapped again for `to`, and a block plan cut for `from` is dropped. The
// number of rows pointed at `to`.
[[nodiscard]] Result<std::uint32_t> redirect_ops_in(store::WriteTx& tx, const core::FolderKeyRing* ring,
                                                    const core::Id16& unit, const core::Id16& from,
                                                    const core::Id16& to, std::int64_t op_id_bound,
                                                    std::int64_t excluded_op_id);

struct LinkSettlement {
  std::vector<std::int64_t> changed;    // op ids whose rows this settlement wrote, in list order
  std::set<std::int64_t> untouched;     // op ids whose rows were no longer open to it
  std::uint32_t rebased = 0;            // rows moved onto a new base
  std::vector<model::MoveNotice> notices;  // moves between units this settlement ended, for the push report
  bool operator==(const LinkSettlement&) const = default;
};

// The settle transaction's work inside the caller's transaction: outcomes stamped with the settle seq and the
// unit's pull count (0 without a row), redirects, the move bookkeeping of each written row
// (moves::note_settled), rebases, and the unit's read-only mark cleared (through the
// rights watch, so its items are listed again). Any error is returned; the caller's transaction then rolls
// everything back.
[[nodiscard]] Result<LinkSettlement> settle_link_in(store::WriteTx& tx, const LinkSettle& link,
                                                    const EventSink& events);
// settle_link_in in one write transaction of its own.
[[nodiscard]] Result<LinkSettlement> settle_link(Engine& engine, const LinkSettle& link);

// A modify settled as a conflict copy whose copy has a node of its own, settled one at a time (its link's answer
// was lost and the view shows the copy): the open operations that follow it move onto the copy as a link
// settlement moves them (Settled::redirect, below `op_id_bound`), their node keys wrapped again with the ring.
struct FollowCopy {
  core::Id16 from;
  core::Id16 to;
  std::int64_t op_id_bound = 0;
  const core::FolderKeyRing* ring = nullptr;
};

// One operation settled under the unit lease.
struct SettleOne {
  outbox::OutboxRow row;  // as the round holds it (its copy source may differ from the stored one)
  model::OpResult result;
  outbox::OpState state = outbox::OpState::Done;
  std::uint64_t settled_seq = 0;
  std::vector<Rebase> rebases;
  // The node a create of a move between units counts as landed on, when the caller knows it.
  std::optional<core::Id16> landed;
  // Moved before the rebases, so that a rebase of the copy's node takes the followers along.
  std::optional<FollowCopy> follow;
};

enum class SettleAnswer : std::uint8_t {
  Written,   // the outcome is stored
  NotOurs,   // the lease is gone or the row is no longer open to this round; nothing was written
};

struct SettledOne {
  SettleAnswer answer = SettleAnswer::NotOurs;
  std::optional<model::MoveNotice> notice;  // the move between units this settlement ended
};

// The store part of settling one operation: the lease check at `now_ms`, the outcome (error text: a remote
// wins' reason, a failure's message), the stored copy source dropped for a failure whose row has none, the move
// bookkeeping (moves::note_settled), the followers of a conflict copy and the rebases. Runs in the caller's
// transaction.
[[nodiscard]] Result<SettledOne> settle_one_in(store::WriteTx& tx, std::string_view holder, std::int64_t now_ms,
                                               const SettleOne& settle, const EventSink& events);

// committing → uploading for each listed operation, in one write transaction; rows in another state stay.
[[nodiscard]] Result<void> back_to_uploading(Engine& engine, const std::vector<std::int64_t>& op_ids);

// The error text stored with an outcome: the reason of a remote wins, the message of a failure, else none.
std::optional<std::string> outcome_error(const model::OpResult& result);

// One operation a round holds, as a deferral or hold names it: its id and kind (with a mount's target).
struct OpRef {
  std::int64_t op_id = 0;
  outbox::OpKind kind = outbox::OpKind::CreateFile;
  std::optional<core::Id16> mount_unit;
  bool operator==(const OpRef&) const = default;
};
OpRef op_ref(const outbox::OutboxRow& row);

// Settles one operation under the unit lease (settle_one_in) and records it: written, its spool copy is removed
// (unless failed), the result noted and a move notice added to the tally; no longer ours, it is noted
// deferred(busy) and its spool copy stays. `landed`: see SettleOne. An error leaves the tally untouched.
[[nodiscard]] Result<void> settle_moved(Engine& engine, std::vector<Rebase> rebases, const outbox::OutboxRow& row,
                                        model::OpResult result, outbox::OpState state, Tally& tally,
                                        std::uint64_t settled_seq, std::optional<core::Id16> landed,
                                        std::optional<FollowCopy> follow = std::nullopt);
[[nodiscard]] Result<void> settle_with(Engine& engine, std::vector<Rebase> rebases, const outbox::OutboxRow& row,
                                       model::OpResult result, outbox::OpState state, Tally& tally,
                                       std::uint64_t settled_seq, std::optional<FollowCopy> follow = std::nullopt);
[[nodiscard]] Result<void> settle(Engine& engine, const outbox::OutboxRow& row, model::OpResult result,
                                  outbox::OpState state, Tally& tally, std::uint64_t settled_seq);

// What release_cancelled_in found: whether the row is cancelled, and the spool copy it named until now.
struct CancelledRow {
  bool cancelled = false;
  std::optional<std::string> spool_name;
};
// Inside the caller's transaction: a row the user cancelled while a round held it lets go of its block plan and
// its spool copy's name, and the move it belongs to hears of it (moves::note_cancelled). The caller removes the
// copy after the commit. A row in any other state is left alone.
[[nodiscard]] Result<CancelledRow> release_cancelled_in(store::WriteTx& tx, std::int64_t op_id,
                                                        const EventSink& events);

// Ends an operation the user cancelled while a round held it: noted failed "De opdracht is geannuleerd." with
// its spool copy removed, and the move it belongs to finished when that was its last open delete
// (moves::note_cancelled); an operation no longer cancelled is noted deferred(busy).
[[nodiscard]] Result<void> finish_cancelled(Engine& engine, const outbox::OutboxRow& row, Tally& tally);

// Notes every listed operation deferred(reason) and, while this process holds the unit lease, puts the
// uploading ones back to queued and (write_pause) writes the pause into the unit's status. One the user
// cancelled meanwhile ends as finish_cancelled ends it: its copy removed, noted failed with the cancel text.
[[nodiscard]] Result<void> defer_ops(Engine& engine, const core::Id16& unit, const std::vector<OpRef>& ops,
                                     Tally& tally, model::PauseReason reason, bool write_pause);
// The jobs' operations after `ops`, deferred with the status's pause reason (busy for any other status), the
// pause written.
[[nodiscard]] Result<void> defer_jobs(Engine& engine, std::vector<Job> jobs, std::vector<OpRef> ops,
                                      const model::FolderStatus& status, Tally& tally, const core::Id16& unit);
// Every open operation of the unit, deferred with the pause written.
[[nodiscard]] Result<void> defer_open(Engine& engine, const core::Id16& unit, Tally& tally, model::PauseReason reason);

// Operations whose link's answer was lost: they stay committing, are noted deferred(offline), and the unit is
// paused offline while this process still holds its lease.
[[nodiscard]] Result<void> hold_committing(Engine& engine, const std::vector<OpRef>& held, Tally& tally,
                                           const core::Id16& unit);

}  // namespace kestrove::sync::engine
