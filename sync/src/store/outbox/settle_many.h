// Settling many outbox rows at once: what settle_outbox does to one row, done to a list of rows with a few
// statements per slice of the list instead of two per row. Runs inside the caller's transaction, like every
// outbox write; the rows (and their block plans) change exactly as one settle_outbox call per row, in list
// order, in that transaction would change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrove/sync/error.h"

#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::outbox {

// How many rows one statement of settle_outbox_many takes.
inline constexpr std::size_t kSettleSlice = 100;

// One row's settlement, as settle_outbox takes it.
struct SettleRow {
  std::int64_t op_id = 0;
  OpState state = OpState::Done;
  std::string outcome_json;
  std::optional<std::string> error;
};

// settle_outbox for each row, in order: a row in uploading, committing or cancelled takes its state, outcome and
// error, drops its spool name unless it is now failed, and its block plan is dropped. Answers, per row given,
// whether that row was changed (false for a row in another state, a gone one, or an id given again after its
// row was settled into a final state).
[[nodiscard]] Result<std::vector<bool>> settle_outbox_many(store::WriteTx& tx, std::span<const SettleRow> rows);

// The op ids among `op_ids` that belong to a move (have a row in op_deps).
[[nodiscard]] Result<std::set<std::int64_t>> ops_in_moves(store::Connection& connection,
                                                          std::span<const std::int64_t> op_ids);

}  // namespace kestrove::sync::outbox
