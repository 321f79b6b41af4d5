// Planning a move between units: which items go, under which ids and names they land in the target unit, and
// which of them may move the fast way. Planning only reads, inside its caller's read transaction; the move
// operation then completes the plan (keys for the target, spool copies) and moves_write.h writes it, checking
// again, inside one write transaction, everything the plan assumed.
//
// Two decisions:
// - Reusable copies. When an earlier move already brought the item into the target unit and that copy is still
//   there, the copy is reused: nothing is created for it, or, when a file's content differs, the copy is
//   modified.
// - Fast moves. Out of the user's root unit into a unit only the user can read, an item may keep its node id
//   and its content key, and a file's blocks may be taken over on the server instead of uploaded again.
//
// A move carries at most kMaxMoveItems items (the moved item and every live item under it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/api/links.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/state.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"

#include "store/tables/moves.h"
#include "store/connection.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::engine::across {

using model::ItemId;
using store::tables::FolderRow;
using store::tables::NodeRow;

inline constexpr std::size_t kMaxMoveItems = 100'000;

// Refusals, shown to the user as they stand.
inline constexpr std::string_view kRootMove = "De wortelmap kan niet naar een andere gedeelde map verplaatst worden.";
inline constexpr std::string_view kMountInside = "Deze map bevat een gedeelde map; verplaats die eerst apart.";
inline constexpr std::string_view kTooMany = "Deze map bevat te veel onderdelen om in één keer te verplaatsen.";
inline constexpr std::string_view kSameUnit =
    "Dit onderdeel staat al in deze gedeelde map; verplaats het door het te hernoemen.";
inline constexpr std::string_view kNoKey = "De sleutel van een onderdeel opent niet onder de mapsleutel.";

// One moved item.
struct Component {
  NodeRow row;                      // the item in the source unit, as read
  std::vector<std::uint8_t> name;   // its name in the target
  std::vector<std::uint8_t> wrapped_key;   // its key wrapped for the target; filled in after planning
  std::optional<std::string> spool_name;   // the spool copy of a file's content; filled in after planning
  std::optional<NodeRow> copy;      // the reusable copy in the target
  bool copy_differs = false;        // the copy is a file whose content differs from the item's
  // What the last move left on a differing copy: its modify builds on that, so a change another device made
  // to the copy since then meets the conflict rules instead of being overwritten.
  std::optional<store::tables::LeftByMove> copy_base;
  core::Id16 new_id;                // the copy's id, the item's own id (fast) or a fresh one
  core::Id16 parent;                // its parent in the target
  std::uint32_t wrap_generation = 0;  // filled in after planning
  bool fast = false;                // keeps its key; a file's blocks may be taken over
};

struct Plan {
  FolderRow source;
  FolderRow target;
  std::vector<Component> components;  // the moved item first; every parent before its children
  std::uint32_t target_generation = 0;
};

// What deciding fast moves needs; exists only while planning a move that qualifies as a whole.
struct FastUnit {
  core::Id16 source;
  core::Id16 target;
  std::optional<std::set<core::Id16>> file_links;  // none: the link list is not known
  store::tables::RemapMap target_remaps;
  std::uint32_t source_generation = 0;
  std::uint32_t target_generation = 0;
  // Whether each unit is the user's root unit, read once with the rows that qualified the move.
  bool source_is_root = false;
  bool target_is_root = false;

  // Whether this item (with its reusable copy, if any) moves the fast way.
  [[nodiscard]] Result<bool> allows(store::Connection& connection, const NodeRow& item,
                                    const std::optional<NodeRow>& copy) const;
};

// Plans the move of `item` under `destination` (a folder, or a mount point leading into its unit). `new_name`
// has been checked by the caller; `file_links` are the source's file-link nodes (file_link_nodes). Fresh ids
// come from `random`.
[[nodiscard]] Result<Plan> plan_in(store::Connection& connection, const core::Id16& user_id, const ItemId& item,
                                   const ItemId& destination, const std::optional<std::vector<std::uint8_t>>& new_name,
                                   const std::optional<std::set<core::Id16>>& file_links, core::RandomSource& random);

// The item's copy from an earlier, committed move into `target` that is still live there, with whether a
// file's content differs. Busy naming the target while the copy has open work.
[[nodiscard]] Result<std::optional<std::pair<NodeRow, bool>>> reusable_copy(store::Connection& connection,
                                                                            const ItemId& item,
                                                                            const core::Id16& target,
                                                                            const NodeRow& item_row);
// Whether `id` is unused in the unit: no node, no version, no open operation, no remap pointing at it.
[[nodiscard]] Result<bool> id_free(store::Connection& connection, const core::Id16& unit, const core::Id16& id,
                                   const store::tables::RemapMap& remaps);
// Whether the stored unit info asks for a key rotation; unreadable info counts as yes.
bool rotation_pending(std::string_view info_json);
// The unit is private to the user: the user owns it and is its only member.
bool only_reader(const core::FolderState& state, const core::Id16& user_id);
// The nodes that share links name as files; none when a link cannot be classified (then no file moves fast).
std::optional<std::set<core::Id16>> file_link_nodes(std::span<const client::api::LinkInfo> links,
                                                    const EventSink& events);
// Whether two node keys are the same (compared by their BLAKE3 digests).
bool same_key(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);
// Crypto error: a node key that does not open under the unit's key ring.
SyncError no_key();
// The refusal of a move that can never succeed, with its text for the user.
SyncError invalid(std::string_view text);

}  // namespace kestrove::sync::engine::across
