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
#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

// Brings the content of `item` at `version` from the server into the file at `path`, honouring `cancel`. The
// move takes the engine's content fetch through this seam.
using ContentFetch = std::function<Result<void>(const model::ItemId& item, std::uint64_t version,
                                                const std::filesystem::path& path, const CancelFlag& cancel)>;

// The storage detail of fetched content that does not match what the move planned.
inline constexpr std::string_view kFetchMismatchDetail = "de opgehaalde inhoud past niet bij de momentopname";

// Moves `item` under `new_parent` (a folder of another unit, or a mount point leading into one), optionally
// under `new_name`. The item's new id: the target unit and the moved item's node id there.
[[nodiscard]] Result<model::ItemId> move_across(Engine& engine, const model::ItemId& item,
                                                const model::ItemId& new_parent,
                                                const std::optional<std::string>& new_name, const CancelFlag& cancel,
                                                const ContentFetch& fetch);
// The source nodes that share links name as files; none when the links cannot be listed or classified.
[[nodiscard]] std::optional<std::set<core::Id16>> ever_linked(Engine& engine, const core::Id16& unit);
// Removes the preparation and final spool copy of each suffix; failures are logged, never returned.
void remove_spool_copies(Engine& engine, const std::vector<std::string>& suffixes);
// See the file comment. False outside the root unit and when no other unit stores the node id; true whenever
// another unit's key cannot be compared.
[[nodiscard]] Result<bool> key_known_elsewhere(Engine& engine, const model::ItemId& item);

}  // namespace kestrove::sync::engine
