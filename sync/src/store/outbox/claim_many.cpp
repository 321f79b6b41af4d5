#include "store/outbox/claim_many.h"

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

}  // namespace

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
