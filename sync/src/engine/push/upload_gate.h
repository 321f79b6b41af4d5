// The upload gate: the short check every upload runs before its first block and after each block it sends. In
// one write transaction it renews the unit lease, marks the blocks just sent as confirmed, and re-reads the
// unit's status and the operation's state. A block therefore counts as confirmed only together with a renewed
// lease and a fresh look at the unit: never for an operation whose unit another process took over.
//
// A unit that is Ok or Paused lets the upload go on; only a Blocked status (or a stored tamper report) stops it.
// Blocking; any thread (one transaction on the engine's store).
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/push/jobs.h"
#include "store/store.h"

namespace kestrove::sync::engine {

class Engine;

struct Gate {
  // Lease renewed, unit not blocked, operation still uploading.
  struct Go {
    bool operator==(const Go&) const = default;
  };
  // Another holder's lease is live: nothing was confirmed.
  struct LeaseLost {
    bool operator==(const LeaseLost&) const = default;
  };
  // The operation is no longer uploading (cancelled, settled, put back, or its row is gone).
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  // The unit is blocked, with this status.
  struct Stop {
    model::FolderStatus status;
    bool operator==(const Stop&) const = default;
  };
  std::variant<Go, LeaseLost, Gone, Stop> value;

  bool go() const { return std::holds_alternative<Go>(value); }
  bool operator==(const Gate&) const = default;
};

// Renews the lease, confirms the `confirm` indexes of the operation's stored plan (an index without a row is no
// error), and answers. NotFound when the unit has no folders row; then nothing is kept.
[[nodiscard]] Result<Gate> gate(Engine& engine, const core::Id16& unit, std::int64_t op_id,
                                std::span<const std::uint32_t> confirm = {});

// The gate's look at the unit and the operation, inside a write transaction that has renewed the lease (and
// made its confirmations): Stop, Gone or Go as gate() answers them. NotFound when the unit has no folders row.
[[nodiscard]] Result<Gate> gate_look(store::WriteTx& tx, const core::Id16& unit, std::int64_t op_id);

// The Step of a gate that says stop: busy, cancelled or held. Requires: not Go.
Step step_of(const Gate& stop);

}  // namespace kestrove::sync::engine
