// The store steps of a push round: the claim that opens a round (its unit's open operations taken under the
// unit lease, observed remaps recorded, move deletes gated (moves_settle.h), operations waiting on an unplaced
// parent put back),
// and three small steps later in the round: which operations belong to a move between units, the effective
// node each operation commits to, and putting operations back to queued. Reading the claimed rows again is here
// too.
//
// Each step is one transaction through Engine::with_store; a database error rolls its transaction back
// completely. A refusal (lease not held, unit blocked) writes nothing at all.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/status.h"

#include "engine/conflict/conflict.h"
#include "engine/core/engine.h"
#include "engine/moves/moves_settle.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::engine {

// A claimed operation: the row as stored after the claim, and the effective node it had when the claim read it.
struct Claimed {
  outbox::OutboxRow row;
  std::optional<core::Id16> claim_effective;
  bool operator==(const Claimed&) const = default;
};

struct Claim {
  conflict::Remap remap;         // as stored at the end of the claim, with what it recorded
  std::vector<Claimed> claimed;  // ascending op id
  // The unit's move deletes as the claim's move gate left them: held back while a create of their move is
  // pending (held_ops, not claimed), cancelled with their move, or turned into duplicates; the round reports
  // the last two.
  moves::MoveGate gate;
};

// A claim, or the status that refused it (paused busy without the lease; the unit's blocked status).
using ClaimAnswer = std::variant<Claim, model::FolderStatus>;

// The claim inside the caller's write transaction: the lease and status checks, the observed remaps, the move
// gate (moves::gate_move_deletes), then the open operations. A unit without a row is SyncError::NotFound.
[[nodiscard]] Result<ClaimAnswer> claim_in(store::WriteTx& tx, const core::Id16& unit, std::string_view holder,
                                           std::int64_t now_ms, const conflict::FolderView& view,
                                           const EventSink& events);
// claim_in in one write transaction of its own, with the engine's holder and the store's clock.
[[nodiscard]] Result<ClaimAnswer> claim(Engine& engine, const core::Id16& unit, const conflict::FolderView& view);

// The listed op ids that belong to a move between units (one read transaction).
[[nodiscard]] Result<std::set<std::int64_t>> move_members(Engine& engine, const std::vector<std::int64_t>& op_ids);

// The node an operation commits to, and how it continues (0 same node, 1 a new id, 2 merged into another).
struct EffectiveNode {
  core::Id16 effective;
  std::int64_t op_id = 0;
  std::uint8_t successor = 0;
};
// Stores each entry in one write transaction; a changed effective node drops the operation's block plan, and an
// operation's key that would open for neither its own node nor the new effective one is wrapped anew (under
// `ring`) for the effective one.
[[nodiscard]] Result<void> write_effective(Engine& engine, const core::FolderKeyRing& ring,
                                           const std::vector<EffectiveNode>& entries);

// uploading → queued for each listed operation, in one write transaction; other states stay.
[[nodiscard]] Result<void> requeue(Engine& engine, const std::vector<std::int64_t>& op_ids);

// The claimed rows read again in one read transaction, in input order, each with its claim-time effective node;
// rows that are gone are left out.
[[nodiscard]] Result<std::vector<Claimed>> reread(Engine& engine, const std::vector<Claimed>& claimed);

}  // namespace kestrove::sync::engine
