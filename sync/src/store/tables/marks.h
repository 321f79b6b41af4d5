// The narrow marks beside whole node and version rows: the chain link in which a node went to the trash
// (trash_removals; what went together comes back together), a version's purge and corruption marks, and a
// node's corrupt mark.
//
// A version's corruption columns (corrupt, content_corrupt, corrupt_unreported) only move forward:
//   (0,0,0) sound ──mark_version_content_corrupt──▶ (1,1,1) ──take_unreported_corrupt──▶ (1,1,0)
//   (1,0,0) metadata did not open when stored: final; a content mark leaves it unchanged.
// Nothing here clears corrupt or purged. The read-then-write functions are atomic only because they run
// inside the caller's write transaction (BEGIN IMMEDIATE keeps the other process's writers out).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

// The seq of the link that trashed the node, as stored (no range check), or none.
[[nodiscard]] Result<std::optional<std::int64_t>> trash_removal(Connection& connection, const core::Id16& unit,
                                                                const core::Id16& node);
// Records (replacing a stored one) or, with none, clears the node's removal link; clearing nothing is no error.
[[nodiscard]] Result<void> set_trash_removal(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                             std::optional<std::int64_t> seq);
// Records the removal link of each (node, seq) as set_trash_removal one after the other would, several to a
// statement.
[[nodiscard]] Result<void> set_trash_removals(WriteTx& tx, const core::Id16& unit,
                                              std::span<const std::pair<core::Id16, std::int64_t>> removals);
// True when the version is stored (purged before or not). seq above 2^63 - 1 is refused before anything runs.
[[nodiscard]] Result<bool> mark_version_purged(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                               std::uint64_t seq);
// True only for the first marking of a stored version that was not corrupt for any reason.
[[nodiscard]] Result<bool> mark_version_content_corrupt(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                                        std::uint64_t seq);
// Sets the node's mark and gives the previous value; none (nothing written) when the node is not stored.
[[nodiscard]] Result<std::optional<bool>> set_node_corrupt(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                                           bool corrupt);
// The unit's nodes with an unreported content corruption, each once in ascending id order; clears the flags.
[[nodiscard]] Result<std::vector<core::Id16>> take_unreported_corrupt(WriteTx& tx, const core::Id16& unit);

}  // namespace kestrove::sync::store::tables
