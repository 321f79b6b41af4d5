/*
 * Counts the works of one engine per unit and ties the deletion of the unit's lease row to the
 * count reaching zero. UnitHold enters on construction and leaves once, through release_in,
 * release or its destructor, with left_ recording that it has left.
 */
#include "engine/core/unit_holds.h"

#include "engine/core/engine.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine {

void UnitHolds::enter(const core::Id16& unit) {
  std::scoped_lock lock(mutex_);
  ++counts_[unit];
}

// With two holds the first call lowers 2 to 1 and returns false, the second erases the entry and
// returns true. A unit without an entry also returns true.
bool UnitHolds::leave(const core::Id16& unit) {
  std::scoped_lock lock(mutex_);
  const auto found = counts_.find(unit);
  if (found == counts_.end()) return true;
  if (--found->second > 0) return false;
  counts_.erase(found);
  return true;
}

std::uint32_t UnitHolds::count(const core::Id16& unit) const {
  std::scoped_lock lock(mutex_);
  const auto found = counts_.find(unit);
  return found == counts_.end() ? 0 : found->second;
}

UnitHold::UnitHold(Engine& engine, const core::Id16& unit) : engine_(engine), unit_(unit) {
  engine_.unit_holds().enter(unit_);
}

UnitHold::~UnitHold() {
  if (!left_) (void)engine_.unit_holds().leave(unit_);
}

Result<bool> UnitHold::release_in(store::WriteTx& tx) {
  if (left_) return false;
  // Set before anything can fail, so that the destructor does not take a second count off, which
  // could be another work's hold.
  left_ = true;
  if (!engine_.unit_holds().leave(unit_)) return false;
  return store::tables::release_lease(tx, unit_, engine_.settings().holder);
}

Result<void> UnitHold::release() {
  if (left_) return {};
  return engine_.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto released = release_in(tx);
      if (!released) return std::unexpected(released.error());
      return {};
    });
  });
}

Result<bool> release_for(store::WriteTx& tx, UnitHold* hold, const core::Id16& unit, std::string_view holder) {
  if (hold != nullptr) return hold->release_in(tx);
  return store::tables::release_lease(tx, unit, holder);
}

}  // namespace kestrove::sync::engine
