/*
 * Plans round starts from the last end, a pending request and the unsent count, and lets begin()
 * refuse a second round while one runs.
 */
#include "kestrove/appshared/rounds/planner.h"

#include <algorithm>

namespace kestrove::appshared::rounds {

Instant RoundPlanner::next_start(Instant now, std::uint64_t unsent) const {
  if (!last_end) return now;
  // A request replaces the interval but still waits out kRestPeriod.
  if (requested) return std::max<Instant>(*last_end + kRestPeriod, now);
  return *last_end + (unsent > 0 ? Instant(kUnsentInterval) : Instant(kIdleInterval));
}

bool RoundPlanner::begin() {
  if (running) return false;
  running = true;
  requested = false;
  return true;
}

void RoundPlanner::end(Instant now) {
  running = false;
  last_end = now;
}

}  // namespace kestrove::appshared::rounds
