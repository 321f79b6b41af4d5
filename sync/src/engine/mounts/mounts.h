// Mount planning: which units shared with this account still need a mount point in the account's root unit,
// under which folder name, and which extra mount points (two or more for one unit) go away again.
//
// A mount point is an ordinary node of the root unit, made by a CreateMount operation in its outbox, so that
// once committed every device of the account shows the shared unit at the same place under the same name.
// Planning (plan_mounts) only reads; each action it leads to (queueing a mount, deleting a duplicate,
// cancelling an operation stuck on one) is its own write transaction, so what was done before a failure stays.
//
// A CreateMount operation for one unit:
//   queued     by queue_mount; from then on the unit is a known mount target and is not planned again;
//   done       the mount point is a node; the unit stays a known target, also once the node is in the trash;
//   failed     no longer a known target (unless something else names the unit): the next planning run offers
//              the unit again with the failed op ids, and the next queued attempt retires them (cancelled with
//              "koppelpunt_opnieuw") in the same transaction that inserts it;
//   retired    counted: after kMountRetryLimit retired attempts, a unit whose newest attempt failed within
//              kMountRetryWindowMs is held back (exhausted) until that window has passed; retry_mount bypasses
//              the limit for its one unit.
// Two mount points for one unit are reduced to the one whose first version came earliest in the chain.
//
// Free functions over the Engine (engine.h); each blocks the calling thread and takes the store's connection
// for one transaction at a time, never the key mutex. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/sync.h"

#include "engine/core/engine.h"
#include "store/connection.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

// Retired attempts after which a unit whose attempts keep failing is held back.
inline constexpr std::uint32_t kMountRetryLimit = 10;
// How long after its newest failed attempt such a unit is held back.
inline constexpr std::int64_t kMountRetryWindowMs = 86'400'000;
// The folder name used in place of a unit name whose numbered form is not a valid name.
inline constexpr std::string_view kSharedFolderName = "Gedeelde map";

// One shared unit that gets a mount point now.
struct MountCandidate {
  std::vector<std::uint8_t> name;       // the unit root's stored name bytes (any bytes)
  std::vector<std::int64_t> failed_ops;  // its earlier CreateMount operations in state failed, ascending
  core::Id16 unit;
  bool operator==(const MountCandidate&) const = default;
};

// The result of one planning run, read in one transaction.
struct MountPlan {
  store::tables::FolderRow root;               // the root unit's row
  std::vector<MountCandidate> candidates;      // by unit id
  std::vector<core::Id16> exhausted;           // held back by the retry limit, by unit id
  std::vector<store::tables::NodeRow> duplicates;  // extra mount points to delete, by target, then first version
  std::vector<std::int64_t> stale_ops;         // root-unit operations to cancel, ascending
  core::Id16 root_node;                        // the root unit's root folder node
  bool writable = false;                       // this account may write to the root unit
  bool waiting = false;                        // some mounted unit has never been loaded
};

// Plans inside the caller's transaction. None when there is nothing to plan with: no usable meta
// "root_folder", no row for that unit, a root unit that is not ok (tamper record, paused, blocked), or whose
// snapshot does not decode or names no root node. Only store errors are errors. The retry limit does not apply
// to `retry_unit`. `events` gets "dubbel koppelpunt zonder eerste versie: blijft staan" for a group of mount
// points of which one has no version.
[[nodiscard]] Result<std::optional<MountPlan>> plan_mounts(store::Connection& connection, const core::Id16& user_id,
                                                           std::int64_t now_ms,
                                                           const std::optional<core::Id16>& retry_unit,
                                                           const EventSink& events = {});

// The mount step at the end of a sync pass: plans, then deletes duplicates, cancels stale operations and
// queues a mount per candidate (unless the root unit is read-only here, or a mounted unit still waits for its
// first load). A storage failure of any action ends the step with that error; other failures of one action are
// logged and the step goes on.
[[nodiscard]] Result<model::MountReport> auto_mount(Engine& engine);

// A plan in which the retry limit does not hold for `unit`; none as plan_mounts gives none.
[[nodiscard]] Result<std::optional<MountPlan>> retry_mount(Engine& engine, const core::Id16& unit);

// retry_unit_mount, the retry of one unit's mount, is declared in kestrove/sync/sync.h.

// The name keys (names::name_key) in use under the root unit's root node, pending creates included, leaving out
// pending mount points of candidates that have failed attempts (they are retired when a new attempt is queued).
[[nodiscard]] Result<std::set<std::string>> taken_mount_names(Engine& engine, const MountPlan& plan);

// A free folder name for a unit whose root is named `name_bytes`: the safe mount name, or else its first
// numbered form "name (n)", n = 2, 3, …, whose key is not in `taken`; a numbered form that is not a valid
// name becomes the numbered form of kSharedFolderName.
std::string mount_name(std::span<const std::uint8_t> name_bytes, const std::set<std::string>& taken);

// Queues the CreateMount operation for the candidate under the plan's root node, named `name`, retiring its
// failed attempts in the same write transaction. False, with nothing written, when the unit became a known
// mount target meanwhile.
[[nodiscard]] Result<bool> queue_mount(Engine& engine, const MountPlan& plan, const MountCandidate& candidate,
                                       std::string_view name);

}  // namespace kestrove::sync::engine
