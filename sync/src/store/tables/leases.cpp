/*
 * Keeps one row per unit in the leases table, with a holder and the time its hold ends, and
 * answers whether that holder may go on working on the unit. take_lease first deletes every ended
 * row, refuses if another holder's row is left, and otherwise writes or extends the caller's own.
 * holds_lease and release_lease match unit and holder together, so a holder whose row was taken
 * over gets false from both. Time comes in as now_ms; no clock is read here.
 */
#include "store/tables/leases.h"

#include <limits>

#include "kestrove/sync/clock.h"

#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {
namespace {

Result<Statement> prepared(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return std::move(*statement);
}

// Shared by three statements, so the SQL of each must keep the unit at ?1 and the holder at ?2.
Result<void> bind_unit_and_holder(Statement& statement, const core::Id16& unit, std::string_view holder) {
  if (auto bound = statement.bind_blob(1, unit.bytes); !bound)
    return std::unexpected(SyncError::from_db(bound.error()));
  if (auto bound = statement.bind_text(2, holder); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  return {};
}

}  // namespace

// Process 412 with label app gives "app-412"; instance 2 in it gives "app-412-2". Leases are
// matched on this whole text.
std::string lease_holder(std::string_view process_label, long process_id, unsigned instance) {
  std::string holder(process_label);
  holder.append("-").append(std::to_string(process_id));
  if (instance > 0) holder.append("-").append(std::to_string(instance));
  return holder;
}

Result<bool> take_lease(WriteTx& tx, const core::Id16& unit, std::string_view holder, std::int64_t now_ms,
                        std::int64_t ttl_ms) {
  // Deleted stale leases would be reported to a diagnostics receiver; none is installed.
  if (auto released = release_stale_leases(tx, now_ms); !released) return std::unexpected(released.error());

  auto current = prepared(tx, "SELECT holder, until_ms FROM leases WHERE folder_id = ?1");
  if (!current) return std::unexpected(current.error());
  if (auto bound = current->bind_blob(1, unit.bytes); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  auto row = current->step();
  if (!row) return std::unexpected(SyncError::from_db(row.error()));
  if (*row) {
    auto other = current->column_text(0);
    if (!other) return std::unexpected(SyncError::from_db(other.error()));
    auto until = current->column_i64(1);
    if (!until) return std::unexpected(SyncError::from_db(until.error()));
    // The caller's own row falls through and is renewed. The end is compared with > because a
    // lease that ends exactly now is already stale.
    if (*other != holder && *until > now_ms) return false;
  }

  // One statement serves a free unit and a renewal. A renewal sets the end anew from now, so a
  // shorter ttl can also bring it forward.
  auto write = prepared(tx,
                        "INSERT INTO leases (folder_id, holder, until_ms) VALUES (?1, ?2, ?3)\n"
                        "ON CONFLICT (folder_id) DO UPDATE SET holder = excluded.holder,\n"
                        "until_ms = excluded.until_ms");
  if (!write) return std::unexpected(write.error());
  if (auto bound = bind_unit_and_holder(*write, unit, holder); !bound) return std::unexpected(bound.error());
  // With now 1000 and a ttl of 120000 the lease ends at 121000. A sum that wrapped to a negative
  // number would make the new lease stale at once.
  if (auto bound = write->bind_i64(3, clock::saturating_add(now_ms, ttl_ms)); !bound) {
    return std::unexpected(SyncError::from_db(bound.error()));
  }
  if (auto done = write->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
  return true;
}

Result<bool> holds_lease(Connection& connection, const core::Id16& unit, std::string_view holder, std::int64_t now_ms) {
  auto statement = prepared(connection, "SELECT until_ms FROM leases WHERE folder_id = ?1 AND holder = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_unit_and_holder(*statement, unit, holder); !bound) return std::unexpected(bound.error());
  auto until = query_row(*statement, [](const Statement& row) { return row.column_i64(0); });
  // No row means either that the unit has no lease or that another holder has it; both are a plain
  // false, not an error.
  if (!until) {
    if (until.error().kind == DbError::Kind::NoRows) return false;
    return std::unexpected(SyncError::from_db(until.error()));
  }
  // The exact opposite of the <= in release_stale_leases: a lease ending at 121000 is held at
  // 120999, and at 121000 it is no longer held and may be deleted.
  return now_ms < *until;
}

Result<bool> release_lease(WriteTx& tx, const core::Id16& unit, std::string_view holder) {
  // The end is not looked at, so a holder's own stale lease is deleted too and also answers true.
  auto statement = prepared(tx, "DELETE FROM leases WHERE folder_id = ?1 AND holder = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_unit_and_holder(*statement, unit, holder); !bound) return std::unexpected(bound.error());
  auto changed = statement->execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  return *changed > 0;
}

Result<std::uint32_t> release_stale_leases(WriteTx& tx, std::int64_t now_ms) {
  auto statement = prepared(tx, "DELETE FROM leases WHERE until_ms <= ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_i64(1, now_ms); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  auto changed = statement->execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  const auto count = static_cast<std::uint64_t>(*changed);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::uint64_t> count_live_leases(Connection& connection, std::int64_t now_ms) {
  // The refresh lease has its own table, where a row with a null holder is held by nobody and must
  // not count.
  auto statement = prepared(connection,
                            "SELECT (SELECT count(*) FROM leases WHERE until_ms > ?1)\n"
                            "+ (SELECT count(*) FROM refresh_lease WHERE holder IS NOT NULL AND until_ms > ?1)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_i64(1, now_ms); !bound) return std::unexpected(SyncError::from_db(bound.error()));
  auto count = query_row(*statement, [](const Statement& row) { return col_u64(row, 0); });
  if (!count) return std::unexpected(SyncError::from_db(count.error()));
  return *count;
}

}  // namespace kestrove::sync::store::tables
