// Synchronising: the sync pass over every unit, and the pull and push of one unit, with their reports.
//
// The pass (sync_all) pulls every unit, pushes every unit with open operations, pulls again, advances open
// splits and plans mount points, each followed by a push and a pull when it changed something; one unit's
// failure does not stop the others. The engine starts no threads and sets no timers: the caller decides when a
// pass runs. Every call blocks (network and state database) and may run on any thread; two pulls or pushes of
// one unit keep out of each other's way through the unit's lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/ops.h"

namespace kestrove::sync::engine {

// Every caller sets all five (`not_during_push` only the watch).
struct PullOptions {
  bool ignore_retry_wait = false;  // the stored retry time does not stop the pull
  bool full_reload = false;        // no starting point: the chain is loaded in full
  bool even_if_blocked = false;    // a blocked unit is pulled all the same; a successful write lifts the block
  bool pin_flag = false;           // a contact's changed keys are pinned anew during this load
  bool keep_lease = false;         // the caller goes on under the lease and releases it itself
  // While a push of this engine works on the unit's view, the pull does nothing and reports the stored status;
  // the push then owes the unit a pull, and what its pulls bring is named by take_unannounced (for a watch that
  // hears of every new head and would otherwise rebuild the view the push holds).
  bool not_during_push = false;
};

// One change of an item, as the change feed holds it: a row of an enumeration's batch (kestrove/sync/feed.h
// lists them by anchor), and each node row a pull wrote with the cursor of the feed row it appended.
struct ItemChange {
  enum class Kind : std::uint8_t { Updated, Deleted };
  model::ItemId id;
  Kind kind = Kind::Updated;  // Deleted for feed kind 2; any other stored kind reads as Updated
  std::uint64_t version = 0;  // the node version the change reports
  std::uint64_t cursor = 0;
  friend bool operator==(const ItemChange&, const ItemChange&) = default;
};

// The result of pulling one unit.
struct PullReport {
  core::Id16 folder_id;
  std::uint64_t new_links = 0;
  std::vector<ItemChange> touched;     // in writing order
  std::vector<model::ItemId> corrupt;  // ascending, without duplicates
  model::FolderStatus status = model::FolderStatus::ok();
  std::optional<model::Tamper> tamper;  // set when the status is blocked by a tamper report
  friend bool operator==(const PullReport&, const PullReport&) = default;
};

// What became of one operation: its id, its kind (with the mount target of a create-mount) and its result.
struct OpOutcome {
  std::int64_t op_id = 0;
  outbox::OpKind kind = outbox::OpKind::CreateFile;
  std::optional<core::Id16> mount_unit;
  model::OpResult result;
  bool operator==(const OpOutcome&) const = default;
};

// The result of one unit's push.
struct PushReport {
  core::Id16 folder_id;
  std::vector<OpOutcome> outcomes;     // ascending by op id
  std::vector<model::ItemId> rekeyed;  // by unit id, then node id
  model::FolderStatus status = model::FolderStatus::ok();
  std::optional<model::Tamper> tamper;  // set when the status is blocked by a tamper report
  std::vector<model::MoveNotice> move_notices;
  bool operator==(const PushReport&) const = default;
};

// The result of a pass.
struct SyncReport {
  std::vector<PullReport> pulls;    // every pull report of the pass in the order made
  std::vector<PushReport> pushes;   // every push report of the pass in the order made
  std::vector<core::Id16> mounted;  // units that got a mount point queued, over all mount passes
  std::vector<model::ItemId> duplicate_mounts;  // duplicate mount points whose deletion was queued, likewise
  std::vector<core::Id16> mounts_refused;       // of the last mount pass
  std::vector<core::Id16> mounts_held_back;     // of the last mount pass
  // Units whose pull or push ended in an error in this pass, once each, in the order met.
  std::vector<core::Id16> failed_units;
  bool operator==(const SyncReport&) const = default;
};

// One entry of push_all: the unit it concerns (none for a failure to read the unit list) and the push's report
// or the error met for that unit.
struct UnitPush {
  std::optional<core::Id16> unit;
  Result<PushReport> result;
};

// Pulls one unit. A report for every outcome the unit's status can express (skipped, busy, written, not
// written, paused, blocked); an error for store failures, a unit without folders row (NotFound), a failed
// withheld check, and load failures that fit no status (among them "unauthorized": the session is gone).
[[nodiscard]] Result<PullReport> pull_with(Engine& engine, const core::Id16& unit, PullOptions options);

// Makes sure this engine holds the unit's view: when it has none (cached or out with a push), the view is built
// from the unit's stored rows and cached, so that the next pull goes on from it instead of rebuilding it then
// (the other program over the same database may have made every row: this engine's first pull with news would
// otherwise open every stored version). True when the engine holds the view afterwards; false when the rows give
// none (nothing stored yet, or rows that do not fit, which the next pull loads in full). Takes the unit's pull
// turn and the key lock for the rebuild; sends nothing.
[[nodiscard]] Result<bool> ready_view(Engine& engine, const core::Id16& unit);

// Refreshes the unit list and pulls every unit in list order, one at a time, with all options off: one element
// per unit. A failed refresh gives its error as the only element. A pull that ends with login_needed ends the
// pass there: the units after it are not pulled and have no element.
[[nodiscard]] std::vector<Result<PullReport>> pull_all(Engine& engine);

// Pushes the unit's open operations: pulls it under its lease, runs push rounds until nothing is left to do,
// the unit pauses or the round budget is spent, then pulls once more; that pull's status is the report's.
// `force`: the pulls run although the unit's retry time has not come yet. NotFound for a unit without a
// folders row.
[[nodiscard]] Result<PushReport> push_with(Engine& engine, const core::Id16& unit, bool force);

// The units whose new links or touched items a push pulled after it had left a `not_during_push` pull alone,
// each once since the last call: the skipped pull's caller tells its listeners about them.
[[nodiscard]] std::vector<core::Id16> take_unannounced(Engine& engine);
// The units whose pull a push owed such a caller and could not run itself (its last pull found the unit busy or
// paused, or failed), each once since the last call: the caller pulls them again.
[[nodiscard]] std::vector<core::Id16> take_owed_pulls(Engine& engine);

// Pushes every unit with open operations: first those without open move deletes, then the sources of
// cross-unit moves, then the sources again while some source's move deletes are ready (none of them waits for
// a create of its move), at most as many times as there are sources; "M16: bronnen van kruisende
// verplaatsingen nog een keer" is emitted before each such round. One entry per push or per failed read, in the
// order made. A failure for one unit is an entry and the other units go on, except that an error that needs a
// new login or a storage failure ends the list with that entry.
[[nodiscard]] std::vector<UnitPush> push_all(Engine& engine);

// The full pass (see the file comment): the pass the application runs. On an error, `done` (when given) holds
// what the pass did before it answered.
[[nodiscard]] Result<SyncReport> sync_all(Engine& engine, SyncReport* done = nullptr);

// The pass of sync_all, telling a unit's failure from the pass's own: the report once the pass got through its
// units, with the first error a unit met (each such unit is in failed_units and its status says why); an error
// only when the pass itself failed (the unit list, a session that needs a new login, the state database).
struct PassOutcome {
  SyncReport report;
  std::optional<SyncError> first_unit_error;
};
[[nodiscard]] Result<PassOutcome> sync_pass(Engine& engine);

// The retry of one unit's mount point: queues a mount for `unit` only when the mount plan offers it with at
// least one failed earlier attempt (the hold-back after many failed attempts does not apply to it) and the root
// unit is writable here. True when it queued; false for a unit never tried, which the next pass mounts.
[[nodiscard]] Result<bool> retry_unit_mount(Engine& engine, const core::Id16& unit);

// "ok", "offline", …, "rollback", …, "key_changed", "own_key_changed", "needs_owner_confirmation".
std::string_view status_label(const model::FolderStatus& status);

// None for Ok; otherwise the error an operation on the unit fails with.
std::optional<SyncError> status_as_error(const core::Id16& unit, const model::FolderStatus& status);

}  // namespace kestrove::sync::engine
