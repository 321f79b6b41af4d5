// Claiming and advancing many outbox rows at once: what claim_outbox and advance_outbox do to one row, done to a
// list of rows with one statement per slice of the list instead of one or three per row. Runs inside the
// caller's transaction, like every outbox write; the rows change exactly as one call per row in that
// transaction would change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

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

// from → to for each op id whose row is in `from` (advance_outbox). Answers the op ids that were not changed
// (their row in another state, or gone), in the order given, each once.
[[nodiscard]] Result<std::vector<std::int64_t>> advance_outbox_many(store::WriteTx& tx,
                                                                   std::span<const std::int64_t> op_ids, OpState from,
                                                                   OpState to);

}  // namespace kestrove::sync::outbox
