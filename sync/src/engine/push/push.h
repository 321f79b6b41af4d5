// The push of one unit: its open local operations go to the server.
//
// push_with pulls the unit keeping its lease, then runs push rounds (round.h) on the pulled view while the lease
// is held, each round after a fresh pull: until a round has nothing more to do, stops the push with a unit status,
// or the round budget is spent (at most kCountedRounds rounds that count as an attempt and kFreeRounds that do
// not). It then gives the lease back and pulls once more; that pull's status is the status of the report. A
// final pull that fails does not undo what the rounds did: the report keeps its outcomes and the failure becomes
// the reported status.
//
// Blocking; any thread; one push of a unit at a time per process (the unit lease keeps others out).
#pragma once

#include <cstdint>
#include <optional>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/engine.h"
#include "engine/push/jobs.h"
#include "engine/push/round.h"

namespace kestrove::sync::engine {

inline constexpr std::uint64_t kCountedRounds = 5;
inline constexpr std::uint64_t kFreeRounds = 64;

// The detail of the storage error of a unit whose stored rows give no view to push on.
inline constexpr std::string_view kNoPushViewDetail = "geen bruikbare weergave van de eenheid";

// The unit's view built from the stored snapshot and rows, under the key mutex; none when they give none.
[[nodiscard]] Result<std::optional<client::chain::FolderView>> view_for_push(Engine& engine, const core::Id16& unit);

// The unit status a failed pull stands for when it cannot be an error of the push: a refusal of the unit's kind
// pauses with that reason; any other failure leaves the unit's stored status, or paused offline when that says ok.
model::FolderStatus status_after_failed_pull(Engine& engine, const core::Id16& unit, const SyncError& error);

// Pushes the unit's open operations (see the file comment). `force`: the pulls run although the unit's retry
// time has not come yet. NotFound for a unit without a folders row.
[[nodiscard]] Result<PushReport> push_with(Engine& engine, const core::Id16& unit, bool force,
                                           const RoundServices& services);

}  // namespace kestrove::sync::engine
