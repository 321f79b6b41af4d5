// Store: the handle of the sync engine's local state database ("toestand.sqlite"): one SQLite connection, the
// spool directory beside it and the clock by which every stored time is taken.
//
// Every read and write runs in one closure per transaction: with_tx (BEGIN IMMEDIATE) hands the closure a
// WriteTx, with_read (BEGIN DEFERRED) the Connection. Table functions (store/tables/…) take one of those and
// never open a transaction themselves. The closure returns Result<T>; its error, a failed commit, or an
// exception unwinding out of it leaves nothing written.
//
// States of the connection, moved between only while the mutex is held:
//   idle ──BEGIN──▶ in a transaction ──COMMIT, or ROLLBACK after a failure──▶ idle
//   in a transaction ──a ROLLBACK that fails or leaves the transaction open (RollbackIfOpen), or a COMMIT
//     that fails with an I/O or corruption error (commit_failed_locked)──▶ broken; nothing leaves broken
// Invariant: when the mutex is released the connection is idle, or the store is broken. A broken store cannot
// know what reached the disk, so every later with_tx and with_read fails with kBrokenDetail's storage error until
// the store is opened again; each such call tries once more to end the open transaction, so that the other
// process is not kept waiting for the write lock.
//
// Two processes each open their own Store over one file; the write-ahead log, a 5 s busy timeout and immediate
// write transactions keep single transactions apart, the leases (tables/leases.h) keep longer work apart.
// A Store is shared between threads (std::shared_ptr); all use of the connection is serialised by its mutex.
// Read transactions also run on a few reading connections of their own (opened as they are first needed, at
// most kReaders), so that reads of several threads run at once and beside a write; under the write-ahead log
// each sees the state of the last commit before it began, as it would on the one connection. When every reader
// is taken a read waits for the connection as before. A reader whose transaction could not be ended is closed,
// not given back.
// Transactions do not nest: a closure never calls with_tx or with_read of the same store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove/sync/clock.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/pin_row.h"

namespace kestrove::sync::store {

// The page cache a connection keeps (KiB; filled only as pages are read); a reading connection's is smaller.
inline constexpr int kPageCacheKib = 32768;
inline constexpr int kReaderPageCacheKib = 8192;

class StoreTestAccess;

// The open write transaction, handed to with_tx's closure. Write table functions take it, so they cannot be
// called outside a write transaction; it converts to the Connection for the read functions.
class WriteTx {
 public:
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  Connection& connection() { return connection_; }
  operator Connection&() { return connection_; }  // NOLINT: a write transaction may also read

 private:
  friend class Store;
  explicit WriteTx(Connection& connection) : connection_(connection) {}
  Connection& connection_;
};

enum class RequireWal : bool { No, Yes };

// Sets the busy timeout (5 s) and the pragmas: WAL (refused with "WAL niet beschikbaar" when `require_wal` and
// SQLite will not switch), then synchronous NORMAL and foreign keys on.
[[nodiscard]] Result<void> configure(Connection& connection, RequireWal require_wal);
// Creates the spool directory when missing and sets its mode to 0700; something else at the path (a file, or a
// symbolic link even to a directory) is refused with "de spool is geen map".
[[nodiscard]] Result<void> prepare_spool(const std::filesystem::path& directory);

class Store {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr std::size_t kReaders = 4;
  // The storage detail of every call on a broken store.
  static constexpr const char* kBrokenDetail =
      "de verbinding is in een onbekende staat na een mislukte afronding; open de toestand opnieuw";

  // Opens, configures and migrates the database and prepares the spool: all or nothing.
  [[nodiscard]] static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);
  [[nodiscard]] static Result<std::shared_ptr<Store>> open_with_clock(const std::filesystem::path& path,
                                                                      std::shared_ptr<const Clock> clock);
  // The database path followed directly by ".spool".
  static std::filesystem::path spool_dir_for(const std::filesystem::path& path);
  // Deletes the spool directory, "-wal", "-shm" and the database, in that order; a missing item counts as gone.
  [[nodiscard]] static Result<void> remove_files(const std::filesystem::path& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Exclusive use of the connection until the guard is destroyed (tests reach one through StoreTestAccess).
  class Guard {
   public:
    Connection& connection() { return *connection_; }

   private:
    friend class Store;
    Guard(std::mutex& mutex, Connection& connection) : lock_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
  };

  // Runs `body(WriteTx&) -> Result<T>` in a write transaction.
  template <class Body>
  auto with_tx(Body&& body) -> std::invoke_result_t<Body&, WriteTx&> {
    Guard guard = lock();
    return run_in_transaction_locked(guard.connection(), "BEGIN IMMEDIATE", [&](Connection& connection) {
      WriteTx tx(connection);
      return body(tx);
    });
  }

  // Runs `body(Connection&) -> Result<T>` in a read transaction: on a reading connection when one is free,
  // else on the store's connection.
  template <class Body>
  auto with_read(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
    if (auto reader = readers_off_ ? nullptr : take_reader()) {
      if (broken_) {
        give_back_reader(std::move(reader), true);
        return std::unexpected(SyncError::storage_kind(kBrokenDetail));
      }
      bool lost = false;
      auto result = run_read(*reader, lost, body);
      give_back_reader(std::move(reader), !lost);
      return result;
    }
    Guard guard = lock();
    return run_in_transaction_locked(guard.connection(), "BEGIN DEFERRED", body);
  }

  std::int64_t now_ms() const { return clock_->now_ms(); }
  const Clock& clock() const { return *clock_; }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }

