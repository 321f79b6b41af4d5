// Intake of the operations that carry no content: renames and moves inside a unit, deletes of one item or of a
// folder with everything below it, restores from the trash, and cancelling operations before the server has
// them. Each writes its rows in one write transaction; a create that was never sent is rewritten or cancelled
// in place instead of getting a second operation.
//
// Delete groups: the deletes one delete_tree queued share a delete_groups row naming the folder it was called
// for; cancel_open_delete on that folder takes the whole group back, so the folder returns with its content.
//
// Threads: as intake.h (caller's thread, one transaction at a time, no network, no key mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove/sync/error.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/engine.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kAcrossUnits = "Verplaatsen tussen gedeelde mappen is nog niet mogelijk.";
inline constexpr std::string_view kIntoItself =
    "Een map kan niet in zichzelf of in een van haar submappen verplaatst worden.";
inline constexpr std::string_view kRenameRoot = "De wortelmap kan niet hernoemd of verplaatst worden.";
inline constexpr std::string_view kDeleteRoot = "De wortelmap kan niet verwijderd worden.";
inline constexpr std::string_view kNotTrashed = "Dit onderdeel staat niet in de prullenbak.";
// How many ancestors the cycle check of a move examines.
inline constexpr int kAncestorSteps = 1024;

// Cancels the op while it is still queued: none when it was not, else its spool name (maybe none).
[[nodiscard]] Result<std::optional<std::optional<std::string>>> cancel_if_queued(Engine& engine, std::int64_t op_id);

}  // namespace kestrove::sync::engine
