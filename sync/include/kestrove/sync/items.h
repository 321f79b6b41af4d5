// Items: the synced tree as the File Provider and the application see it, one Item per node of a unit, named by
// its ItemId (unit id, node id), built from the unit's stored node row or, for a create the server does not
// have yet, from its outbox row; and the content policy of items (where their content lives).
//
// The queries run on the caller's thread in deferred read transactions of their own (one each unless said
// otherwise); they wait only for the state database, never for the network. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

// Where a node's content lives; stored in nodes.policy as the code. No policy on a node: inherited.
enum class ContentPolicy : std::uint8_t {
  OnlineOnly = 1,
  AlwaysLocal = 2,
};

// The stored code as a policy; any code other than 1 and 2 reads as none.
std::optional<ContentPolicy> policy_of_code(const std::optional<std::uint8_t>& code);

// Known: the id exists locally, as a node row or as a create still being sent. Landing: it is on its way (the
// create half of a move between units not yet committed, or a settled operation naming it that no pull has
// passed yet). Unknown: nothing local knows it. The order is fixed.
enum class ItemState : std::uint8_t {
  Known = 0,
  Landing = 1,
  Unknown = 2,
};

// One entry of the tree.
struct Item {
  model::ItemId id;
  std::optional<model::ItemId> parent;  // the unit's root for an orphan
  std::string name;                     // the stored name as UTF-8, ill-formed bytes replaced by U+FFFD
  std::vector<std::uint8_t> name_bytes;  // the stored name exactly
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::uint64_t version = 0;       // the current version's seq (for a node in the trash, its last); 0 pending
  std::uint64_t meta_version = 0;  // seq of the last change of name or place; 0 pending
  std::array<std::uint8_t, 32> content_hash{};
  std::optional<core::Id16> mount;  // on a mount point: the unit shown there
  bool trashed = false;
  bool corrupt = false;
  bool orphaned = false;
  std::optional<ContentPolicy> policy;  // the node's own; none: inherited
  bool materialized = false;
  bool appended = false;
  bool pending = false;  // an unsent local operation names the node, or the item is a create not yet sent

  bool operator==(const Item&) const = default;
};

// One stored version of a file.
struct VersionInfo {
  std::uint64_t seq = 0;
  std::uint64_t size = 0;          // 0 when the version's meta does not open
  std::int64_t modified_ms = 0;    // 0 when it does not open
  std::array<std::uint8_t, 32> content_hash{};  // zeros when it does not open
  core::Id16 author;
  std::int64_t timestamp_ms = 0;
  bool purged = false;
  bool corrupt = false;     // also whenever the meta does not open
  bool moved_from = false;  // taken from the node the item was moved from

  bool operator==(const VersionInfo&) const = default;
};

[[nodiscard]] Result<ItemState> item_state(Engine& engine, const model::ItemId& id);
[[nodiscard]] Result<std::optional<Item>> item_with_pending(Engine& engine, const model::ItemId& id);
// The root node of the root unit (meta "root_folder"); none when either is unknown.
[[nodiscard]] Result<std::optional<Item>> root_item(Engine& engine);
[[nodiscard]] Result<std::vector<Item>> children_in(Engine& engine, const model::ItemId& parent, bool with_pending);
[[nodiscard]] Result<std::vector<Item>> children_with_pending(Engine& engine, const model::ItemId& parent);
// The unit's nodes in the trash by node id. NotFound without the unit's folders row.
[[nodiscard]] Result<std::vector<Item>> trash(Engine& engine, const core::Id16& unit);
// The trash of every unit, in unit order; a unit whose snapshot does not decode counts as one without a root.
[[nodiscard]] Result<std::vector<Item>> trash_all(Engine& engine);
// The folder an item is shown in: its parent, except that the top-level items of a unit are shown in the
// unit's visible mount point. Two read transactions.
[[nodiscard]] Result<std::optional<model::ItemId>> display_parent(Engine& engine, const model::ItemId& id);
// The item an operation names: its outcome's item, else its own unit and node.
[[nodiscard]] Result<std::optional<Item>> item_by_op(Engine& engine, std::int64_t op_id);
// One node's versions by seq. NotFound without the unit's folders row or the node row.
[[nodiscard]] Result<std::vector<VersionInfo>> versions_of_node(Engine& engine, const model::ItemId& id,
                                                                bool moved_from);
// The item's versions, then those of the nodes it was moved from between units (a bounded number of moves back).
[[nodiscard]] Result<std::vector<VersionInfo>> versions(Engine& engine, const model::ItemId& id);
// Where the item landed after a move between units: this device's record of its own move, else, for a removed
// item, the place its last version names (the mark a move writes before it removes the item; none on items
// removed before such marks were written, or removed for real).
[[nodiscard]] Result<std::optional<model::ItemId>> moved_to(Engine& engine, const model::ItemId& id);
// The seq of the chain link that put the node in the trash.
[[nodiscard]] Result<std::optional<std::uint64_t>> trash_removal(Engine& engine, const model::ItemId& id);

// --- Content policy ---

// Stores the node's own policy (none: inherit). NotFound without the node's row.
[[nodiscard]] Result<void> set_policy(Engine& engine, const model::ItemId& id, std::optional<ContentPolicy> policy);
[[nodiscard]] Result<ContentPolicy> effective_policy(Engine& engine, const model::ItemId& id);
// Records whether the node's content is on the disk. NotFound without the node's row.
[[nodiscard]] Result<void> mark_materialized(Engine& engine, const model::ItemId& id, bool present);
// Content on the disk, no pending local operation on the node, and online only in effect. NotFound without
// the node's row.
[[nodiscard]] Result<bool> evictable(Engine& engine, const model::ItemId& id);

}  // namespace kestrove::sync::engine
