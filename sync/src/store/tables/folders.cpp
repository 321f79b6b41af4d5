/*
 * Moves whole rows between table `folders` and FolderRow, with kFolderColumns as the shared order:
 * both selects hand their rows to folder_from, which reads columns from 0, and upsert_folder binds
 * the same order from ?1. An upsert overwrites all fields, so a caller that wants to change a few
 * reads the row with get_folder first and writes it back. set_folder_released changes its one
 * column without that round trip.
 */
#include "store/tables/folders.h"

#include <string>

#include "store/sql_internal.h"

namespace kestrove::sync::store::tables {

using sql::read_all;
using sql::read_first;

// Nothing is stored yet: the row exists in memory until upsert_folder writes it. The fields not
// set here keep the defaults declared in FolderRow.
FolderRow FolderRow::fresh(const core::Id16& unit, bool is_root) {
  FolderRow row;
  row.folder_id = unit;
  row.is_root = is_root;
  return row;
}

// Each number is one below the parameter upsert_folder binds for the same field: known_seq is
// column 1 here and ?2 there. A new column has to be added to kFolderColumns, FolderRow, this
// list, and the VALUES, SET and bindings of the upsert together.
DbResult<FolderRow> folder_from(const Statement& row) {
  FolderRow out;
  KESTROVE_READ_INTO(out.folder_id, col_id(row, 0));
  KESTROVE_READ_INTO(out.known_seq, col_u64(row, 1));
  KESTROVE_READ_INTO(out.known_hash, col_hash(row, 2));
  KESTROVE_READ_INTO(out.snapshot, row.column_blob(3));
  KESTROVE_READ_INTO(out.ring_blob, row.column_blob(4));
  KESTROVE_READ_INTO(out.my_grant, row.column_blob(5));
  KESTROVE_READ_INTO(out.info_json, row.column_text(6));
  KESTROVE_READ_INTO(out.status, row.column_i64(7));
  KESTROVE_READ_INTO(out.status_detail, row.column_opt_text(8));
  KESTROVE_READ_INTO(out.is_root, row.column_bool(9));
  KESTROVE_READ_INTO(out.read_only, row.column_bool(10));
  KESTROVE_READ_INTO(out.last_pull_ms, row.column_opt_i64(11));
  KESTROVE_READ_INTO(out.next_retry_ms, row.column_opt_i64(12));
  KESTROVE_READ_INTO(out.published_seq, col_u64(row, 13));
  KESTROVE_READ_INTO(out.feed_floor, col_u64(row, 14));
  KESTROVE_READ_INTO(out.tamper, row.column_opt_text(15));
  KESTROVE_READ_INTO(out.pull_count, col_u64(row, 16));
  KESTROVE_READ_INTO(out.unlisted, row.column_bool(17));
  KESTROVE_READ_INTO(out.released, row.column_bool(18));
  return out;
}

// folder_id is the conflict target of the upsert and therefore unique, so at most one row matches.
Result<std::optional<FolderRow>> get_folder(Connection& connection, const core::Id16& unit) {
  auto statement = connection.prepare(std::string("SELECT ") + kFolderColumns + " FROM folders WHERE folder_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_blob(1, unit.bytes); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  return read_first(*statement, folder_from);
}

// The result holds each unit's snapshot and other blobs in memory at once, not just the ids.
Result<std::vector<FolderRow>> list_folders(Connection& connection) {
  auto statement = connection.prepare(std::string("SELECT ") + kFolderColumns + " FROM folders ORDER BY folder_id");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return read_all(*statement, folder_from);
}

// Writing a fresh row over a stored unit resets it: a pull_count of 7 becomes 0 and its snapshot
// becomes empty.
Result<void> upsert_folder(WriteTx& tx, const FolderRow& row) {
  // `excluded` is the row that was about to be inserted. The SET list names 18 of the 19 columns;
  // folder_id is left out because it is the key that matched. A column forgotten there would be
  // stored for a new unit but keep its old value for an existing one.
  const std::string sql = std::string("INSERT INTO folders (") + kFolderColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                          "?19)\n"
                          "ON CONFLICT (folder_id) DO UPDATE SET\n"
                          "known_seq = excluded.known_seq, known_hash = excluded.known_hash,\n"
                          "snapshot = excluded.snapshot, ring_blob = excluded.ring_blob,\n"
                          "my_grant = excluded.my_grant, info_json = excluded.info_json,\n"
                          "status = excluded.status, status_detail = excluded.status_detail,\n"
                          "is_root = excluded.is_root, read_only = excluded.read_only,\n"
                          "last_pull_ms = excluded.last_pull_ms, next_retry_ms = excluded.next_retry_ms,\n"
                          "published_seq = excluded.published_seq, feed_floor = excluded.feed_floor,\n"
                          "tamper = excluded.tamper, pull_count = excluded.pull_count,\n"
                          "unlisted = excluded.unlisted, released = excluded.released";
  // SQLite integers are signed 64-bit, so 2^63 would be stored as a negative number. For
  // feed_floor that would also mislead the MAX taken over all units.
  auto known_seq = bindable_u64(row.known_seq);
  if (!known_seq) return std::unexpected(known_seq.error());
  auto published_seq = bindable_u64(row.published_seq);
  if (!published_seq) return std::unexpected(published_seq.error());
  auto feed_floor = bindable_u64(row.feed_floor);
  if (!feed_floor) return std::unexpected(feed_floor.error());
  auto pull_count = bindable_u64(row.pull_count);
  if (!pull_count) return std::unexpected(pull_count.error());

  auto statement = tx.connection().prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  Statement& s = *statement;
  // The braces evaluate the binds from left to right, and all of them run even if one fails. The
  // loop below then returns the first error, before the statement is executed.
  const DbResult<void> bound[] = {
      s.bind_blob(1, row.folder_id.bytes),   s.bind_i64(2, *known_seq),      s.bind_blob(3, row.known_hash),
      s.bind_blob(4, row.snapshot),          s.bind_blob(5, row.ring_blob),  s.bind_blob(6, row.my_grant),
      s.bind_text(7, row.info_json),         s.bind_i64(8, row.status),      s.bind_opt_text(9, row.status_detail),
      s.bind_bool(10, row.is_root),          s.bind_bool(11, row.read_only), s.bind_opt_i64(12, row.last_pull_ms),
      s.bind_opt_i64(13, row.next_retry_ms), s.bind_i64(14, *published_seq), s.bind_i64(15, *feed_floor),
      s.bind_opt_text(16, row.tamper),       s.bind_i64(17, *pull_count),    s.bind_bool(18, row.unlisted),
      s.bind_bool(19, row.released),
  };
  for (const auto& b : bound) {
    if (!b) return std::unexpected(SyncError::from_db(b.error()));
  }
  if (auto done = s.execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

Result<bool> set_folder_released(WriteTx& tx, const core::Id16& unit, bool released) {
  auto statement = tx.connection().prepare("UPDATE folders SET released = ?2 WHERE folder_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_blob(1, unit.bytes); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  if (auto bound = statement->bind_bool(2, released); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  auto changed = statement->execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  // SQLite counts the rows the WHERE clause matched, even if their value stays the same, so 0
  // means the unit has no row. That is reported as false, and no row is created.
  return *changed > 0;
}

}  // namespace kestrove::sync::store::tables
