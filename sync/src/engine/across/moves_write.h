// Writing a planned move between units into the outbox, in the caller's write transaction: one `moves` row, a
// create (or, for a differing copy, a modify) per item in the target unit, a delete per item in the source
// unit, their op_deps rows and the planned `moved` rows. From then on the move is ordinary outbox work; the
// source unit's deletes wait for every create (moves_settle.h).
//
// Planning ran in an earlier read transaction, and the move operation completed the plan since; so the writer
// first checks that nothing the plan relied on changed (Busy naming the unit that changed, NotFound when the
// destination is gone or leads elsewhere, ReadOnly when the target became read-only) and only then writes.
// Any failure leaves the caller's transaction to roll back; spool copies promoted before the failure are the
// caller's to remove (under both their names).
#pragma once

#include <cstdint>
#include <vector>

#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"

#include "engine/across/moves_plan.h"
#include "store/store.h"

namespace kestrove::sync::engine::across {

struct Written {
  std::int64_t move_id = 0;
  // The target operations in plan order, then the deletes in reverse plan order.
  std::vector<std::int64_t> op_ids;

  bool operator==(const Written&) const = default;
};

// Requires: every component keyed for the target (wrapped_key, wrap_generation); a component's spool_name, when
// set, is the suffix of its preparation copy, promoted here to its final name.
[[nodiscard]] Result<Written> write_in(store::WriteTx& tx, const store::Store& store, fs::LocalFs& fs,
                                       const Plan& plan, const ItemId& item, const ItemId& destination,
                                       std::int64_t now_ms);

}  // namespace kestrove::sync::engine::across
