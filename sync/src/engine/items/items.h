// Items: the synced tree as the File Provider and the application see it. One Item per node of a unit, named
// by its ItemId (unit id, node id), built from the unit's stored node row or, for a create the server does not
// have yet, from its outbox row (outbox::pending_item in intake_read.h).
//
// Orphans. Every live node of a unit hangs under the unit's root through live folders, or it is orphaned: its
// walk up meets a missing, trashed or non-folder ancestor, a mount point, or no parent, before the root (or
// goes deeper than kOrphanWalk rows). An orphan is shown directly under the unit's root. A node in the trash is
// never orphaned; with no root known for the unit, nothing is.
//
// The free functions that take a Connection run inside the caller's transaction and write nothing. The
// queries that take the Engine run on the caller's thread in deferred read transactions of their own (one each
// unless said otherwise); they wait only for the store's connection, never for the network. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/model/outcome.h"

#include "store/connection.h"
#include "store/model/codecs.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

class Engine;

// The orphan walk reads at most this many ancestor rows; a node deeper below its root counts as orphaned.
inline constexpr int kOrphanWalk = 1024;
// The versions walk follows at most this many moves back.
inline constexpr int kMoveWalk = 8;
// The refusal of content for a folder (to fetch or to take in).
inline constexpr std::string_view kFolderHasNoContent = "Een map heeft geen inhoud.";

// --- Inside the caller's transaction ---

[[nodiscard]] Result<ItemState> item_state_in(store::Connection& connection, const core::Id16& unit,
                                              const core::Id16& node);
[[nodiscard]] Result<bool> is_orphaned(store::Connection& connection, const store::tables::NodeRow& row,
                                       const std::optional<core::Id16>& root);
// The item of a node row; `root` is the unit's root node when known, `pending` the pending flag.
[[nodiscard]] Result<Item> item_from_row(store::Connection& connection, const store::tables::NodeRow& row,
                                         const std::optional<core::Id16>& root, bool pending);
// item_from_row with the pending flag read from the outbox (an unsent operation names the node).
[[nodiscard]] Result<Item> item_of(store::Connection& connection, const store::tables::NodeRow& row,
                                   const std::optional<core::Id16>& root);
// The live children of `parent` (name key, then id), then, when `parent` is the root `root`, the unit's
// orphans in the same order. One query for the children and one walk up from `parent` for all of them (the
// root's orphans: one walk per parent folder).
[[nodiscard]] Result<std::vector<Item>> children_of(store::Connection& connection, const core::Id16& unit,
                                                    const core::Id16& parent, const std::optional<core::Id16>& root);
// The pending creates under `parent` that have no node row yet, oldest first.
[[nodiscard]] Result<std::vector<Item>> pending_children_of(store::Connection& connection, const core::Id16& unit,
                                                            const core::Id16& parent);
// One item, stored or pending; none when nothing shows it.
[[nodiscard]] Result<std::optional<Item>> item_with_pending_in(store::Connection& connection,
                                                               const model::ItemId& id);
// The children of `parent`; a mount point lists the root of the unit it mounts. NotFound for an unknown
// parent (or a pending file, or any parent without a node row when `with_pending` is off); Unavailable for a
// mount point whose unit or root is missing.
[[nodiscard]] Result<std::vector<Item>> children_in_tx(store::Connection& connection, const model::ItemId& parent,
                                                       bool with_pending);

}  // namespace kestrove::sync::engine
