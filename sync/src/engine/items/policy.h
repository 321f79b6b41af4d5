// Content policy: whether a node's content may live online only (evicted from the disk and fetched again on
// demand) or stays on the disk. A node carries its own policy or none; none inherits the nearest policy above
// it, where the tree goes on from a unit's root into the folder that mounts the unit (the first live mount
// point, by unit and node id, in a unit not visited yet). What nothing above decides is the engine's default:
// always local when it was opened with default_always_local, online only otherwise.
//
// Also whether a node's content is on the disk (nodes.materialized, as the File Provider last reported it) and
// whether it may be evicted. A policy change that changes the stored value appends one change-feed row, in
// the same transaction, so the File Provider reports the item again; nothing else here writes the feed.
//
// effective_policy_in runs inside the caller's transaction and writes nothing; the Engine operations run one
// transaction each on the caller's thread. Any thread.
#pragma once

#include <optional>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/items/items.h"
#include "store/connection.h"

namespace kestrove::sync::engine {

class Engine;

// The inheritance walk examines at most this many node rows; a longer walk ends with the default.
inline constexpr int kPolicyWalk = 4096;

// The engine's default policy.
ContentPolicy default_policy(const Engine& engine);

// The policy that governs the node. NotFound without the node's row.
[[nodiscard]] Result<ContentPolicy> effective_policy_in(store::Connection& connection, const core::Id16& unit,
                                                        const core::Id16& node, ContentPolicy fallback);


}  // namespace kestrove::sync::engine
