// Unit facts: the small read-only questions the engine asks about one unit, answered from the state database
// alone (the unit's folders row and its snapshot, the mount points, meta "root_folder"): is it owned by this
// account, is it in the tree (reachable from the root unit through live mount points), is it read-only here,
// is it a member unit, which is its root node, where is it shown. Nothing is written and nothing is cached:
// a snapshot is decoded afresh by each question that needs it.
//
// The _in forms and free functions run inside the caller's transaction; the Engine methods (engine.h) run one
// read transaction of their own. Pure apart from that; any thread.
#pragma once

#include <optional>
#include <span>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

// Owned: the account is the unit's member with the owner role. NotFound without a row; Busy for a snapshot
// that does not decode (a unit listed but not pulled yet).
[[nodiscard]] Result<bool> unit_owned_in(store::Connection& connection, const core::Id16& unit,
                                         const core::Id16& user_id);
// The root unit itself, or a unit a chain of live mount points leads to from the root unit. False without a
// usable meta "root_folder". Each unit is expanded once, so mount cycles end.
[[nodiscard]] Result<bool> unit_in_tree_in(store::Connection& connection, const core::Id16& unit);
// Read-only for `user_id`: the row's read_only or unlisted flag, an unreadable snapshot, no membership, or the
// view role. Never fails.
bool unit_read_only_in(const store::tables::FolderRow& row, const core::Id16& user_id);
// The store's read-only rule (tables::ReadOnlyRule), which the rights watch of every folder write uses.
store::tables::ReadOnlyRule read_only_rule();
// A unit shared with this account by someone else: a member with a role other than owner.
bool is_member_unit(std::span<const std::uint8_t> snapshot, const core::Id16& user_id);
// Whether the bytes decode as a snapshot; empty bytes do not.
bool snapshot_readable(std::span<const std::uint8_t> snapshot);
// None without a row or with an empty snapshot; the decoder's error for other bytes that do not decode.
[[nodiscard]] Result<std::optional<core::Id16>> root_node_of(store::Connection& connection, const core::Id16& unit);
// The first live mount point of the unit (by holding unit, then node id) whose holding unit is in the tree.
[[nodiscard]] Result<std::optional<store::tables::NodeRow>> visible_mount(store::Connection& connection,
                                                                          const core::Id16& unit);

}  // namespace kestrove::sync::engine
