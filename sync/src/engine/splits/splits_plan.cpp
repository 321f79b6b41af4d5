/*
 * Answers from the local store whether a folder may become a unit of its own and how far a
 * recorded split has come. The plan hands back the folder's name plus the failed split to restart,
 * if there is one. Progress, the mount point's standing and the stall check are worked out anew
 * from node, move and outbox rows on each call, so they follow the rows as they are now. A store
 * error is passed on at once rather than answered from partial data. The two functions at the end
 * open the read transaction that the others expect from their caller.
 */
#include "engine/splits/splits_plan.h"

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/core/utf8.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/engine.h"
#include "store/tables/moves.h"
#include "snapshot/snapshot.h"
#include "store/outbox/queries.h"
#include "store/tables/folders.h"
#include "store/tables/mounts.h"

namespace kestrove::sync::engine {
namespace split {
namespace {

using outbox::OpState;
using store::tables::NodeRow;

constexpr std::uint8_t kFolderKind = 2;

// Saturates instead of wrapping: 4,294,967,296 would become 0 in a plain cast, here it becomes
// 4,294,967,295.
std::uint32_t cap32(std::uint64_t value) { return value > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(value); }

// The folder and everything live below it, counted once each: a mount point anywhere, or more than
// kMaxSplitItems items, refuses the split.
Result<void> walk_folder(store::Connection& connection, const model::ItemId& folder) {
  std::vector<core::Id16> stack{folder.node_id};
  // The folder itself is in the set from the start and counts toward the limit: 999,999 items
  // below it pass, 1,000,000 are refused.
  std::set<core::Id16> seen{folder.node_id};
  while (!stack.empty()) {
    const core::Id16 parent = stack.back();
    stack.pop_back();
    auto children = store::tables::live_children(connection, folder.folder_id, parent);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      // A node met a second time is skipped, so the count stays exact and a loop in the parent
      // links cannot keep the walk going.
      if (!seen.insert(child.node_id).second) continue;
      if (child.mount) return std::unexpected(SyncError::invalid_name(std::string(kHoldsMount)));
      if (child.kind == kFolderKind) stack.push_back(child.node_id);
      if (seen.size() > kMaxSplitItems) return std::unexpected(SyncError::invalid_name(std::string(kTooMany)));
    }
  }
  return {};
}

}  // namespace

// The order of the checks decides which refusal is given when several apply: unit, then node, then
// ownership, then the walk, and the earlier split last. The walk may visit a million nodes, so it
// runs only after the cheaper checks have passed.
Result<Checked> plan_split(store::Connection& connection, const core::Id16& own_user, const model::ItemId& folder) {
  const core::Id16& unit = folder.folder_id;
  auto row = store::tables::get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SyncError::not_found());
  const auto& stored = **row;
  if (stored.tamper) return std::unexpected(SyncError::blocked(unit));
  const auto status = model::decode_status(stored.status, stored.status_detail, unit);
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value))
    return std::unexpected(SyncError::blocked(unit));
  if (stored.read_only) return std::unexpected(SyncError::read_only(unit));

  auto node = store::tables::get_node(connection, unit, folder.node_id);
  if (!node) return std::unexpected(node.error());
  if (!*node || (*node)->trashed) return std::unexpected(SyncError::not_found());
  const NodeRow& source = **node;
  const auto refused = [] { return std::unexpected(SyncError::invalid_name(std::string(kNotPlainFolder))); };
  // A node without a parent is refused here, and the root named by the snapshot is refused again
  // below, so a unit's own root cannot be split off.
  if (source.kind != kFolderKind || source.mount || !source.parent_id) return refused();
  // The snapshot is decoded once: a unit whose snapshot does not decode is unavailable, whatever is asked of it.
  auto snapshot = snapshot::decode(stored.snapshot);
  if (!snapshot) return std::unexpected(SyncError::unavailable(unit));
  if (snapshot->root_node == folder.node_id) return refused();
  const auto member = snapshot->state.members.find(own_user);
  // A snapshot that does not list the own user says nothing about rights, so the unit is
  // Unavailable; a listed member who is not an owner gets ReadOnly.
  if (member == snapshot->state.members.end()) return std::unexpected(SyncError::unavailable(unit));
  if (member->second != core::Role::Owner) return std::unexpected(SyncError::read_only(unit));

  if (auto walked = walk_folder(connection, folder); !walked) return std::unexpected(walked.error());

  auto latest = store::tables::latest_split_of(connection, folder);
  if (!latest) return std::unexpected(latest.error());
  Checked checked{source.name, std::nullopt};
  if (*latest) {
    // A failed split is handed back for a restart and a finished one is ignored, so the folder
    // starts afresh. Every other state, an unreadable one included, counts as still open and is
    // Busy.
    const auto state = (*latest)->split_state();
    if (state && std::holds_alternative<SplitState::Failed>(state->value)) {
      checked.previous = std::move(**latest);
    } else if (!state || !std::holds_alternative<SplitState::Done>(state->value)) {
      return std::unexpected(SyncError::busy(unit));
    }
  }
  return checked;
}

