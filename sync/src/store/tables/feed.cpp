/*
 * Appends rows to changes_feed and tamper_log, pages through the feed and reads the highest keys
 * of both. A write runs inside the caller's WriteTx and returns the key SQLite assigned: a single
 * insert takes it from the connection's last rowid, a batch from its RETURNING rows. Batches go in
 * through statements of 200 rows and the remainder through append_feed, so the cursors line up
 * with the input. The highest-value queries give 0 for an empty table instead of an error.
 */
#include "store/tables/feed.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "store/sql_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::read_all;
using sql::run;

// A single nullable integer, NULL and values below 1 read as 0.
Result<std::uint64_t> positive_or_zero(Statement& statement) {
  // MAX over no rows still yields one row, holding NULL, so the column is read as optional.
  auto value = query_row(statement, [](const Statement& row) { return row.column_opt_i64(0); });
  if (!value) return std::unexpected(SyncError::from_db(value.error()));
  // Tested before the cast, since a stored -1 would otherwise come out as 18446744073709551615.
  if (!*value || **value < 1) return std::uint64_t{0};
  return static_cast<std::uint64_t>(**value);
}

// The rowid belongs to the connection, not to a statement: it must be read after the insert has
// run and before another insert on the same connection replaces it.
Result<std::uint64_t> last_row_id(Connection& connection, std::string_view detail) {
  const std::int64_t id = sqlite3_last_insert_rowid(connection.raw());
  if (id < 0) return std::unexpected(SyncError::storage_kind(detail));
  return static_cast<std::uint64_t>(id);
}

// Column numbers follow the select list of feed_after, so the two change together.
DbResult<FeedRow> feed_from(const Statement& row) {
  FeedRow out;
  auto cursor = col_u64(row, 0);
  if (!cursor) return std::unexpected(cursor.error());
  out.cursor = *cursor;
  auto folder = col_id(row, 1);
  if (!folder) return std::unexpected(folder.error());
  out.folder_id = *folder;
  auto node = col_id(row, 2);
  if (!node) return std::unexpected(node.error());
  out.node_id = *node;
  auto kind = row.column_i64(3);
  if (!kind) return std::unexpected(kind.error());
  // Checked while still 64 bits wide: narrowed first, 257 would become 1 and pass as kFeedUpdated.
  if (*kind < 0 || *kind > 255) return std::unexpected(DbError::out_of_range(3, *kind));
  out.kind = static_cast<std::uint8_t>(*kind);
  auto seq = col_u64(row, 4);
  if (!seq) return std::unexpected(seq.error());
  out.seq = *seq;
  return out;
}

}  // namespace

Result<std::uint64_t> append_feed(WriteTx& tx, const core::Id16& unit, const core::Id16& node, std::uint8_t kind,
                                  std::uint64_t seq) {
  auto bindable = bindable_u64(seq);
  if (!bindable) return std::unexpected(bindable.error());
  auto statement = tx.connection().prepare(
      "INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes),
                          statement->bind_i64(3, kind), statement->bind_i64(4, *bindable)});
  if (!bound) return std::unexpected(bound.error());
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return last_row_id(tx.connection(), "cursor buiten bereik");
}

namespace {

// Rows per statement of append_feed_rows: 200 × 4 = 800 parameters, under the smallest limit SQLite was ever built
// with (999).
constexpr std::size_t kFeedRowsPerStatement = 200;

// Row r takes parameters 4r + 1 to 4r + 4: row 0 has ?1 to ?4, row 199 has ?797 to ?800.
// append_feed_rows binds by the same formula. `rows` must be at least 1, as VALUES needs a row.
std::string append_feed_sql(std::size_t rows) {
  std::string sql = "INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES\n";
  for (std::size_t r = 0; r < rows; ++r) {
    const auto first = static_cast<int>(r) * 4 + 1;
    sql += r == 0 ? "(" : ",\n(";
    sql += '?' + std::to_string(first) + ", ?" + std::to_string(first + 1) + ", ?" + std::to_string(first + 2) +
           ", ?" + std::to_string(first + 3) + ')';
  }
  // The connection's last rowid would give the cursor of one row; RETURNING gives one for each.
  sql += "\nRETURNING cursor";
  return sql;
}

}  // namespace