  // Live unit leases plus the live refresh lease, at the clock's current time, in a read transaction.
  [[nodiscard]] Result<std::uint64_t> live_leases();

  // All pins, converted by `convert` (the engine's conversion to the profile's pin records; passed in so the
  // store does not depend on the engine), in one read transaction.
  template <class Convert>
  auto pins(Convert&& convert) -> Result<std::invoke_result_t<Convert&, std::vector<PinRow>>> {
    auto rows = with_read([&](Connection& connection) { return list_pin_rows(connection); });
    if (!rows) return std::unexpected(rows.error());
    return convert(std::move(*rows));
  }

 private:
  friend class StoreTestAccess;

  Store(std::unique_ptr<Connection> connection, std::filesystem::path path, std::filesystem::path spool_dir,
        std::shared_ptr<const Clock> clock)
      : clock_(std::move(clock)),
        path_(std::move(path)),
        spool_dir_(std::move(spool_dir)),
        connection_(std::move(connection)) {}

  static Result<std::vector<PinRow>> list_pin_rows(Connection& connection);

  Guard lock() { return Guard(mutex_, *connection_); }

  // Rolls back on every way out of the body, the exceptional one included: the connection is idle again when
  // the mutex is released, or the store is marked broken.
  struct RollbackIfOpen {
    Connection& connection;
    std::atomic<bool>& broken;
    ~RollbackIfOpen() {
      // The error that brought us here is what the caller needs; a rollback that fails only marks the store.
      if (connection.in_transaction() && (!connection.execute_batch("ROLLBACK") || connection.in_transaction())) {
        broken = true;
      }
    }
  };

  // The broken store's error; ends a transaction still open if it can. Requires: mutex_ held.
  [[nodiscard]] Result<void> refuse_if_broken_locked(Connection& connection);
  // The storage error of a failed COMMIT; marks the store broken when the failure leaves unknown what reached
  // the disk. Requires: mutex_ held.
  [[nodiscard]] SyncError commit_failed_locked(const DbError& error);

  template <class Body>
  auto run_in_transaction_locked(Connection& connection, const char* begin, Body&& body)
      -> std::invoke_result_t<Body&, Connection&> {
    if (auto usable = refuse_if_broken_locked(connection); !usable) return std::unexpected(usable.error());
    if (auto begun = connection.execute_batch(begin); !begun) {
      return std::unexpected(SyncError::from_db(begun.error()));
    }
    RollbackIfOpen rollback{connection, broken_};
    auto result = body(connection);
    if (!result) return result;
    if (auto committed = connection.execute_batch("COMMIT"); !committed) {
      return std::unexpected(commit_failed_locked(committed.error()));
    }
    return result;
  }

  // A free reading connection, a new one while fewer than kReaders are open, or none (all taken, or one could
  // not be opened).
  std::unique_ptr<Connection> take_reader();
  // Back to the free ones, or closed when it is not `usable`.
  void give_back_reader(std::unique_ptr<Connection> reader, bool usable);

  // A read transaction on a reader. `lost`: the transaction could not be ended, so the reader is not given back.
  template <class Body>
  auto run_read(Connection& reader, bool& lost, Body&& body) -> std::invoke_result_t<Body&, Connection&> {
    if (auto begun = reader.execute_batch("BEGIN DEFERRED"); !begun) {
      lost = reader.in_transaction();
      return std::unexpected(SyncError::from_db(begun.error()));
    }
    struct EndIfOpen {
      Connection& connection;
      bool& lost;
      ~EndIfOpen() {
        if (connection.in_transaction() && (!connection.execute_batch("ROLLBACK") || connection.in_transaction())) {
          lost = true;
        }
      }
    } end{reader, lost};
    auto result = body(reader);
    if (!result) return result;
    if (auto committed = reader.execute_batch("COMMIT"); !committed) {
      return std::unexpected(SyncError::from_db(committed.error()));
    }
    return result;
  }

  // Constant after construction.
  const std::shared_ptr<const Clock> clock_;
  const std::filesystem::path path_;
  const std::filesystem::path spool_dir_;

  // Guarded by mutex_: the connection and every statement prepared on it. Whether the store is broken is set
  // under it and read by the readers without it.
  std::mutex mutex_;
  const std::unique_ptr<Connection> connection_;
  std::atomic<bool> broken_ = false;

  // Guarded by readers_mutex_: the free reading connections and how many are open.
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> free_readers_;
  std::size_t open_readers_ = 0;
  std::atomic<bool> readers_off_ = false;  // set by tests alone (StoreTestAccess)
};

}  // namespace kestrove::sync::store
