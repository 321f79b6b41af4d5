// What a cancelled move leaves behind, and one item's history of moves into a unit.
//
// When a create of a move lapses before any of the move's deletes left the queue, the delete gate cancels the
// move and its deletes, but leaves the lapsed create in the target unit's outbox (conflict or failed). A split
// that resumes after a failure closes those rows when the source still holds what they carry; a split that moves
// a folder's children asks whether such a row still lingers for a child and how often a child's move became a
// duplicate (store/tables/moves.h has the steps). Like the rest of the move records, these run inside the
// caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"

#include "store/tables/moves.h"
#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::engine::moves {

using model::ItemId;
using model::MoveOutcome;

// Closes the lapsed creates of cancelled moves from `source` into `target`: a folder create (no spool copy)
// always, a file create only when its content is still in the source unit; the others stay, with a warning.
// Closed rows become cancelled with the cancelled-move text and lose their upload plan. Returns the spool names
// of the closed rows, in the order closed, for the caller to remove after its transaction committed.
[[nodiscard]] Result<std::vector<std::string>> close_lapsed_creates(store::WriteTx& tx, const core::Id16& source,
                                                                    const core::Id16& target, const EventSink& events);
// Whether a cancelled move of exactly this item into `target` left a lapsed create standing.
[[nodiscard]] Result<bool> has_lingering_lapsed_creates(store::Connection& connection, const ItemId& item,
                                                        const core::Id16& target);

}  // namespace kestrove::sync::engine::moves
