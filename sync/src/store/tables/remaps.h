// Remaps: when a push changes an operation's target node (re-created under a new id, or merged into an existing
// node), table `remaps` keeps per unit the lasting map from the old id to the node it became. Rows are only
// ever inserted: the first fact recorded for an old id stays.
// Writes take the open WriteTx, reads a Connection; none opens a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

using RemapMap = std::map<core::Id16, core::Id16>;

// What record_observed_remaps asks of the unit's current tree view (the folder layer's view and the conflict
// layer's test on it, passed in so the store does not depend on them).
struct RemapView {
  // The id is a live node of the view.
  std::function<bool(const core::Id16&)> is_live;
  // The id is a live node of the view or one of the other node entries it lists.
  std::function<bool(const core::Id16&)> is_known;
};

// The lookups a walk along a chain of remaps takes at most. A walk that has not ended by then stops where it is
// (a cycle the map should never hold, or a chain too long to trust): the one limit of every such walk.
inline constexpr int kRemapSteps = 64;
// The end of the chain of remaps from `id`: the remaps followed until an id maps to nothing or to itself, for at
// most kRemapSteps lookups. The one walk along remaps, for the stored map and a push's map in memory alike.
[[nodiscard]] core::Id16 remap_end(const RemapMap& map, core::Id16 id);

[[nodiscard]] Result<RemapMap> persisted_remap(Connection& connection, const core::Id16& unit);
// Records the remaps the unit's outbox shows and that are not yet stored (skipping cycles, ids still live and
// targets the view does not know) and gives how many rows were inserted.
[[nodiscard]] Result<std::uint32_t> record_observed_remaps(WriteTx& tx, const core::Id16& unit, const RemapView& view);

}  // namespace kestrove::sync::store::tables
