// Moves and splits that change which unit an item lives in. A move between units copies the item's tree into
// the target unit and deletes it from the source, both sides as operations in the outbox that the push settles
// together; a split makes a folder of a unit into a unit of its own ("share this folder"), in steps that the
// sync pass advances until the folder is shown through a mount point of the new unit.
//
// Blocking calls (state database; the move's content fetch and the split's steps also the network); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrove/core/id16.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::sync::engine {

// --- Moves between units ---

// Brings the content of `item` at `version` from the server into the file at `path`, honouring `cancel`. The
// move takes the engine's content fetch through this seam.
using ContentFetch = std::function<Result<void>(const model::ItemId& item, std::uint64_t version,
                                                const std::filesystem::path& path, const core::CancelFlag& cancel)>;

// The engine's own content fetch for a move: the content into the file at `path` (a spool copy).
[[nodiscard]] ContentFetch engine_content_fetch(Engine& engine);

// Moves `item` under `new_parent` (a folder of another unit, or a mount point leading into one), optionally
// under `new_name`. The item's new id: the target unit and the moved item's node id there.
[[nodiscard]] Result<model::ItemId> move_across(Engine& engine, const model::ItemId& item,
                                                const model::ItemId& new_parent,
                                                const std::optional<std::string>& new_name,
                                                const core::CancelFlag& cancel, const ContentFetch& fetch);
// For an item of the root unit, whether another unit stores a key for the same node id that is, or may be, the
// same key: a fast move keeps a node's key in its new unit, so a link made on the item would open content
// elsewhere too. False outside the root unit and when no other unit stores the node id; true whenever another
// unit's key cannot be compared.
[[nodiscard]] Result<bool> key_known_elsewhere(Engine& engine, const model::ItemId& item);

// --- Splits ---

// The state of the newest split that makes `unit`, or none.
[[nodiscard]] Result<std::optional<model::SplitState>> split_state(Engine& engine, const core::Id16& unit);
// The unit the folder's newest split makes (or made), whatever its state.
[[nodiscard]] Result<std::optional<core::Id16>> split_unit_of(Engine& engine, const model::ItemId& folder);
// "Share this folder" as the application asks it: the same with the engine's own steps (engine_split_steps).
[[nodiscard]] Result<core::Id16> make_shareable(Engine& engine, const model::ItemId& folder);

}  // namespace kestrove::sync::engine
