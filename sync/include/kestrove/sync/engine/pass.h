// The sync pass: one full synchronisation of every unit the engine knows, and the push of all units inside it.
//
// sync_all runs, one unit after another on the calling thread:
//   1. a pull step (the unit list refreshed, then every unit pulled),
//   2. a push step (push_all),
//   3. a pull step,
//   4. up to kSplitPasses split passes: every open split advanced once with moving allowed; a pass that put new
//      operations into the outbox is followed by a push step and a pull step, and only then by the next pass,
//   5. up to kMountPasses mount passes (auto_mount); a pass that queued a mount point or the deletion of a
//      duplicate is followed by a push step and a pull step, and only then by the next pass.
//
// One unit's failure does not stop the others: a pull or push that ends in an error for one unit is recorded on
// that unit (its status, written under its lease as a failed pull's status is: a failure that is no pause of its
// own pauses the unit offline, with the doubling retry wait, so that a unit failing every time is not retried on
// every pass) and the pass goes on with the other units and the later steps. A split whose advance fails is
// likewise left for the next pass. After doing what it can, the pass answers the first such error. Two errors
// end the pass at once instead: a session that needs a new login (nothing is recorded on any unit; the units
// after it are not pulled or pushed) and a storage failure of the state database. A failing unit-list refresh,
// split read or mount pass ends the pass too, as there is nothing sound to go on with.
//
// What the pass did is never lost with its error: a caller that passes `done` gets the report of everything
// done so far, also when the pass answers an error.
//
// The engine starts no threads and sets no timers here. Blocking (network and store); any thread; a pass keeps
// no state between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine/jobs.h"
#include "kestrove/sync/engine/pull_report.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

namespace kestrove::sync::engine {

class Engine;
class SplitSteps;  // splits_advance.h

inline constexpr std::size_t kSplitPasses = 4;
inline constexpr std::size_t kMountPasses = 2;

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

// Pushes every unit with open operations: first those without open move deletes, then the sources of
// cross-unit moves, then the sources again while some source's move deletes are ready (none of them waits for
// a create of its move), at most as many times as there are sources; "M16: bronnen van kruisende
// verplaatsingen nog een keer" is emitted before each such round. One entry per push or per failed read, in the
// order made. A failure for one unit is an entry and the other units go on, except that an error that needs a
// new login or a storage failure ends the list with that entry.
[[nodiscard]] std::vector<UnitPush> push_all(Engine& engine);

// The full pass (see the file comment), with the split steps handed in. On an error, `done` (when given) holds
// what the pass did before it answered.
[[nodiscard]] Result<SyncReport> sync_all(Engine& engine, SplitSteps& steps, SyncReport* done = nullptr);
// The same with the engine's own split steps (`engine_split_steps`): the pass the application runs.
[[nodiscard]] Result<SyncReport> sync_all(Engine& engine, SyncReport* done = nullptr);

// True for the errors that end a pass at once: a new login is needed, or the state database failed.
bool ends_pass(const SyncError& error);

}  // namespace kestrove::sync::engine
