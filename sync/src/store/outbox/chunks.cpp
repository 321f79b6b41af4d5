/*
 * Reads and writes the block plan of an upload and the group record of a delete, both keyed by
 * op_id. A plan is written whole, then its flags are set one block at a time, and the counts are
 * computed from those flags on each call, so there is no separate counter to keep in step. Writers
 * take the WriteTx and readers a plain connection. Database failures come back as a SyncError, and
 * a reader that meets a bad column gives up its whole answer.
 */
#include "store/outbox/chunks.h"

#include <limits>

#include "store/outbox/store_names_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::outbox {
namespace {


// A stored 32-bit field; anything outside that range is a column-value error.
DbResult<std::uint32_t> col_u32(const Statement& row, int column) {
  // Read at 64 bits first so the range is checked before narrowing: a stored 4294967296 would
  // otherwise turn into 0, and -1 into 4294967295.
  auto value = row.column_i64(column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DbError::out_of_range(column, *value));
  }
  return static_cast<std::uint32_t>(*value);
}

std::uint32_t saturate32(std::int64_t count) { return count32(count); }

}  // namespace

Result<std::vector<UploadChunkRow>> upload_chunks(Connection& connection, std::int64_t op_id) {
  auto statement = prepare(
      connection, "SELECT idx, chunk_id, len, confirmed FROM upload_chunks WHERE op_id = ?1 ORDER BY idx");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  std::vector<UploadChunkRow> rows;
  // The loop ends only when step reports no further row. A failed step or column returns at once
  // and drops the rows gathered so far, so a caller never mistakes part of a plan for the whole.
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) break;
    auto idx = col_u32(*statement, 0);
    if (!idx) return std::unexpected(SyncError::from_db(idx.error()));
    auto chunk_id = col_hash(*statement, 1);
    if (!chunk_id) return std::unexpected(SyncError::from_db(chunk_id.error()));
    auto len = col_u32(*statement, 2);
    if (!len) return std::unexpected(SyncError::from_db(len.error()));
    auto confirmed = statement->column_bool(3);
    if (!confirmed) return std::unexpected(SyncError::from_db(confirmed.error()));
    rows.push_back(UploadChunkRow{*idx, *chunk_id, *len, *confirmed});
  }
  return rows;
}

Result<void> replace_upload_chunks(WriteTx& tx, std::int64_t op_id,
                                   const std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>>& chunks) {
  // The old plan goes first because a shorter new one would not cover it: replacing 5 blocks by 3
  // would leave idx 3 and 4 behind. With an empty list this delete is all that happens. Both steps
  // share the caller's transaction, so the gap between them is not committed on its own.
  if (auto deleted = delete_upload_chunks(tx, op_id); !deleted) return deleted;
  auto statement = prepare(
      tx.connection(), "INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (?1, ?2, ?3, ?4, 0)");
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The index is held at 4294967295 instead of wrapping round to 0.
    const auto idx = i > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(i);
    // All four binds run before the loop looks at the first result; the earliest failure in
    // parameter order is the one returned.
    for (auto bound :
         {check(statement->bind_i64(1, op_id)), check(statement->bind_i64(2, idx)),
          check(statement->bind_blob(3, chunks[i].first)), check(statement->bind_i64(4, chunks[i].second))}) {
      if (!bound) return bound;
    }
    if (auto done = run(*statement); !done) return std::unexpected(done.error());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // block needs this.
    statement->reset();
  }
  return {};
}

// The flag is set, not counted up, so confirming the same block twice leaves the same row and the
// same totals.
Result<void> confirm_upload_chunk(WriteTx& tx, std::int64_t op_id, std::uint32_t idx) {
  auto statement = prepare(tx.connection(), "UPDATE upload_chunks SET confirmed = 1 WHERE op_id = ?1 AND idx = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto bound = check(statement->bind_i64(2, idx)); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

Result<ChunkCounts> upload_chunk_counts(Connection& connection, std::int64_t op_id) {
  // An aggregate without GROUP BY gives one row even when nothing matches, so query_row finds a
  // row without a plan too. SUM over no rows is NULL, which COALESCE turns into 0. With flags 1,
  // 1, 0 the answer is (2, 3).
  auto statement =
      prepare(connection, "SELECT COALESCE(SUM(confirmed), 0), COUNT(*) FROM upload_chunks WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto counts = query_row(*statement, [](const Statement& row) -> DbResult<ChunkCounts> {
    auto confirmed = row.column_i64(0);
    if (!confirmed) return std::unexpected(confirmed.error());
    auto total = row.column_i64(1);
    if (!total) return std::unexpected(total.error());
    return ChunkCounts{saturate32(*confirmed), saturate32(*total)};
  });
  if (!counts) return std::unexpected(SyncError::from_db(counts.error()));
  return *counts;
}

Result<void> delete_upload_chunks(WriteTx& tx, std::int64_t op_id) {
  auto statement = prepare(tx.connection(), "DELETE FROM upload_chunks WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

Result<void> set_delete_group(WriteTx& tx, std::int64_t op_id, const core::Id16& root_node) {
  auto statement = prepare(tx.connection(), "INSERT OR REPLACE INTO delete_groups (op_id, root_node) VALUES (?1, ?2)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto bound = bind_id(*statement, 2, root_node); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<core::Id16>> delete_group(Connection& connection, std::int64_t op_id) {
  auto statement = prepare(connection, "SELECT root_node FROM delete_groups WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto root = query_row(*statement, [](const Statement& row) { return col_id(row, 0); });
  // Only NoRows means that the delete has no group. Any other error, such as a root_node that is
  // not 16 bytes, is passed on so that it does not look like a loose delete.
  if (!root) {
    if (root.error().kind == DbError::Kind::NoRows) return std::optional<core::Id16>{};
    return std::unexpected(SyncError::from_db(root.error()));
  }
  return std::optional<core::Id16>{*root};
}

}  // namespace kestrove::sync::outbox
