// Unit leases: which process is pulling, pushing or otherwise changing one unit. The engine takes a lease at
// the start of such work (kUnitLeaseMs), checks it before each later transaction of that work and drops it at
// the end. A lease whose end is at or before now is stale: anyone may take it over, and every take first
// deletes all stale leases. Nothing waits for a lease here; callers decide whether to retry.
// Every function runs inside the caller's transaction, with `now` read from Store::now_ms in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/store.h"

namespace kestrove::sync::store::tables {

inline constexpr std::int64_t kUnitLeaseMs = 120'000;

// The holder label of one core instance: the process label ("app" or "extensie") and the process id joined by
// "-"; a second or later core in the same process (instance > 0) adds "-" and its count.
std::string lease_holder(std::string_view process_label, long process_id, unsigned instance = 0);

// True when the caller now holds the lease (also a renewal of its own), false when another holder's is live.
[[nodiscard]] Result<bool> take_lease(WriteTx& tx, const core::Id16& unit, std::string_view holder, std::int64_t now_ms,
                                      std::int64_t ttl_ms);
// True when this holder's lease on the unit exists and ends after now.
[[nodiscard]] Result<bool> holds_lease(Connection& connection, const core::Id16& unit, std::string_view holder,
                                       std::int64_t now_ms);
// True when a lease of this holder was deleted; another holder's lease is never touched.
[[nodiscard]] Result<bool> release_lease(WriteTx& tx, const core::Id16& unit, std::string_view holder);
// The number of stale unit leases deleted, capped at the largest 32-bit value.
[[nodiscard]] Result<std::uint32_t> release_stale_leases(WriteTx& tx, std::int64_t now_ms);
// Live unit leases plus one when the refresh lease is held and live.
[[nodiscard]] Result<std::uint64_t> count_live_leases(Connection& connection, std::int64_t now_ms);

}  // namespace kestrove::sync::store::tables
