/*
 * Keeps two SQLite tables: the hashes of each unit's chain links and the pinned account keys of
 * other users. Link hashes go in with inserts that leave existing rows alone; a row that was
 * already there is then compared with the given hash, and a difference ends in a tamper error. The
 * bulk path sends large sets in multi-row statements and hands comparisons and the remainder to
 * the row-by-row path. Pins are written as whole rows, and the code that reads and binds them
 * depends on the order of one shared column list.
 */
#include "store/tables/pins.h"

#include <algorithm>
#include <string>

#include "store/sql_internal.h"
#include "store/tables/bulk.h"

namespace kestrove::sync::store::tables {

using sql::read_all;
using sql::read_first;

// Walks the unit's rows by seq and keeps the usable ones. An unusable row clears `complete`
// instead of failing the call, so a caller has to check that flag before treating the map as the
// whole chain; database errors do fail the call.
Result<LinkHashes> link_hashes(Connection& connection, const core::Id16& unit, std::uint64_t known_seq) {
  auto statement = connection.prepare("SELECT seq, hash FROM link_hashes WHERE folder_id = ?1 ORDER BY seq");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_blob(1, unit.bytes); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  LinkHashes out;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) break;
    auto seq = col_u64(*statement, 0);
    if (!seq) return std::unexpected(SyncError::from_db(seq.error()));
    auto hash = statement->column_blob(1);
    if (!hash) return std::unexpected(SyncError::from_db(hash.error()));
    // The size test must come before the copy below, which writes as many bytes as the blob holds
    // into a fixed-size value.
    if (hash->size() != 32 || *seq < 1 || *seq > known_seq) {
      out.complete = false;
      continue;
    }
    Hash32 value;
    std::copy(hash->begin(), hash->end(), value.begin());
    out.hashes.emplace(*seq, value);
  }
  // The kept seqs are distinct and lie in 1..known_seq, so an equal count proves there is no gap.
  // With known_seq 3 and rows 1 and 3 the size is 2, so the set is incomplete; with known_seq 0
  // and no rows it is complete.
  out.complete = out.complete && out.hashes.size() == known_seq;
  return out;
}

// Tries the insert first and reads the stored hash only when the insert changed nothing, so new
// links cost one statement each. Giving the same hashes again succeeds without changing a row.
Result<void> put_link_hashes(WriteTx& tx, const core::Id16& unit, const std::map<std::uint64_t, Hash32>& hashes) {
  auto insert = tx.connection().prepare(
      "INSERT INTO link_hashes (folder_id, seq, hash) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT (folder_id, seq) DO NOTHING");
  if (!insert) return std::unexpected(SyncError::from_db(insert.error()));
  auto stored = tx.connection().prepare("SELECT hash FROM link_hashes WHERE folder_id = ?1 AND seq = ?2");
  if (!stored) return std::unexpected(SyncError::from_db(stored.error()));

  for (const auto& [seq_value, hash] : hashes) {
    auto seq = bindable_u64(seq_value);
    if (!seq) return std::unexpected(seq.error());
    // Both statements are prepared once and reused for each entry; SQLite refuses new bindings on
    // a statement that has been stepped and not reset.
    insert->reset();
    stored->reset();
    const DbResult<void> bound[] = {insert->bind_blob(1, unit.bytes), insert->bind_i64(2, *seq),
                                    insert->bind_blob(3, hash)};
    for (const auto& b : bound) {
      if (!b) return std::unexpected(SyncError::from_db(b.error()));
    }
    auto changed = insert->execute();
    if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
    if (*changed > 0) continue;

    // Already stored: it must be the same hash.
    if (auto b = stored->bind_blob(1, unit.bytes); !b) return std::unexpected(SyncError::from_db(b.error()));
    if (auto b = stored->bind_i64(2, *seq); !b) return std::unexpected(SyncError::from_db(b.error()));
    // The insert changed nothing because a row with this folder_id and seq exists, so the query is
    // expected to find it.
    auto existing = query_row(*stored, [](const Statement& row) { return row.column_blob(0); });
    if (!existing) return std::unexpected(SyncError::from_db(existing.error()));
    // The comparison covers the length too: a stored blob that is not 32 bytes counts as a
    // contradiction here, while link_hashes merely skips it.
    if (!std::ranges::equal(*existing, hash)) {
      return std::unexpected(SyncError::tamper(
          model::Tamper::other("Een bekende schakel van deze map kreeg een andere hash; er is niets gewijzigd.")));
    }
  }
  return {};
}

namespace {

// Rows per statement of put_link_hashes_bulk: 300 × 3 = 900 parameters, under the smallest limit SQLite was ever
// built with (999).
constexpr std::size_t kHashesPerStatement = 300;

// Builds the insert for `rows` rows with numbered parameters, three per row: row 0 takes ?1 to ?3,
// row 1 takes ?4 to ?6, and row 299 takes ?898 to ?900. put_link_hashes_bulk computes the same
// numbers when it binds, so the two must change together.
std::string put_hashes_sql(std::size_t rows) {
  std::string sql = "INSERT INTO link_hashes (folder_id, seq, hash) VALUES\n";
  for (std::size_t r = 0; r < rows; ++r) {
    const auto first = static_cast<int>(r) * 3 + 1;
    sql += r == 0 ? "(" : ",\n(";
    sql += '?' + std::to_string(first) + ", ?" + std::to_string(first + 1) + ", ?" + std::to_string(first + 2) + ')';
  }
  sql += "\nON CONFLICT (folder_id, seq) DO NOTHING";
  return sql;
}

}  // namespace

