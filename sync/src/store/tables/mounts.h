// Mount points: a shared unit is shown inside another unit through a mount point, a node whose `mount` column names
// the unit; a CreateMount outbox operation (kind 7) makes one. The queries below tell the engine which units
// are mounted, where their mount points are, and let it retire failed mount operations before trying again.
// A CreateMount operation for a unit is, for this bookkeeping:
//   live     queued, uploading, committing, done, conflict, or cancelled for another reason;
//   failed   state failed;
//   retired  cancelled with the error kRetiredMountError (clear_failed_mount moves failed to retired).
// Writes take the open WriteTx, reads a Connection; none opens a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::store::tables {

inline constexpr std::string_view kRetiredMountError = "koppelpunt_opnieuw";

// The failed and retired CreateMount operations for one unit.
struct MountAttempts {
  std::vector<std::int64_t> failed;  // op ids in state failed, ascending
  std::int64_t last_failed_ms = 0;   // the greatest created_ms among them; 0 without any
  std::uint32_t retries = 0;         // retired operations (saturating)
  bool operator==(const MountAttempts&) const = default;
};

struct MountOps {
  std::set<core::Id16> live;                     // units with a live CreateMount operation
  std::map<core::Id16, MountAttempts> attempts;  // units with a failed or retired one; may also be live
};

// Every CreateMount operation of every unit, sorted by unit; one row that does not map fails the call.
[[nodiscard]] Result<MountOps> mount_ops_by_unit(Connection& connection);
[[nodiscard]] Result<std::map<core::Id16, MountAttempts>> mount_attempts(Connection& connection);
// Units mounted or about to be: live operations, and every node with a mount, trashed ones included.
[[nodiscard]] Result<std::set<core::Id16>> known_mount_targets(Connection& connection);
// The newest CreateMount operation of `unit` that mounts `mounted`, or none.
[[nodiscard]] Result<std::optional<outbox::OutboxRow>> latest_mount_op(Connection& connection, const core::Id16& unit,
                                                                       const core::Id16& mounted);
// Units that some node not in the trash mounts, in the order the database gives them.
[[nodiscard]] Result<std::vector<core::Id16>> mount_targets(Connection& connection);
// Retires one failed CreateMount operation (failed to cancelled with kRetiredMountError). False when the
// operation is not a failed CreateMount.
[[nodiscard]] Result<bool> clear_failed_mount(WriteTx& tx, std::int64_t op_id);
// The untrashed nodes of any unit that mount `mounted`, by unit id, then node id.
[[nodiscard]] Result<std::vector<NodeRow>> mount_points_of(Connection& connection, const core::Id16& mounted);
// The first untrashed node of `unit` (by node id) that mounts `mounted`, or none.
[[nodiscard]] Result<std::optional<NodeRow>> live_node_with_mount(Connection& connection, const core::Id16& unit,
                                                                  const core::Id16& mounted);
// Appends an "updated" feed row (seq: the node's version) for every mount point of `mounted`; the first failure
// stops and is returned, the rows before it stay for the caller's transaction to roll back.
[[nodiscard]] Result<void> note_mounts_of(WriteTx& tx, const core::Id16& mounted);

}  // namespace kestrove::sync::store::tables
