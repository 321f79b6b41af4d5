// The engine's move of an item (a file, or a folder with everything under it) into another unit. Each unit has
// its own key ring and chain, so a rename cannot take an item across: the item is created, with its subtree, in
// the target unit and deleted in the source unit once every create landed (moves_settle.h).
//
// move_across runs in three stages on the calling thread: planning in one read transaction (moves_plan.h);
// completing the plan outside any transaction (a node key for the target per item, and the content of every file
// that cannot take its encrypted blocks along fetched into the spool); writing in one write transaction
// (moves_write.h), which checks again what the plan assumed. Nothing reaches the outbox before the write; every
// failure removes the spool copies the call made. The cancel flag is polled before planning, before and during
// each fetch and once after the last; once the write has begun it no longer stops the move.
//
// key_known_elsewhere answers, for an item of the root unit, whether another unit stores a key for the same node
// id that is, or may be, the same key: a fast move keeps a node's key in its new unit, so a link made on the
// item would open content elsewhere too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/moves.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/engine.h"

namespace kestrove::sync::engine {

// The storage detail of fetched content that does not match what the move planned.
inline constexpr std::string_view kFetchMismatchDetail = "de opgehaalde inhoud past niet bij de momentopname";

// The source nodes that share links name as files; none when the links cannot be listed or classified.
[[nodiscard]] std::optional<std::set<core::Id16>> ever_linked(Engine& engine, const core::Id16& unit);
// Removes the preparation and final spool copy of each suffix; failures are logged, never returned.
void remove_spool_copies(Engine& engine, const std::vector<std::string>& suffixes);

}  // namespace kestrove::sync::engine
