#include "store/outbox/claim_many.h"

#include <algorithm>
#include <set>
#include <string>

#include "store/outbox/store_names_internal.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::outbox {
namespace {

// One statement text for every slice, so it is prepared once: a short slice repeats its last id, which IN
// does not mind.
const std::string& claim_sql() {
  static const std::string sql = [] {
    std::string text = "UPDATE outbox SET state = CASE WHEN state = 1 THEN 2 ELSE state END, attempts = attempts + 1 "
                       "WHERE op_id IN (";
    for (std::size_t i = 1; i <= kClaimSlice; ++i) {
      if (i > 1) text += ", ";
      text += "?" + std::to_string(i);
    }
    text += ") AND state IN (1, 2, 3) RETURNING " + std::string(kOutboxColumns);
    return text;
  }();
  return sql;
}

// The same for advancing: the ids moved come back.
const std::string& advance_sql() {
  static const std::string sql = [] {
    std::string text = "UPDATE outbox SET state = ?2 WHERE state = ?1 AND op_id IN (";
    for (std::size_t i = 1; i <= kClaimSlice; ++i) {
      if (i > 1) text += ", ";
      text += "?" + std::to_string(i + 2);
    }
    text += ") RETURNING op_id";
    return text;
  }();
  return sql;
}

}  // namespace

Result<std::vector<std::int64_t>> advance_outbox_many(WriteTx& tx, std::span<const std::int64_t> op_ids, OpState from,
                                                      OpState to) {
  std::set<std::int64_t> moved;
  for (std::size_t start = 0; start < op_ids.size(); start += kClaimSlice) {
    const auto slice = op_ids.subspan(start, std::min(kClaimSlice, op_ids.size() - start));
    auto statement = prepare(tx.connection(), advance_sql());
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = all_bound({statement->bind_i64(1, code_of(from)), statement->bind_i64(2, code_of(to))});
        !bound) {
      return std::unexpected(bound.error());
    }
    for (std::size_t i = 0; i < kClaimSlice; ++i) {
      const std::int64_t op_id = slice[std::min(i, slice.size() - 1)];
      if (auto bound = check(statement->bind_i64(static_cast<int>(i) + 3, op_id)); !bound) {
        return std::unexpected(bound.error());
      }
    }
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
      if (!*has_row) break;
      auto op_id = statement->column_i64(0);
      if (!op_id) return std::unexpected(SyncError::from_db(op_id.error()));
      moved.insert(*op_id);
    }
  }
  std::vector<std::int64_t> left;
  std::set<std::int64_t> seen;
  for (const std::int64_t op_id : op_ids) {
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
    for (std::size_t i = 0; i < kClaimSlice; ++i) {
      const std::int64_t op_id = slice[std::min(i, slice.size() - 1)];
      if (auto bound = check(statement->bind_i64(static_cast<int>(i) + 1, op_id)); !bound) {
        return std::unexpected(bound.error());
      }
    }
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
      if (!*has_row) break;
      auto row = outbox_from(*statement);
      if (!row) return std::unexpected(SyncError::from_db(row.error()));
      const std::int64_t op_id = row->op_id;
      claimed.insert_or_assign(op_id, std::move(*row));
    }
  }
  return claimed;
}

}  // namespace kestrove::sync::outbox
