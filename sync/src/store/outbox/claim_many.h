// Claiming many outbox rows at once: what claim_outbox does to one row, done to a list of rows with one
// statement per slice of the list instead of three per row. Runs inside the caller's transaction, like every
// outbox write; the rows change exactly as one claim_outbox per row in that transaction would change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "kestrove/sync/error.h"

#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::outbox {

// How many op ids one statement of claim_outbox_many takes.
inline constexpr std::size_t kClaimSlice = 100;

// For each op id: queued → uploading, then attempts + 1 for a row in uploading or committing (the claim of
// claim_outbox). Answers the rows claimed, as they are now, by op id; an id whose row is in another state, or
// gone, is not among them.
[[nodiscard]] Result<std::map<std::int64_t, OutboxRow>> claim_outbox_many(store::WriteTx& tx,
                                                                         std::span<const std::int64_t> op_ids);

}  // namespace kestrove::sync::outbox