Result<std::vector<std::uint64_t>> append_feed_rows(WriteTx& tx, const core::Id16& unit,
                                                    std::span<const FeedAppend> rows) {
  std::vector<std::uint64_t> cursors;
  cursors.reserve(rows.size());
  static const std::string full_batch = append_feed_sql(kFeedRowsPerStatement);
  // 450 rows make two statements of 200 and leave 50 for the loop below. If a later batch fails,
  // the earlier ones are already in the table, and a rollback of the caller's transaction is what
  // removes them.
  while (rows.size() >= kFeedRowsPerStatement) {
    auto statement = tx.connection().prepare(full_batch);
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    for (std::size_t r = 0; r < kFeedRowsPerStatement; ++r) {
      auto seq = bindable_u64(rows[r].seq);
      if (!seq) return std::unexpected(seq.error());
      const int first = static_cast<int>(r) * 4 + 1;
      auto bound = all_bound({statement->bind_blob(first, unit.bytes),
                              statement->bind_blob(first + 1, rows[r].node.bytes),
                              statement->bind_i64(first + 2, rows[r].kind), statement->bind_i64(first + 3, *seq)});
      if (!bound) return std::unexpected(bound.error());
    }
    auto given = read_all(*statement, [](const Statement& row) { return col_u64(row, 0); });
    if (!given) return std::unexpected(given.error());
    // AUTOINCREMENT hands out rising cursors in the order the rows go in; RETURNING may list them in any order.
    std::sort(given->begin(), given->end());
    // A missing cursor would shift the ones after it onto the wrong rows, so a short answer fails
    // the call.
    if (given->size() != kFeedRowsPerStatement) return std::unexpected(SyncError::storage_kind("cursor ontbreekt"));
    cursors.insert(cursors.end(), given->begin(), given->end());
    rows = rows.subspan(kFeedRowsPerStatement);
  }
  for (const auto& row : rows) {
    auto cursor = append_feed(tx, unit, row.node, row.kind, row.seq);
    if (!cursor) return std::unexpected(cursor.error());
    cursors.push_back(*cursor);
  }
  return cursors;
}

// The last cursor of a page is the `after` of the next: with cursors 3, 5 and 9 and a limit of 2,
// after 0 gives 3 and 5, after 5 gives 9.
Result<std::vector<FeedRow>> feed_after(Connection& connection, std::uint64_t after, std::uint32_t limit) {
  auto start = bindable_u64(after);
  if (!start) return std::unexpected(start.error());
  auto statement = connection.prepare(
      "SELECT cursor, folder_id, node_id, kind, seq FROM changes_feed\n"
      "WHERE cursor > ?1 ORDER BY cursor LIMIT ?2");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto bound = all_bound({statement->bind_i64(1, *start), statement->bind_i64(2, limit)});
  if (!bound) return std::unexpected(bound.error());
  return read_all(*statement, feed_from);
}

Result<std::uint64_t> feed_cursor(Connection& connection) {
  // SQLite keeps the largest key of an AUTOINCREMENT table here, so the value stays when the
  // newest row is deleted, where MAX(cursor) would drop.
  auto statement = connection.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'changes_feed'");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto seq = query_row(*statement, [](const Statement& row) { return col_u64(row, 0); });
  if (!seq) {
    if (seq.error().kind == DbError::Kind::NoRows) return std::uint64_t{0};
    return std::unexpected(SyncError::from_db(seq.error()));
  }
  return *seq;
}

Result<std::uint64_t> max_feed_floor(Connection& connection) {
  auto statement = connection.prepare("SELECT MAX(feed_floor) FROM folders");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return positive_or_zero(*statement);
}

Result<std::uint64_t> insert_tamper(WriteTx& tx, const core::Id16& unit, std::string_view kind, std::string_view detail,
                                    std::int64_t at_ms) {
  auto statement =
      tx.connection().prepare("INSERT INTO tamper_log (folder_id, kind, detail, at_ms) VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_text(2, kind),
                          statement->bind_text(3, detail), statement->bind_i64(4, at_ms)});
  if (!bound) return std::unexpected(bound.error());
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return last_row_id(tx.connection(), "id buiten bereik");
}

// Ids run across units: if unit A has findings 1 and 3 and unit B has 2, A's highest goes from 1
// to 3 with one new finding. The difference is not a count.
Result<std::uint64_t> max_tamper_id(Connection& connection, const core::Id16& unit) {
  auto statement = connection.prepare("SELECT MAX(id) FROM tamper_log WHERE folder_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  return positive_or_zero(*statement);
}

}  // namespace kestrove::sync::store::tables
