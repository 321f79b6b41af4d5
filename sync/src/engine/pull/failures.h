// Storing what a failed pull stands for, under the unit lease: a tamper report is always recorded (the first one
// blocks the unit); any other status is written only while this process still holds the lease, and a unit that
// keeps failing offline gets a retry time that doubles from 2 s to 300 s ("wait_ms" in its status detail). And
// giving a unit lease back. Both run inside the caller's write transaction, or as the Engine's own transaction.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/unit_holds.h"
#include "store/store.h"

namespace kestrove::sync::engine {

class Engine;

// The status a failed pull stands for, and how it may be stored.
struct FailureToStore {
  core::Id16 unit;
  model::FolderStatus status;
  // Present only for a pull that loaded a waiting unit for its name: the status it found.
  std::optional<model::FolderStatus> kept;
  bool may_record = true;  // the new status may replace the stored status columns
  bool keep_lease = false;
  // The work's hold on the lease (unit_holds.h); without one the row is deleted as it stands.
  UnitHold* hold = nullptr;
};

// Whether the lease was still held, and the unit's status after the write (with the lease) or the new status
// (without). NotFound without a folders row.
[[nodiscard]] Result<std::pair<bool, model::FolderStatus>> store_failure_in(store::WriteTx& tx, std::int64_t now_ms,
                                                                            std::string_view holder,
                                                                            const FailureToStore& failure);

// Gives this engine's lease on the unit back; another holder's lease, or none, is left alone.
[[nodiscard]] Result<void> release_lease(Engine& engine, const core::Id16& unit);

}  // namespace kestrove::sync::engine
