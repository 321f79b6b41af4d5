/*
 * Answers questions about one unit from its folders row, the member list in its snapshot and the
 * mount points that lead to it. Membership questions go through role_in, which keeps "does not
 * decode" apart from "is not a member", and each caller decides what an unreadable snapshot means
 * to it: an error, read-only or a plain no. Tree questions walk upward from the unit towards the
 * root, and visible_mount repeats that walk for each candidate holder. The Engine methods at the
 * end wrap these functions in one with_read each, so a row and what is looked up from it belong
 * together.
 */
#include "engine/core/facts.h"

#include <set>
#include <vector>

#include "kestrove/core/membership.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/engine.h"
#include "snapshot/snapshot.h"
#include "store/model/codecs.h"
#include "store/tables/mounts.h"

namespace kestrove::sync::engine {

namespace {

// The member role of `user_id` in a snapshot that decodes; none when it does not decode or has no such member.
struct RoleLookup {
  // False for empty bytes too; role is then empty as well.
  bool readable = false;
  // Empty while readable is true means the snapshot decoded but does not list the user.
  std::optional<core::Role> role;
};

RoleLookup role_in(std::span<const std::uint8_t> bytes, const core::Id16& user_id) {
  if (bytes.empty()) return {};
  auto decoded = snapshot::decode(bytes);
  if (!decoded) return {};
  RoleLookup out{.readable = true};
  const auto found = decoded->state.members.find(user_id);
  if (found != decoded->state.members.end()) out.role = found->second;
  return out;
}

}  // namespace

Result<bool> unit_owned_in(store::Connection& connection, const core::Id16& unit, const core::Id16& user_id) {
  auto row = store::tables::get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::unexpected(SyncError::not_found());
  const auto lookup = role_in((*row)->snapshot, user_id);
  // Ownership is unknown here, so the caller gets an error it can tell apart from "not owned".
  if (!lookup.readable) return std::unexpected(SyncError::busy(unit));
  // An empty role never equals Owner, so a non-member gets false and no error.
  return lookup.role == core::Role::Owner;
}

// Walks from the unit to its holders: with A mounted in the root and B in A, the stack goes B, A,
// root and the answer is true.
Result<bool> unit_in_tree_in(store::Connection& connection, const core::Id16& unit) {
  auto root_text = store::tables::get_meta(connection, kMetaRootFolder);
  if (!root_text) return std::unexpected(root_text.error());
  if (!root_text->has_value()) return false;
  const auto root = model::parse_any_uuid(**root_text);
  if (!root) return false;
  std::vector<core::Id16> stack{unit};
  std::set<core::Id16> visited;
  while (!stack.empty()) {
    const auto current = stack.back();
    stack.pop_back();
    if (current == *root) return true;
    // A unit held by two others can be pushed twice; the second pop stops here, before its mount
    // points are read again.
    if (!visited.insert(current).second) continue;
    auto mounts = store::tables::mount_points_of(connection, current);
    if (!mounts) return std::unexpected(mounts.error());
    // The folder_id of a mount row is the unit that holds the mount point, so this steps one level
    // up.
    for (const auto& mount : *mounts) stack.push_back(mount.folder_id);
  }
  return false;
}

bool unit_read_only_in(const store::tables::FolderRow& row, const core::Id16& user_id) {
  if (row.read_only || row.unlisted) return true;
  const auto lookup = role_in(row.snapshot, user_id);
  // What cannot be established counts as read-only, so a doubtful row never allows a write.
  if (!lookup.readable || !lookup.role) return true;
  return *lookup.role == core::Role::Viewer;
}

store::tables::ReadOnlyRule read_only_rule() {
  return [](const store::tables::FolderRow& row, const core::Id16& user) { return unit_read_only_in(row, user); };
}

// An unreadable snapshot also gives false, so false does not prove that the account owns the unit.
bool is_member_unit(std::span<const std::uint8_t> snapshot, const core::Id16& user_id) {
  const auto lookup = role_in(snapshot, user_id);
  return lookup.role.has_value() && *lookup.role != core::Role::Owner;
}

bool snapshot_readable(std::span<const std::uint8_t> snapshot) {
  return !snapshot.empty() && snapshot::decode(snapshot).has_value();
}

Result<std::optional<core::Id16>> root_node_of(store::Connection& connection, const core::Id16& unit) {
  auto row = store::tables::get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value() || (*row)->snapshot.empty()) return std::optional<core::Id16>{};
  auto decoded = snapshot::decode((*row)->snapshot);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->root_node;
}

Result<std::optional<store::tables::NodeRow>> visible_mount(store::Connection& connection, const core::Id16& unit) {
  auto mounts = store::tables::mount_points_of(connection, unit);
  if (!mounts) return std::unexpected(mounts.error());
  for (auto& mount : *mounts) {
    // A mount point whose holder is itself cut off from the root is passed over; an error in the
    // walk ends the search.
    auto in_tree = unit_in_tree_in(connection, mount.folder_id);
    if (!in_tree) return std::unexpected(in_tree.error());
    if (*in_tree) return std::optional<store::tables::NodeRow>(std::move(mount));
  }
  return std::optional<store::tables::NodeRow>{};
}

Result<bool> Engine::unit_owned(const core::Id16& unit) {
  return store_->with_read(
      [&](store::Connection& connection) { return unit_owned_in(connection, unit, identity_.user_id); });
}

Result<bool> Engine::unit_in_tree(const core::Id16& unit) {
  return store_->with_read([&](store::Connection& connection) { return unit_in_tree_in(connection, unit); });
}

Result<bool> Engine::unit_read_only(const core::Id16& unit) {
  return store_->with_read([&](store::Connection& connection) -> Result<bool> {
    auto row = store::tables::get_folder(connection, unit);
    if (!row) return std::unexpected(row.error());
    // The missing row is caught here because unit_read_only_in needs a row and has no way to
    // report an error.
    if (!row->has_value()) return std::unexpected(SyncError::not_found());
    return unit_read_only_in(**row, identity_.user_id);
  });
}

Result<std::optional<model::ItemId>> Engine::mount_point(const core::Id16& unit) {
  return store_->with_read([&](store::Connection& connection) -> Result<std::optional<model::ItemId>> {
    auto mount = visible_mount(connection, unit);
    if (!mount) return std::unexpected(mount.error());
    if (!mount->has_value()) return std::optional<model::ItemId>{};
    return std::optional<model::ItemId>(model::ItemId{(*mount)->folder_id, (*mount)->node_id});
  });
}

}  // namespace kestrove::sync::engine
