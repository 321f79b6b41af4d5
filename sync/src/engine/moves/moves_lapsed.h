// What a cancelled move leaves behind, and one item's history of moves into a unit.
//
// When a create of a move lapses before any of the move's deletes left the queue, the delete gate cancels the
// move and its deletes, but leaves the lapsed create in the target unit's outbox (conflict or failed). A split
// that resumes after a failure closes those rows when the source still holds what they carry; a split that moves
// a folder's children asks whether such a row still lingers for a child and how often a child's move became a
// duplicate. Like the rest of the move records, these run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"

#include "engine/moves/moves.h"
#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::engine::moves {

// The cancelled moves from `source` (of `source_node` only, when given) into `target`.
[[nodiscard]] Result<std::vector<std::int64_t>> cancelled_moves(store::Connection& connection, const core::Id16& source,
                                                                const std::optional<core::Id16>& source_node,
                                                                const core::Id16& target);
// Whether the source unit still holds a node with that content.
[[nodiscard]] Result<bool> content_in_source(store::Connection& connection, const core::Id16& source,
                                             const outbox::Hash32& content_hash);

// Closes the lapsed creates of cancelled moves from `source` into `target`: a folder create (no spool copy)
// always, a file create only when its content is still in the source unit; the others stay, with a warning.
// Closed rows become cancelled with the cancelled-move text and lose their upload plan. Returns the spool names
// of the closed rows, in the order closed, for the caller to remove after its transaction committed.
[[nodiscard]] Result<std::vector<std::string>> close_lapsed_creates(store::WriteTx& tx, const core::Id16& source,
                                                                    const core::Id16& target, const EventSink& events);
// Whether a cancelled move of exactly this item into `target` left a lapsed create standing.
[[nodiscard]] Result<bool> has_lingering_lapsed_creates(store::Connection& connection, const ItemId& item,
                                                        const core::Id16& target);
// How many moves of the item into `target` written at or after `since_ms` became duplicates.
[[nodiscard]] Result<std::uint32_t> count_duplicate_moves_of(store::Connection& connection, const ItemId& item,
                                                             const core::Id16& target, std::int64_t since_ms);

}  // namespace kestrove::sync::engine::moves