Result<SplitState> state_of(store::Connection& connection, const SplitRow& split) {
  const auto state = split.split_state();
  if (!state) return SplitState{SplitState::Failed{std::string(kUnreadableState)}};
  // Only Moving is recomputed, because its counters change with each child that lands; the other
  // states are answered as stored.
  if (std::holds_alternative<SplitState::Moving>(state->value)) return moving_state(connection, split);
  return *state;
}

// Example: five children are live and three are trashed, two of those with a destination in the
// split's unit. The answer is 2 moved out of 7; the third trashed child went elsewhere or was
// simply deleted, and counts in neither number.
Result<SplitState> moving_state(store::Connection& connection, const SplitRow& split) {
  auto live = store::tables::live_children(connection, split.source_folder, split.source_node);
  if (!live) return std::unexpected(live.error());
  auto trashed = store::tables::trashed_nodes_in_folder(connection, split.source_folder);
  if (!trashed) return std::unexpected(trashed.error());
  std::uint64_t moved = 0;
  for (const auto& node : *trashed) {
    // The query covers the whole source unit, so nodes trashed from other folders are dropped
    // here.
    if (node.parent_id != split.source_node) continue;
    auto destination = store::tables::destination_of(connection, {split.source_folder, node.node_id});
    if (!destination) return std::unexpected(destination.error());
    if (*destination && (*destination)->folder_id == split.unit) ++moved;
  }
  const std::uint64_t total = moved + live->size();
  return SplitState{SplitState::Moving{cap32(moved), cap32(total)}};
}

// Looks from the strongest evidence to the weakest: the source folder, a live mount point, then
// the newest CreateMount. A new mount point is asked for only when none of them settles the
// matter, which keeps a repeated call from placing a second one.
Result<Look> look_mount(store::Connection& connection, const core::Id16& source_unit, const core::Id16& source_node,
                        const core::Id16& new_unit) {
  const auto known = [](Mount::Kind kind) { return Look{Look::Known{Mount{kind, {}}}}; };
  auto source = store::tables::get_node(connection, source_unit, source_node);
  if (!source) return std::unexpected(source.error());
  if (!*source || (*source)->trashed) return known(Mount::Kind::SourceGone);
  // The lookup goes by the two units and not by name or parent, so a mount point that was renamed
  // or moved inside the source unit is still found.
  auto mounted = store::tables::live_node_with_mount(connection, source_unit, new_unit);
  if (!mounted) return std::unexpected(mounted.error());
  if (*mounted) return known(Mount::Kind::Mounted);
  auto op = store::tables::latest_mount_op(connection, source_unit, new_unit);
  if (!op) return std::unexpected(op.error());
  const auto needs = [&](std::optional<std::int64_t> stuck) { return Look{Look::NeedsMount{**source, stuck}}; };
  if (!*op) return needs(std::nullopt);
  switch ((*op)->state) {
    case OpState::Queued:
    case OpState::Uploading:
    case OpState::Committing:
      return known(Mount::Kind::Pending);
    case OpState::Done: {
      // The operation may have ended on another node id than the one it was queued with; the
      // effective id wins when it is set.
      const core::Id16 placed = (*op)->effective_node_id.value_or((*op)->node_id);
      auto node = store::tables::get_node(connection, source_unit, placed);
      if (!node) return std::unexpected(node.error());
      // Done without a node row means the result is not in the local tables yet. Answering Pending
      // waits for it, where NeedsMount would place a duplicate.
      if (!*node) return known(Mount::Kind::Pending);
      // The mount point was placed and trashed afterwards. No operation is stuck, so a new one is
      // asked for without an operation id.
      if ((*node)->trashed) return needs(std::nullopt);
      return known(Mount::Kind::Mounted);
    }
    case OpState::Conflict:
    case OpState::Failed:
      // The id goes along so that the caller knows which settled operation stands in the way of a
      // new one.
      return needs((*op)->op_id);
    case OpState::Cancelled:
      break;
  }
  return needs(std::nullopt);
}

