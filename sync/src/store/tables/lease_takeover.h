// Unit leases left by an earlier run of this program. A program killed while it held a lease leaves it behind
// for up to kUnitLeaseMs; its restart would wait that long for the units it held. A lease whose holder label is
// this program's (the same process label) with the id of a process that no longer exists belongs to nobody:
// the opening takes it over by deleting it. Another program's lease, a lease of this process (another core in
// it) and one whose process still runs are never touched.
// Runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestrove/sync/error.h"

#include "store/store.h"

namespace kestrove::sync::store::tables {

// The process label and id of a holder label made by lease_holder ("label-pid" or "label-pid-count"); none for
// any other text.
struct HolderParts {
  std::string_view label;
  long pid = 0;
};
std::optional<HolderParts> holder_parts(std::string_view holder);

// Whether a process with this id exists (signal 0 to it: only "no such process" counts as gone, and so does a
// process that ended and was not reaped yet); ids below 1 always count as existing.
bool process_exists(long pid);

// Deletes the unit leases of `own_holder`'s process label whose process id differs from its own and for which
// `exists` answers false. Answers the number deleted.
[[nodiscard]] Result<std::uint32_t> take_over_dead_leases(WriteTx& tx, std::string_view own_holder,
                                                          const std::function<bool(long)>& exists = process_exists);

}  // namespace kestrove::sync::store::tables
