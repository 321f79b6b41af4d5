/*
 * Settles a list of outbox rows in slices of up to kSettleSlice, and finds which operations have
 * dependency rows. settle_outbox_many cuts the list so that no id occurs twice in a slice;
 * settle_slice runs one UPDATE of fixed shape for it, then deletes the block plans of the rows
 * that UPDATE reports, and the answers are read from that same set of ids. An error in a later
 * slice leaves the earlier ones written in the transaction, so the caller has to roll back to undo
 * them.
 */
#include "store/outbox/settle_many.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "store/outbox/id_slices_internal.h"
#include "store/outbox/store_names_internal.h"

namespace kestrove::sync::outbox {
static_assert(kSettleSlice == kIdSlice, "the slice statements bind kIdSlice ids");

namespace {

constexpr int kPerRow = 5;  // op id, state, outcome, error, whether the spool name stays

// One text for every slice, so it is prepared once: each column's new value picked by op id, the first of a
// repeated id winning (a short slice repeats its last row, values and all).
const std::string& settle_sql() {
  static const std::string sql = [] {
    // Parameters are numbered from 1 in groups of kPerRow: row 0 takes ?1 to ?5, row 2 takes ?11
    // to ?15, row 99 takes ?496 to ?500. settle_slice computes the same numbers when it binds, so
    // the two must change together.
    auto param = [](std::size_t row, int k) { return "?" + std::to_string(static_cast<int>(row) * kPerRow + k); };
    auto pick = [&](int k) {
      std::string text = "CASE op_id";
      for (std::size_t i = 0; i < kSettleSlice; ++i) text += " WHEN " + param(i, 1) + " THEN " + param(i, k);
      return text + " END";
    };
    std::string text = "UPDATE outbox SET state = " + pick(2) + ", outcome_json = " + pick(3) + ", error = " + pick(4) +
                       ", spool_name = CASE WHEN " + pick(5) + " THEN spool_name ELSE NULL END WHERE op_id IN (";
    for (std::size_t i = 0; i < kSettleSlice; ++i) text += (i > 0 ? ", " : "") + param(i, 1);
    return text + ") AND state IN (2, 3, 7) RETURNING op_id";
  }();
  return sql;
}

const std::string& drop_plans_sql() {
  static const std::string sql = slice_sql("DELETE FROM upload_chunks WHERE op_id IN (", 1, ")");
  return sql;
}

const std::string& in_moves_sql() {
  static const std::string sql = slice_sql("SELECT op_id FROM op_deps WHERE op_id IN (", 1, ")");
  return sql;
}

// One slice of distinct ids: the rows settled, then the block plans of the changed ones dropped.
Result<std::set<std::int64_t>> settle_slice(WriteTx& tx, std::span<const SettleRow> slice) {
  auto statement = prepare(tx.connection(), settle_sql());
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < kSettleSlice; ++i) {
    // The slice must hold at least one row, or size() - 1 wraps around. With 3 rows, every i from
    // 3 to 99 binds row 2 again, so no parameter stays unbound.
    const SettleRow& row = slice[std::min(i, slice.size() - 1)];
    const int first = static_cast<int>(i) * kPerRow + 1;
    if (auto bound = all_bound(
            {statement->bind_i64(first, row.op_id), statement->bind_i64(first + 1, code_of(row.state)),
             statement->bind_text(first + 2, row.outcome_json), statement->bind_opt_message(first + 3, row.error),
             statement->bind_bool(first + 4, row.state == OpState::Failed)});
        !bound) {
      return std::unexpected(bound.error());
    }
  }
  auto ids = read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!ids) return std::unexpected(ids.error());
  // Only ids that RETURNING reported lose their block plan; a row the state filter passed over
  // keeps its blocks.
  std::set<std::int64_t> changed(ids->begin(), ids->end());
  if (changed.empty()) return changed;
  const std::vector<std::int64_t> dropped(changed.begin(), changed.end());
  for (std::size_t from = 0; from < dropped.size(); from += kSettleSlice) {
    auto drop = prepare(tx.connection(), drop_plans_sql());
    if (!drop) return std::unexpected(drop.error());
    const auto part = std::span(dropped).subspan(from, std::min(kSettleSlice, dropped.size() - from));
    if (auto bound = bind_slice(*drop, 1, part); !bound) return std::unexpected(bound.error());
    if (auto done = run(*drop); !done) return std::unexpected(done.error());
  }
  return changed;
}

}  // namespace

Result<std::vector<bool>> settle_outbox_many(WriteTx& tx, std::span<const SettleRow> rows) {
  std::vector<bool> changed(rows.size(), false);
  std::size_t start = 0;
  while (start < rows.size()) {
    // A slice ends before an id it already holds: that row is settled after the first, as its own call would be.
    std::set<std::int64_t> ids;
    // Ids 7, 8, 7 give the slices {7, 8} and {7}. If the first 7 was settled as done, the second
    // finds state 4 and answers false; if it was settled as cancelled, the second still applies.
    std::size_t end = start;
    while (end < rows.size() && end - start < kSettleSlice && ids.insert(rows[end].op_id).second) ++end;
    auto slice_changed = settle_slice(tx, rows.subspan(start, end - start));
    if (!slice_changed) return std::unexpected(slice_changed.error());
    for (std::size_t i = start; i < end; ++i) changed[i] = slice_changed->contains(rows[i].op_id);
    start = end;
  }
  return changed;
}

Result<std::set<std::int64_t>> ops_in_moves(Connection& connection, std::span<const std::int64_t> op_ids) {
  // An operation can be found more than once, through a repeated id or several op_deps rows; the
  // set merges them. An empty list runs no statement.
  std::set<std::int64_t> found;
  for (std::size_t from = 0; from < op_ids.size(); from += kSettleSlice) {
    auto statement = prepare(connection, in_moves_sql());
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_slice(*statement, 1, op_ids.subspan(from, std::min(kSettleSlice, op_ids.size() - from)));
        !bound) {
      return std::unexpected(bound.error());
    }
    auto ids = read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
    if (!ids) return std::unexpected(ids.error());
    found.insert(ids->begin(), ids->end());
  }
  return found;
}

}  // namespace kestrove::sync::outbox
