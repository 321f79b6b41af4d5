// The holds of this engine on its unit leases. Pulls, pushes and unit actions of one engine run on several
// threads and share one lease row per unit (the row names the engine's holder label, not the work), so the row
// is given back only when the last of this engine's works on the unit ends: another process never finds the
// unit free while this engine still works on it.
//
// A work enters its hold before the transaction that takes the lease and leaves it in the transaction that
// would delete the row (release_in) or, when it ends without that transaction, when the hold is destroyed; a
// hold that leaves last without a transaction leaves the row to lapse (its holder's later work renews it).
// The count changes under its own mutex, held for one map operation, and the row is only ever deleted inside a
// transaction on the engine's one connection, so a hold entered after the last one left takes a fresh row.
//
// UnitHolds is shared between threads; a UnitHold is one thread's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/store.h"

namespace kestrove::sync::engine {

class Engine;

class UnitHolds {
 public:
  void enter(const core::Id16& unit);
  // True when this was the last hold on the unit.
  bool leave(const core::Id16& unit);
  std::uint32_t count(const core::Id16& unit) const;

 private:
  // Guarded by mutex_; units with no hold have no entry.
  mutable std::mutex mutex_;
  std::map<core::Id16, std::uint32_t> counts_;
};

class UnitHold {
 public:
  UnitHold(Engine& engine, const core::Id16& unit);
  ~UnitHold();
  UnitHold(const UnitHold&) = delete;
  UnitHold& operator=(const UnitHold&) = delete;

  // Leaves the hold inside the caller's transaction and deletes this engine's lease row when it was the last
  // one; true when a row was deleted. A second call does nothing.
  [[nodiscard]] Result<bool> release_in(store::WriteTx& tx);
  // The same in a transaction of its own.
  [[nodiscard]] Result<void> release();

 private:
  Engine& engine_;
  core::Id16 unit_;
  bool left_ = false;
};

// Gives the lease back for `hold`, or (without a hold) deletes this holder's row as it stands.
[[nodiscard]] Result<bool> release_for(store::WriteTx& tx, UnitHold* hold, const core::Id16& unit,
                                       std::string_view holder);

}  // namespace kestrove::sync::engine