// One operation still under way anywhere in the tree makes the answer false, whatever has failed
// elsewhere. Failed beside Done gives true, Failed beside Queued gives false, and a tree without
// operations gives false because nothing has failed.
Result<bool> stalled_on_settled_rows(store::Connection& connection, const core::Id16& source_unit,
                                     const core::Id16& node, const core::Id16& new_unit) {
  std::vector<core::Id16> stack{node};
  std::set<core::Id16> seen{node};
  bool settled_failure = false;
  while (!stack.empty()) {
    const core::Id16 current = stack.back();
    stack.pop_back();
    auto own = outbox::open_ops_of_node(connection, source_unit, current);
    if (!own) return std::unexpected(own.error());
    auto creates = outbox::open_creates_under(connection, source_unit, current);
    if (!creates) return std::unexpected(creates.error());
    outbox::OutboxRows gathered = std::move(*own);
    gathered.insert(gathered.end(), creates->begin(), creates->end());
    auto destination = store::tables::destination_of(connection, {source_unit, current});
    if (!destination) return std::unexpected(destination.error());
    // A node that already has a destination in the new unit can have work waiting there too, so
    // the operations of its counterpart are judged along with its own.
    if (*destination && (*destination)->folder_id == new_unit) {
      auto target = outbox::open_ops_of_node(connection, new_unit, (*destination)->node_id);
      if (!target) return std::unexpected(target.error());
      gathered.insert(gathered.end(), target->begin(), target->end());
    }
    for (const auto& op : gathered) {
      switch (op.state) {
        case OpState::Conflict:
        case OpState::Failed:
          settled_failure = true;
          break;
        case OpState::Done:
        case OpState::Cancelled:
          break;
        // States not named above count as work in progress, so a state added later delays the
        // stall verdict rather than triggering it.
        default:
          return false;
      }
    }
    auto children = store::tables::live_children(connection, source_unit, current);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      if (seen.insert(child.node_id).second) stack.push_back(child.node_id);
    }
    // The plan's limit also bounds this walk, since the folder can have grown after the plan; the
    // answer then rests on the nodes visited so far.
    if (seen.size() > kMaxSplitItems) break;
  }
  return settled_failure;
}

Severity severity(const SyncError& error) {
  using Kind = SyncError::Kind;
  // Later is for conditions that can clear without changing the split, such as a lost connection
  // or a full quota. The default gives up on the rest: Crypto, Tamper, Corrupt, AnchorExpired,
  // TooLarge and InvalidName.
  switch (error.kind()) {
    case Kind::Offline:
    case Kind::KeyChanged:
    case Kind::OwnKeyChanged:
    case Kind::NeedsOwnerConfirmation:
    case Kind::ReadOnly:
    case Kind::QuotaFull:
    case Kind::RotationRequired:
    case Kind::Unavailable:
    case Kind::Busy:
    case Kind::Blocked:
    case Kind::NotFound:
    case Kind::Cancelled:
      return Severity::Later;
    case Kind::Api: {
      const auto& code = error.code();
      // These three codes are the server's passing troubles; any other code is a verdict that a
      // retry would only repeat. server_answers in the request code keeps the same list, so change
      // both together.
      return code == "too_many_attempts" || code == "unavailable" || code == "internal" ? Severity::Later
                                                                                         : Severity::GiveUp;
    }
    case Kind::Storage:
    case Kind::Io:
      return Severity::Local;
    default:
      return Severity::GiveUp;
  }
}

std::string_view kind_name(const SyncError& error) {
  using Kind = SyncError::Kind;
  // There is no default, so a compiler that checks enum switches can point out a new kind without
  // a label. Labels need not match the enumerator: Api is "server" and Tamper is "integrity".
  switch (error.kind()) {
    case Kind::Offline: return "offline";
    case Kind::Api: return "server";
    case Kind::Crypto: return "crypto";
    case Kind::Tamper: return "integrity";
    case Kind::Corrupt: return "corrupt";
    case Kind::KeyChanged: return "key_changed";
    case Kind::OwnKeyChanged: return "own_key_changed";
    case Kind::NeedsOwnerConfirmation: return "needs_owner_confirmation";
    case Kind::ReadOnly: return "read_only";
    case Kind::QuotaFull: return "quota_full";
    case Kind::RotationRequired: return "rotation_required";
    case Kind::Unavailable: return "unavailable";
    case Kind::Busy: return "busy";
    case Kind::Blocked: return "blocked";
    case Kind::AnchorExpired: return "anchor_expired";
    case Kind::NotFound: return "not_found";
    case Kind::TooLarge: return "too_large";
    case Kind::InvalidName: return "invalid_name";
    case Kind::Storage: return "storage";
    case Kind::Io: return "io";
    case Kind::Cancelled: return "cancelled";
  }
  return "storage";
}

// A folder stored as "Foto" gives "Foto (wordt gedeeld)". Stored names are raw bytes and need not
// be valid UTF-8, hence the lossy decoding.
std::string sharing_name(std::span<const std::uint8_t> name) {
  std::string text = core::utf8::decode_lossy(
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  text += kSharingSuffix;
  return text;
}

}  // namespace split

Result<std::optional<SplitState>> split_state(Engine& engine, const core::Id16& unit) {
  // The row and its live counters are read in one transaction, so they describe the same moment.
  // An empty optional means that no split has this unit, which is not an error.
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<SplitState>> {
    auto row = store::tables::get_split_by_unit(connection, unit);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SplitState>{};
    auto state = split::state_of(connection, **row);
    if (!state) return std::unexpected(state.error());
    return std::optional<SplitState>{std::move(*state)};
  });
}

Result<std::optional<core::Id16>> split_unit_of(Engine& engine, const model::ItemId& folder) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<core::Id16>> {
    auto row = store::tables::latest_split_of(connection, folder);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<core::Id16>{};
    // The newest split counts in whatever state it is, so the unit of a failed or finished split
    // is answered as well.
    return std::optional<core::Id16>{(*row)->unit};
  });
}

}  // namespace kestrove::sync::engine
