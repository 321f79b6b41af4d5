/*
 * Works on a state database given only its path: the two reading functions open a store of their
 * own for the call and pass on the first error they meet.
 */
#include "kestrove/sync/local_state.h"

#include <limits>

#include "engine/core/pins.h"
#include "store/outbox/queries.h"
#include "store/store.h"

namespace kestrove::sync {

Result<OpenWork> count_open_work(const std::filesystem::path& db_path) {
  auto store = store::Store::open(db_path);
  if (!store) return std::unexpected(store.error());
  auto unsent = outbox::unsent_ops(**store);
  if (!unsent) return std::unexpected(unsent.error());
  auto failed = outbox::failed_with_spool(**store);
  if (!failed) return std::unexpected(failed.error());
  auto leases = (*store)->live_leases();
  if (!leases) return std::unexpected(leases.error());
  OpenWork work;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The room left is compared before adding, because unsigned addition would wrap: with unsent at
  // kMax - 1 and 3 failed, the sum would come out as 1 instead of kMax.
  work.unsent = *unsent > kMax - *failed ? kMax : *unsent + *failed;
  work.live_leases = *leases;
  return work;
}

Result<client::PinMap> stored_pins(const std::filesystem::path& db_path) {
  auto store = store::Store::open(db_path);
  if (!store) return std::unexpected(store.error());
  return (*store)->pins([](std::vector<store::PinRow> rows) { return engine::pins_map(rows); });
}

Result<void> remove_state_files(const std::filesystem::path& db_path) { return store::Store::remove_files(db_path); }

}  // namespace kestrove::sync
