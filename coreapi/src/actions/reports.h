// How the client's reports of the repair and device actions become the core's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kestrove/client/chain/share/share.h"
#include "kestrove/coreapi/actions/records.h"

namespace kestrove::coreapi::actions {

// A count as the C surface carries it: at most the top of the UInt32 range.
constexpr std::uint32_t saturated(std::size_t count) {
  constexpr std::size_t top = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count > top ? top : count);
}

inline CoreRepairReport repair_report_of(const client::chain::share::RepairReport& report) {
  return CoreRepairReport{saturated(report.revoked_writers), saturated(report.added_writers), report.rotated,
                          report.needs_confirmation};
}

}  // namespace kestrove::coreapi::actions
