/*
 * Changes the state of many outbox rows by cutting the id list into slices and running one UPDATE
 * per slice. Each UPDATE names the allowed states in its WHERE clause and reports through
 * RETURNING which rows it really changed, so no separate read is needed beforehand. Claiming hands
 * those rows back, while advancing subtracts them from the request and hands back the rest. An
 * error in a later slice leaves the earlier ones applied inside the caller's transaction.
 */
#include "store/outbox/claim_many.h"

#include <algorithm>
#include <set>
#include <string>

#include "store/outbox/id_slices_internal.h"
#include "store/outbox/store_names_internal.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::outbox {
// The loops step by kClaimSlice but bind_slice fills exactly kIdSlice parameters; a larger step
// would silently leave out the ids past the hundredth.
static_assert(kClaimSlice == kIdSlice, "the slice statements bind kIdSlice ids");

namespace {

const std::string& claim_sql() {
  // SET expressions see the old row, and RETURNING gives the new one: state 1 with 0 attempts
  // comes back as state 2 with 1, while state 3 stays 3 and only gains an attempt.
  static const std::string sql = slice_sql(
      "UPDATE outbox SET state = CASE WHEN state = 1 THEN 2 ELSE state END, attempts = attempts + 1 "
      "WHERE op_id IN (",
      1, ") AND state IN (1, 2, 3) RETURNING " + std::string(kOutboxColumns));
  return sql;
}

// The same for advancing: the ids moved come back.
const std::string& advance_sql() {
  // Parameters 1 and 2 hold the states, so the ids take 3 to 102.
  static const std::string sql =
      slice_sql("UPDATE outbox SET state = ?2 WHERE state = ?1 AND op_id IN (", 3, ") RETURNING op_id");
  return sql;
}

}  // namespace

Result<std::vector<std::int64_t>> advance_outbox_many(WriteTx& tx, std::span<const std::int64_t> op_ids, OpState from,
                                                      OpState to) {
  std::set<std::int64_t> moved;
  // 250 ids make slices of 100, 100 and 50. An empty list runs no statement, which matters because
  // bind_slice needs at least one id.
  for (std::size_t start = 0; start < op_ids.size(); start += kClaimSlice) {
    const auto slice = op_ids.subspan(start, std::min(kClaimSlice, op_ids.size() - start));
    auto statement = prepare(tx.connection(), advance_sql());
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = all_bound({statement->bind_i64(1, code_of(from)), statement->bind_i64(2, code_of(to))}); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto bound = bind_slice(*statement, 3, slice); !bound) return std::unexpected(bound.error());
    auto ids = read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
    if (!ids) return std::unexpected(ids.error());
    moved.insert(ids->begin(), ids->end());
  }
  std::vector<std::int64_t> left;
  std::set<std::int64_t> seen;
  for (const std::int64_t op_id : op_ids) {
    // Walking the request keeps its order, and seen drops repeats: 7, 3, 7 with nothing moved
    // gives 7, 3.
    if (!moved.contains(op_id) && seen.insert(op_id).second) left.push_back(op_id);
  }
  return left;
}

Result<std::map<std::int64_t, OutboxRow>> claim_outbox_many(WriteTx& tx, std::span<const std::int64_t> op_ids) {
  std::map<std::int64_t, OutboxRow> claimed;
  for (std::size_t from = 0; from < op_ids.size(); from += kClaimSlice) {
    const auto slice = op_ids.subspan(from, std::min(kClaimSlice, op_ids.size() - from));
    auto statement = prepare(tx.connection(), claim_sql());
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_slice(*statement, 1, slice); !bound) return std::unexpected(bound.error());
    auto rows = read_all(*statement, outbox_from);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      const std::int64_t op_id = row.op_id;
      claimed.insert_or_assign(op_id, std::move(row));
    }
  }
  return claimed;
}

}  // namespace kestrove::sync::outbox
