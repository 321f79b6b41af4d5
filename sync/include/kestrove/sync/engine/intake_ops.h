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

#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kAcrossUnitsText = "Verplaatsen tussen gedeelde mappen is nog niet mogelijk.";
inline constexpr std::string_view kIntoItselfText =
    "Een map kan niet in zichzelf of in een van haar submappen verplaatst worden.";
inline constexpr std::string_view kRenameRootText = "De wortelmap kan niet hernoemd of verplaatst worden.";
inline constexpr std::string_view kDeleteRootText = "De wortelmap kan niet verwijderd worden.";
inline constexpr std::string_view kNotTrashedText = "Dit onderdeel staat niet in de prullenbak.";
// How many ancestors the cycle check of a move examines.
inline constexpr int kAncestorSteps = 1024;

// A new name, a new parent in the same unit, or both. Returns the Rename op, or the item's never-sent create
// rewritten in place.
[[nodiscard]] Result<std::int64_t> rename(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                                          const model::ItemId& new_parent, std::string_view new_name);

// One Delete op, or the cancelled never-sent create of the item (its op id; no Delete is written).
[[nodiscard]] Result<std::int64_t> delete_item(Engine& engine, const model::ItemId& item, std::uint64_t base_version);
// A Delete op for every node of the subtree, children before their folder, each in the item's delete group.
// Subtrees that already have an open Delete are left out; empty when the item itself has one.
[[nodiscard]] Result<std::vector<std::int64_t>> delete_tree(Engine& engine, const model::ItemId& item,
                                                            std::uint64_t base_version);
// Cancels the op while it is still queued: none when it was not, else its spool name (maybe none).
[[nodiscard]] Result<std::optional<std::optional<std::string>>> cancel_if_queued(Engine& engine, std::int64_t op_id);

// One Restore op for a trashed item.
[[nodiscard]] Result<std::int64_t> restore(Engine& engine, const model::ItemId& item);
// A Restore op for each trashed item of the list without an open Restore; how many were queued.
[[nodiscard]] Result<std::uint32_t> restore_tree(Engine& engine, std::span<const model::ItemId> items);
// Whether the item's newest done Delete was a loose one (in no delete group).
[[nodiscard]] Result<bool> deleted_loose(Engine& engine, const model::ItemId& item);

// Cancels one op as far as its state allows: queued, conflict, failed and uploading become cancelled (an
// uploading op keeps its copy for the push that holds it); committing is Busy; done and cancelled stay.
[[nodiscard]] Result<void> cancel(Engine& engine, std::int64_t op_id);
// Cancels the item's newest open Delete, with its whole group when the item is the group's root. False when
// the item has no open Delete; Busy when one to cancel is no longer queued.
[[nodiscard]] Result<bool> cancel_open_delete(Engine& engine, const model::ItemId& item);

}  // namespace kestrove::sync::engine
