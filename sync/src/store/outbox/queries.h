// The read-only questions the engine asks the outbox: which operations a push should take, whether a node
// still has work waiting, which new items must be shown before the server lists them, which spool files are
// still needed, how much work is left before signing out.
//
// State sets (codes: 1 queued, 2 uploading, 3 committing, 4 done, 5 conflict, 6 failed, 7 cancelled):
//   in flight            1, 2, 3           open_outbox, count_unsent_outbox
//   pending (not closed) 1, 2, 3, 5, 6     pending_outbox, has_pending_op, open_ops_of_node, open_creates_under,
//                                          has_open_create_under
//   unsent for a node    1, 2, 3, 6        has_unsent_op
//   visible create       kinds 1, 2, 7 that are pending, or done while `nodes` has no row for them yet
// Queries that name a node match node_id, and effective_node_id where they say so.
//
// The outbox keeps every row it ever had, so each query reaches its rows through an index without walking the
// history (see the schema). Sets an index should seek are written as "state IN (…)", not "NOT IN (4, 7)"; a
// row with a state outside 1 … 7 is in no such set. Questions about one node or one parent write "+folder_id"
// and "+state": the unary plus keeps SQLite from entering through outbox_by_folder or outbox_by_state, which
// would visit every pending or settled row of the unit instead of the few of the node (visible_create_of keeps
// "NOT IN", which no index uses either). Settled creates without their nodes row come from unpulled_creates,
// which the schema's triggers keep.
// All run inside the caller's transaction (either kind) and change nothing; a stored row that does not fit
// the record fails the whole query with the storage error "onverwachte waarde in een kolom".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::outbox {

using OutboxRows = std::vector<OutboxRow>;

// In-flight rows of a unit, ascending op_id.
[[nodiscard]] Result<OutboxRows> open_outbox(store::Connection& connection, const core::Id16& unit);
// Pending rows of a unit, or of every unit when none is given, ascending op_id.
[[nodiscard]] Result<OutboxRows> pending_outbox(store::Connection& connection, const std::optional<core::Id16>& unit);
// Pending rows whose node or effective node is `node`.
[[nodiscard]] Result<OutboxRows> open_ops_of_node(store::Connection& connection, const core::Id16& unit,
                                                  const core::Id16& node);
// Rows in every state whose node, effective node or parent is `node`.
[[nodiscard]] Result<OutboxRows> outbox_referencing(store::Connection& connection, const core::Id16& unit,
                                                    const core::Id16& node);
// The newest row of the node (node_id only) with that kind code, in any state.
[[nodiscard]] Result<std::optional<OutboxRow>> latest_op_of_kind(store::Connection& connection, const core::Id16& unit,
                                                                         const core::Id16& node,
                                                                         std::int64_t kind_code);
// Pending creates under a parent.
[[nodiscard]] Result<OutboxRows> open_creates_under(store::Connection& connection, const core::Id16& unit,
                                                    const core::Id16& parent);

// Visible creates under a parent, ascending op_id.
[[nodiscard]] Result<OutboxRows> visible_creates_under(store::Connection& connection, const core::Id16& unit,
                                                       const core::Id16& parent);
// The newest visible create of a node (node_id only).
[[nodiscard]] Result<std::optional<OutboxRow>> visible_create_of(store::Connection& connection, const core::Id16& unit,
                                                                         const core::Id16& node);
// Creates settled as done whose node the pull has not written yet, of every unit.
[[nodiscard]] Result<OutboxRows> done_creates_without_row(store::Connection& connection);

[[nodiscard]] Result<bool> has_unsent_op(store::Connection& connection, const core::Id16& unit, const core::Id16& node);
[[nodiscard]] Result<bool> has_pending_op(store::Connection& connection, const core::Id16& unit, const core::Id16& node);
[[nodiscard]] Result<bool> has_open_create_under(store::Connection& connection, const core::Id16& unit,
                                                 const core::Id16& parent);
// The newest delete of the node settled as done.
[[nodiscard]] Result<std::optional<std::int64_t>> last_done_delete(store::Connection& connection, const core::Id16& unit,
                                                                   const core::Id16& node);
// In-flight rows of every unit.
[[nodiscard]] Result<std::uint64_t> count_unsent_outbox(store::Connection& connection);
// Failed rows that still keep their spool copy.
[[nodiscard]] Result<std::uint64_t> count_failed_with_spool(store::Connection& connection);
// Node and effective ids of failed file and folder creates and of cancelled folder creates: nodes that will not
// come into being, so nothing can be placed under or on them. Only the rows whose node or effective id is one of
// `among` (the ids a claim's open rows name as their parents): the cost follows what is asked, never the number
// of creates cancelled or failed over the life of the unit.
[[nodiscard]] Result<std::set<core::Id16>> unplaced_create_nodes(store::Connection& connection, const core::Id16& unit,
                                                                 const std::set<core::Id16>& among);
// Every spool name a row holds, any state, any unit.
[[nodiscard]] Result<std::vector<std::string>> outbox_spool_names(store::Connection& connection);

// count_unsent_outbox and count_failed_with_spool, each in one read transaction of its own. The account layer
// refuses to sign out while their sum is above 0.
[[nodiscard]] Result<std::uint64_t> unsent_ops(store::Store& store);
[[nodiscard]] Result<std::uint64_t> failed_with_spool(store::Store& store);
}  // namespace kestrove::sync::outbox
