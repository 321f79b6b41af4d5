/*
 * Reads and writes small marks on nodes and versions without touching the rest of their rows. The
 * single-row functions go through prepare_for, which fixes the unit at ?1 and the node at ?2, and
 * the two version marks share mark_version on top of it. Corruption found in a version's content
 * is flagged as unreported by one call and later collected and cleared per unit by
 * take_unreported_corrupt. Errors go straight back to the caller, and writes made before the error
 * are left for its transaction to undo.
 */
#include "store/tables/marks.h"

#include <string>

#include "store/sql_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::read_all;
using sql::read_first;
using sql::run;

// Prepares `sql` afresh and binds the unit as ?1 and the node as ?2.
Result<Statement> prepare_for(Connection& connection, const char* sql, const core::Id16& unit, const core::Id16& node) {
  // The SQL handed in must use both ?1 and ?2, and any further parameter must start at ?3, which
  // the caller binds afterwards.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  return std::move(*statement);
}

// Runs a version mark (?1 unit, ?2 node, ?3 seq); true when a row changed.
Result<bool> mark_version(WriteTx& tx, const char* sql, const core::Id16& unit, const core::Id16& node,
                          std::uint64_t seq) {
  // SQLite integers are signed 64-bit, so seq is converted before a statement is prepared; a value
  // that does not fit never reaches the database.
  auto bindable = bindable_u64(seq);
  if (!bindable) return std::unexpected(bindable.error());
  auto statement = prepare_for(tx.connection(), sql, unit, node);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = all_bound({statement->bind_i64(3, *bindable)}); !bound) return std::unexpected(bound.error());
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows the WHERE clause matched, even if they already held the new value.
  // Whether a repeated mark answers true is therefore decided by the WHERE clause of each caller's
  // SQL.
  return *changed > 0;
}

}  // namespace

Result<std::optional<std::int64_t>> trash_removal(Connection& connection, const core::Id16& unit,
                                                  const core::Id16& node) {
  auto statement =
      prepare_for(connection, "SELECT seq FROM trash_removals WHERE folder_id = ?1 AND node_id = ?2", unit, node);
  if (!statement) return std::unexpected(statement.error());
  return read_first(*statement, [](const Statement& row) { return row.column_i64(0); });
}

