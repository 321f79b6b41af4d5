/*
 * Works out which content policy governs a node, stores a node's own policy, and decides whether
 * its content may leave the disk. The lookup climbs from the node through its parents and, at the
 * top of a unit, on into the unit that mounts it, until a row carries a policy of its own.
 * Inheritance is worked out at each lookup and not stored, so a change to a folder reaches the
 * nodes below it without touching their rows.
 */
#include "engine/items/policy.h"

#include <set>
#include <string_view>

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "store/outbox/queries.h"
#include "store/tables/feed.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace tables = store::tables;

ContentPolicy default_policy(const Engine& engine) {
  return engine.settings().default_always_local ? ContentPolicy::AlwaysLocal : ContentPolicy::OnlineOnly;
}

// Each turn examines one row and then moves `current` to its parent, to the unit's root or to a
// mount point in another unit. A file without a policy, in a folder set to always local, gets its
// answer on the second turn.
Result<ContentPolicy> effective_policy_in(store::Connection& connection, const core::Id16& unit,
                                          const core::Id16& node, ContentPolicy fallback) {
  auto start = tables::get_node(connection, unit, node);
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::unexpected(SyncError::not_found());
  tables::NodeRow current = std::move(**start);
  // The starting unit counts as visited, so units that mount each other cannot send the walk round
  // in a circle.
  std::set<core::Id16> visited{unit};
  for (int examined = 0; examined < kPolicyWalk; ++examined) {
    if (const auto own = policy_of_code(current.policy)) return *own;
    if (current.parent_id) {
      auto parent = tables::get_node(connection, current.folder_id, *current.parent_id);
      if (!parent) return std::unexpected(parent.error());
      if (*parent) {
        current = std::move(**parent);
        continue;
      }
      // The parent id names no stored row, so the walk goes on from the unit's root. If this row
      // is the root itself, going on would only repeat the same step, and the default applies.
      auto root = root_node_of(connection, current.folder_id);
      if (!root) return std::unexpected(root.error());
      if (!*root || **root == current.node_id) return fallback;
      auto root_row = tables::get_node(connection, current.folder_id, **root);
      if (!root_row) return std::unexpected(root_row.error());
      if (!*root_row) return fallback;
      current = std::move(**root_row);
      continue;
    }
    // Without a parent id the row is taken as the top of its unit, and the policy may still come
    // from the unit that mounts it.
    auto mounts = tables::mount_points_of(connection, current.folder_id);
    if (!mounts) return std::unexpected(mounts.error());
    const tables::NodeRow* next = nullptr;
    for (const auto& mount : *mounts) {
      if (!mount.trashed && !visited.contains(mount.folder_id)) {
        next = &mount;
        break;
      }
    }
    if (!next) return fallback;
    visited.insert(next->folder_id);
    current = *next;
  }
  return fallback;
}

// Passing no policy clears the node's own value, so that it inherits again.
Result<void> set_policy(Engine& engine, const model::ItemId& id, std::optional<ContentPolicy> policy) {
  const std::optional<std::uint8_t> code =
      policy ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*policy)) : std::nullopt;
  return engine.with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto row = tables::get_node(tx, id.folder_id, id.node_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SyncError::not_found());
    if ((*row)->policy == code) return {};
    const std::optional<std::int64_t> value = code ? std::optional<std::int64_t>(*code) : std::nullopt;
    if (auto updated = tables::set_node_policy(tx, id.folder_id, id.node_id, value);
        !updated) {
      return updated;
    }
    auto cursor = tables::append_feed(tx, id.folder_id, id.node_id, tables::kFeedUpdated, (*row)->version);
    if (!cursor) return std::unexpected(cursor.error());
    return {};
  });
}

Result<ContentPolicy> effective_policy(Engine& engine, const model::ItemId& id) {
  const auto fallback = default_policy(engine);
  return engine.with_read([&](store::Connection& connection) {
    return effective_policy_in(connection, id.folder_id, id.node_id, fallback);
  });
}

Result<void> mark_materialized(Engine& engine, const model::ItemId& id, bool present) {
  return engine.with_tx([&](store::WriteTx& tx) {
    return tables::set_node_materialized(tx, id.folder_id, id.node_id, present);
  });
}

// False for content that is not on the disk, and for a node with a pending operation whatever its
// policy. The policy walk comes last, since the two earlier checks can settle the answer without
// it.
Result<bool> evictable(Engine& engine, const model::ItemId& id) {
  const auto fallback = default_policy(engine);
  return engine.with_read([&](store::Connection& connection) -> Result<bool> {
    auto row = tables::get_node(connection, id.folder_id, id.node_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SyncError::not_found());
    if (!(*row)->materialized) return false;
    auto pending = outbox::has_pending_op(connection, id.folder_id, id.node_id);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return false;
    auto policy = effective_policy_in(connection, id.folder_id, id.node_id, fallback);
    if (!policy) return std::unexpected(policy.error());
    return *policy == ContentPolicy::OnlineOnly;
  });
}

}  // namespace kestrove::sync::engine
