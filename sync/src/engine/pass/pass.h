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
// A unit whose push found the account's storage full keeps that pause through the pass's later pulls (which
// store every unit they load as ok): between passes its status says why its changes wait. The next pass's first
// pull clears it, and its push asks the server again.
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
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/sync.h"

#include "engine/pull/pull_report.h"
#include "engine/push/jobs.h"

namespace kestrove::sync::engine {

class Engine;
class SplitSteps;  // splits_advance.h

inline constexpr std::size_t kSplitPasses = 4;
inline constexpr std::size_t kMountPasses = 2;

// The full pass (see the file comment), with the split steps handed in. On an error, `done` (when given) holds
// what the pass did before it answered.
[[nodiscard]] Result<SyncReport> sync_all(Engine& engine, SplitSteps& steps, SyncReport* done = nullptr);
}  // namespace kestrove::sync::engine