Result<void> set_trash_removal(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                               std::optional<std::int64_t> seq) {
  // Only the INSERT has a ?3. Binding it on the DELETE would be a range error in SQLite, which is
  // why seq is bound below only when it is present.
  auto statement =
      prepare_for(tx.connection(),
                  seq ? "INSERT OR REPLACE INTO trash_removals (folder_id, node_id, seq) VALUES (?1, ?2, ?3)"
                      : "DELETE FROM trash_removals WHERE folder_id = ?1 AND node_id = ?2",
                  unit, node);
  if (!statement) return std::unexpected(statement.error());
  if (seq) {
    if (auto bound = all_bound({statement->bind_i64(3, *seq)}); !bound) return std::unexpected(bound.error());
  }
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

Result<void> set_trash_removals(WriteTx& tx, const core::Id16& unit,
                                std::span<const std::pair<core::Id16, std::int64_t>> removals) {
  // 300 × 3 = 900 parameters, under the smallest limit SQLite was ever built with (999).
  constexpr std::size_t kPerStatement = 300;
  // Built once, on the first call, and reused. Row 0 becomes (?1, ?2, ?3), row 1 (?4, ?5, ?6) and
  // row 299 (?898, ?899, ?900).
  static const std::string full_batch = [] {
    std::string sql = "INSERT OR REPLACE INTO trash_removals (folder_id, node_id, seq) VALUES\n";
    for (std::size_t r = 0; r < kPerStatement; ++r) {
      const auto first = static_cast<int>(r) * 3 + 1;
      sql += r == 0 ? "(" : ",\n(";
      sql += '?' + std::to_string(first) + ", ?" + std::to_string(first + 1) + ", ?" + std::to_string(first + 2) + ')';
    }
    return sql;
  }();
  // Only full batches run here, because the text has a fixed number of rows; the rest goes one by
  // one below. 650 removals make two batches and 50 single writes, and an empty span writes
  // nothing. If a node occurs twice, the later seq wins, as SQLite inserts the rows of one
  // statement in order and OR REPLACE drops the earlier one.
  while (removals.size() >= kPerStatement) {
    auto statement = tx.connection().prepare(full_batch);
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    for (std::size_t r = 0; r < kPerStatement; ++r) {
      // Must follow the same numbering as the text above: for r = 1 the unit goes to ?4, the node
      // to ?5 and the seq to ?6.
      const int first = static_cast<int>(r) * 3 + 1;
      auto bound = all_bound({statement->bind_blob(first, unit.bytes),
                              statement->bind_blob(first + 1, removals[r].first.bytes),
                              statement->bind_i64(first + 2, removals[r].second)});
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = run(*statement); !done) return std::unexpected(done.error());
    removals = removals.subspan(kPerStatement);
  }
  for (const auto& [node, seq] : removals) {
    if (auto set = set_trash_removal(tx, unit, node, seq); !set) return set;
  }
  return {};
}

Result<bool> mark_version_purged(WriteTx& tx, const core::Id16& unit, const core::Id16& node, std::uint64_t seq) {
  // There is no condition on purged, so purging a version a second time still matches its row and
  // answers true.
  return mark_version(tx, "UPDATE versions SET purged = 1 WHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3", unit,
                      node, seq);
}

Result<bool> mark_version_content_corrupt(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                          std::uint64_t seq) {
  // The corrupt = 0 condition makes the mark happen once. Without it a second mark would set
  // corrupt_unreported again after it was taken, and the node would be reported twice.
  return mark_version(tx,
                      "UPDATE versions SET corrupt = 1, content_corrupt = 1, corrupt_unreported = 1\n"
                      "WHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3 AND corrupt = 0",
                      unit, node, seq);
}

Result<std::optional<bool>> set_node_corrupt(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                             bool corrupt) {
  // The old value has to be read before the update, since the update does not give it back.
  auto read =
      prepare_for(tx.connection(), "SELECT corrupt FROM nodes WHERE folder_id = ?1 AND node_id = ?2", unit, node);
  if (!read) return std::unexpected(read.error());
  auto before = read_first(*read, [](const Statement& row) { return row.column_bool(0); });
  if (!before) return std::unexpected(before.error());
  // An outer error means the read failed; an empty inner value means there is no such node, and
  // the update is skipped.
  if (!*before) return std::optional<bool>{};
  auto write =
      prepare_for(tx.connection(), "UPDATE nodes SET corrupt = ?3 WHERE folder_id = ?1 AND node_id = ?2", unit, node);
  if (!write) return std::unexpected(write.error());
  if (auto bound = all_bound({write->bind_bool(3, corrupt)}); !bound) return std::unexpected(bound.error());
  if (auto done = run(*write); !done) return std::unexpected(done.error());
  // The row is written even when the mark stays the same. A caller that wants to know whether it
  // changed compares this value with the one it passed: false returned after setting true is a new
  // mark.
  return *before;
}

Result<std::vector<core::Id16>> take_unreported_corrupt(WriteTx& tx, const core::Id16& unit) {
  std::vector<core::Id16> nodes;
  {
    // DISTINCT is needed because several versions of one node can be flagged. The block ends the
    // life of this statement before the update on the same table is prepared.
    auto statement = tx.connection().prepare(
        "SELECT DISTINCT node_id FROM versions\n"
        "WHERE folder_id = ?1 AND corrupt_unreported = 1 ORDER BY node_id");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
    auto ids = read_all(*statement, [](const Statement& row) { return col_id(row, 0); });
    if (!ids) return std::unexpected(ids.error());
    nodes = std::move(*ids);
  }
  // Clears exactly the rows just read, because both statements use the same condition in one write
  // transaction. A flag set between them would otherwise be cleared without its node being
  // returned.
  auto clear = tx.connection().prepare(
      "UPDATE versions SET corrupt_unreported = 0\n"
      "WHERE folder_id = ?1 AND corrupt_unreported = 1");
  if (!clear) return std::unexpected(SyncError::from_db(clear.error()));
  if (auto bound = all_bound({clear->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  if (auto done = run(*clear); !done) return std::unexpected(done.error());
  return nodes;
}

}  // namespace kestrove::sync::store::tables