// Gives the same result as put_link_hashes with fewer statements for large sets. For 750 hashes it
// runs two batches of 300 and passes the last 150 on row by row; below 300 it goes straight to
// put_link_hashes.
Result<void> put_link_hashes_bulk(WriteTx& tx, const core::Id16& unit, const std::map<std::uint64_t, Hash32>& hashes) {
  if (hashes.size() < kHashesPerStatement) return put_link_hashes(tx, unit, hashes);
  static const std::string full_batch = put_hashes_sql(kHashesPerStatement);
  auto next = hashes.begin();
  std::size_t left = hashes.size();
  while (left >= kHashesPerStatement) {
    // Binding moves `next` to the end of the batch, so the start is kept for the comparison that
    // may follow.
    const auto batch_start = next;
    auto insert = tx.connection().prepare(full_batch);
    if (!insert) return std::unexpected(SyncError::from_db(insert.error()));
    for (std::size_t r = 0; r < kHashesPerStatement; ++r, ++next) {
      auto seq = bindable_u64(next->first);
      if (!seq) return std::unexpected(seq.error());
      const auto first = static_cast<int>(r) * 3 + 1;
      const DbResult<void> bound[] = {insert->bind_blob(first, unit.bytes), insert->bind_i64(first + 1, *seq),
                                      insert->bind_blob(first + 2, next->second)};
      for (const auto& b : bound) {
        if (!b) return std::unexpected(SyncError::from_db(b.error()));
      }
    }
    auto changed = insert->execute();
    if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
    left -= kHashesPerStatement;
    // A full count means no row was in conflict and nothing needs comparing. If 5 of the 300 were
    // stored already, the count is 295 and the whole batch is checked, as the count does not tell
    // which rows they were.
    if (static_cast<std::size_t>(*changed) == kHashesPerStatement) continue;
    // Some were stored already: each of those must be the same hash, which put_link_hashes checks (the rows this
    // statement inserted pass as stored).
    std::map<std::uint64_t, Hash32> batch(batch_start, next);
    if (auto checked = put_link_hashes(tx, unit, batch); !checked) return std::unexpected(checked.error());
  }
  // Fewer than 300 entries are left here. After an exact multiple of 300 the map is empty and the
  // call stores nothing.
  return put_link_hashes(tx, unit, std::map<std::uint64_t, Hash32>(next, hashes.end()));
}

// Removes the unit's whole set. The number of deleted rows is not looked at, so a unit without
// hashes is no error.
Result<void> delete_link_hashes(WriteTx& tx, const core::Id16& unit) {
  auto statement = tx.connection().prepare("DELETE FROM link_hashes WHERE folder_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_blob(1, unit.bytes); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  if (auto done = statement->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

// Reads by position, so the indexes 0 to 5 must follow the order of kPinColumns. Email is the one
// column read as optional.
DbResult<PinRow> pin_from(const Statement& row) {
  PinRow out;
  KESTROVE_READ_INTO(out.user_id, col_id(row, 0));
  KESTROVE_READ_INTO(out.account_public_keys, row.column_blob(1));
  KESTROVE_READ_INTO(out.fingerprint, row.column_text(2));
  KESTROVE_READ_INTO(out.email, row.column_opt_text(3));
  KESTROVE_READ_INTO(out.first_seen_ms, row.column_i64(4));
  KESTROVE_READ_INTO(out.confirmed, row.column_bool(5));
  return out;
}

Result<std::optional<PinRow>> get_pin(Connection& connection, const core::Id16& user_id) {
  auto statement = connection.prepare(std::string("SELECT ") + kPinColumns + " FROM pins WHERE user_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = statement->bind_blob(1, user_id.bytes); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  return read_first(*statement, pin_from);
}

Result<std::vector<PinRow>> list_pins(Connection& connection) {
  auto statement = connection.prepare(std::string("SELECT ") + kPinColumns + " FROM pins ORDER BY user_id");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return read_all(*statement, pin_from);
}

// Inserts the pin or replaces the stored one for the same user. `confirmed` is replaced too, so a
// caller that passes false clears an earlier confirmation. A new column needs a place in
// kPinColumns, the VALUES list, the SET list, the bindings and pin_from.
Result<void> put_pin(WriteTx& tx, const PinRow& row) {
  auto statement = tx.connection().prepare(std::string("INSERT INTO pins (") + kPinColumns +
                                           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                                           "ON CONFLICT (user_id) DO UPDATE SET\n"
                                           "account_public_keys = excluded.account_public_keys,\n"
                                           "fingerprint = excluded.fingerprint, email = excluded.email,\n"
                                           "first_seen_ms = excluded.first_seen_ms, confirmed = excluded.confirmed");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  Statement& s = *statement;
  // The parameter numbers follow kPinColumns. The binds run in the order written, and the loop
  // then reports the first one that failed.
  const DbResult<void> bound[] = {
      s.bind_blob(1, row.user_id.bytes), s.bind_blob(2, row.account_public_keys), s.bind_text(3, row.fingerprint),
      s.bind_opt_text(4, row.email),     s.bind_i64(5, row.first_seen_ms),        s.bind_bool(6, row.confirmed),
  };
  for (const auto& b : bound) {
    if (!b) return std::unexpected(SyncError::from_db(b.error()));
  }
  if (auto done = s.execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

}  // namespace kestrove::sync::store::tables
