/*
 * Translates between stored columns and ids, hashes, unsigned numbers and meta entries, refusing a
 * value whose type, length or sign does not fit instead of cutting or wrapping it. The column
 * readers work on the row a Statement currently stands on and report DbError, so they can serve
 * inside a query_row mapping. The meta functions run whole statements and convert failures to
 * SyncError. Writing meta takes a WriteTx, while reading needs only a Connection.
 */
#include "store/model/codecs.h"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

namespace kestrove::sync::store::tables {

DbResult<core::Id16> col_id(const Statement& row, int column) {
  auto id = col_opt_id(row, column);
  if (!id) return std::unexpected(id.error());
  // The outer result was fine but the column held NULL, which a required id treats as a conversion
  // error.
  if (!*id) return std::unexpected(DbError::conversion(column));
  return **id;
}

DbResult<std::optional<core::Id16>> col_opt_id(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  // NULL has to be caught before column_blob, which refuses every type but BLOB.
  if (*type == SQLITE_NULL) return std::optional<core::Id16>{};
  auto blob = row.column_blob(column);
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() != 16) return std::unexpected(bad_blob(column));
  core::Id16 id;
  std::copy(blob->begin(), blob->end(), id.bytes.begin());
  return std::optional<core::Id16>{id};
}

DbResult<Hash32> col_hash(const Statement& row, int column) {
  auto blob = row.column_blob(column);
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() != 32) return std::unexpected(bad_blob(column));
  Hash32 hash;
  std::copy(blob->begin(), blob->end(), hash.begin());
  return hash;
}

DbResult<std::uint64_t> col_u64(const Statement& row, int column) {
  auto value = row.column_i64(column);
  if (!value) return std::unexpected(value.error());
  // A cast would turn -1 into 18446744073709551615, so a negative value is an error.
  if (*value < 0) return std::unexpected(DbError::out_of_range(column, *value));
  return static_cast<std::uint64_t>(*value);
}

DbResult<std::optional<std::uint64_t>> col_opt_u64(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::uint64_t>{};
  auto value = col_u64(row, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>{*value};
}

// The ids lie end to end: 96 bytes give three, the last starting at byte 64, and 33 bytes give
// nullopt. Empty input gives an empty list, not nullopt.
std::optional<std::vector<Hash32>> decode_ids(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 32 != 0) return std::nullopt;
  std::vector<Hash32> ids(bytes.size() / 32);
  for (std::size_t i = 0; i < ids.size(); ++i) std::copy_n(bytes.begin() + i * 32, 32, ids[i].begin());
  return ids;
}

DbError bad_blob(int column) { return DbError::conversion(column); }

Result<std::int64_t> bindable_u64(std::uint64_t value) {
  // SQLite integers are signed, so 9223372036854775807 is the largest value accepted; one more
  // would be stored as negative and refused by col_u64 on reading.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(SyncError::storage_kind("waarde buiten bereik"));
  }
  return static_cast<std::int64_t>(value);
}

Result<std::optional<std::string>> get_meta(Connection& connection, std::string_view key) {
  auto statement = connection.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_text(1, key); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  auto value = query_row(*statement, [](const Statement& row) { return row.column_text(0); });
  if (!value) {
    // Only a missing row means "not set"; a NULL or non-text value remains an error.
    if (value.error().kind == DbError::Kind::NoRows) return std::optional<std::string>{};
    return std::unexpected(SyncError::from_db(value.error()));
  }
  return std::optional<std::string>{std::move(*value)};
}

Result<void> set_meta(WriteTx& tx, std::string_view key, std::string_view value) {
  // The upsert needs a uniqueness constraint on key; without one SQLite refuses to prepare it.
  auto statement = tx.connection().prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_text(1, key); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  if (auto bound = statement->bind_text(2, value); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  if (auto done = statement->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

Result<void> delete_meta(WriteTx& tx, std::string_view key) {
  auto statement = tx.connection().prepare("DELETE FROM meta WHERE key = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_text(1, key); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  // Deleting a key that is not there changes 0 rows and still succeeds, so the call can be
  // repeated.
  if (auto done = statement->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

}  // namespace kestrove::sync::store::tables
