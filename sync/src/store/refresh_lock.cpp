/*
 * Lets one process at a time refresh the session tokens, using a single database row as the lock.
 * Each operation goes through blocking, which opens a write transaction, reads the store's clock
 * inside it and turns an exception into a storage error. The order of use is acquire, renew while
 * the work lasts, then release, with the same holder text throughout, since renew and release find
 * the row by that text. A holder that dies blocks others until its end time passes.
 */
#include "store/refresh_lock.h"

#include <exception>
#include <string>

#include "kestrove/sync/clock.h"

#include "store/sql_internal.h"

namespace kestrove::sync::store {
namespace {

// Runs one refresh-lease transaction. A body that ends abnormally is reported as the storage error
// "taak afgebroken" (its transaction has been rolled back by then), so the session layer sees a value.
template <class Body>
auto blocking(Store& store, Body&& body) -> std::invoke_result_t<Body&, WriteTx&, std::int64_t> {
  try {
    // The clock is read when the body runs, so time spent waiting for the transaction does not
    // make the comparison with the stored end out of date.
    return store.with_tx([&](WriteTx& tx) { return body(tx, store.now_ms()); });
  } catch (const std::exception&) {
    return std::unexpected(SyncError::storage_kind("taak afgebroken"));
  }
}

}  // namespace

// Reads the lease and writes it in one write transaction, so two callers cannot both find it free
// and both take it.
Result<bool> StoreRefreshLock::acquire(std::string_view holder_view, std::int64_t ttl_ms) {
  const std::string holder(holder_view);
  return blocking(*store_, [&](WriteTx& tx, std::int64_t now_ms) -> Result<bool> {
    auto current = tx.connection().prepare("SELECT holder, until_ms FROM refresh_lease WHERE id = 1");
    if (!current) return std::unexpected(SyncError::from_db(current.error()));
    // The end of the stored lease, none when no one holds it.
    auto held = sql::read_first(*current, [](const Statement& row) -> DbResult<std::optional<std::int64_t>> {
      auto other = row.column_opt_text(0);
      if (!other) return std::unexpected(other.error());
      auto until = row.column_opt_i64(1);
      if (!until) return std::unexpected(until.error());
      // A row without a holder counts as free whatever its end time says, and a holder without an
      // end time is free too.
      return *other ? *until : std::nullopt;
    });
    if (!held) return std::unexpected(held.error());
    const std::optional<std::int64_t> until = held->value_or(std::nullopt);
    // The holder is not compared: a live lease of the caller itself also refuses.
    if (until && *until > now_ms) return false;
    // Reached at the exact end as well: a lease ending at 1030000 refuses at 1029999 and can be
    // taken at 1030000. The lapsed row may still be there, so a plain INSERT would fail on id 1.
    auto write = tx.connection().prepare(
        "INSERT INTO refresh_lease (id, holder, until_ms) VALUES (1, ?1, ?2)\n"
        "ON CONFLICT (id) DO UPDATE SET holder = excluded.holder,\n"
        "until_ms = excluded.until_ms");
    if (!write) return std::unexpected(SyncError::from_db(write.error()));
    if (auto bound = write->bind_text(1, holder); !bound) return std::unexpected(SyncError::from_db(bound.error()));
    if (auto bound = write->bind_i64(2, clock::saturating_add(now_ms, ttl_ms)); !bound) {
      return std::unexpected(SyncError::from_db(bound.error()));
    }
    if (auto done = write->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
    return true;
  });
}

Result<bool> StoreRefreshLock::renew(std::string_view holder_view, std::int64_t ttl_ms) {
  const std::string holder(holder_view);
  return blocking(*store_, [&](WriteTx& tx, std::int64_t now_ms) -> Result<bool> {
    auto write = tx.connection().prepare("UPDATE refresh_lease SET until_ms = ?2 WHERE id = 1 AND holder = ?1");
    if (!write) return std::unexpected(SyncError::from_db(write.error()));
    if (auto bound = write->bind_text(1, holder); !bound) return std::unexpected(SyncError::from_db(bound.error()));
    // The new end counts from now, not from the old end: renewing at 1020000 for 30000 gives
    // 1050000.
    if (auto bound = write->bind_i64(2, clock::saturating_add(now_ms, ttl_ms)); !bound) {
      return std::unexpected(SyncError::from_db(bound.error()));
    }
    auto changed = write->execute();
    if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
    // No changed row means the lease was released or taken over, so the caller must stop relying
    // on it.
    return *changed > 0;
  });
}

Result<void> StoreRefreshLock::release(std::string_view holder_view) {
  const std::string holder(holder_view);
  return blocking(*store_, [&](WriteTx& tx, std::int64_t) -> Result<void> {
    auto write = tx.connection().prepare("DELETE FROM refresh_lease WHERE id = 1 AND holder = ?1");
    if (!write) return std::unexpected(SyncError::from_db(write.error()));
    if (auto bound = write->bind_text(1, holder); !bound) return std::unexpected(SyncError::from_db(bound.error()));
    // Deleting nothing is also success, so a late or repeated release does no harm to a new
    // holder.
    if (auto done = write->execute(); !done) return std::unexpected(SyncError::from_db(done.error()));
    return {};
  });
}

}  // namespace kestrove::sync::store
