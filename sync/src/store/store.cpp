#include "store/store.h"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/schema.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"

namespace kestrove::sync::store {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Success or "not found" both mean the item is gone.
Result<void> gone(int rc) {
  if (rc == 0 || errno == ENOENT) return {};
  return std::unexpected(SyncError::from_errno(errno));
}

Result<void> remove_single(const std::filesystem::path& path) { return gone(::unlink(path.c_str())); }

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

constexpr int kWalRetryMs = 10;

bool is_busy(const DbError& error) {
  return error.kind == DbError::Kind::Sqlite && (error.code & 0xff) == SQLITE_BUSY;
}

}  // namespace

Result<void> configure(Connection& connection, RequireWal require_wal) {
  if (const int rc = sqlite3_busy_timeout(connection.raw(), Store::kBusyTimeoutMs); rc != SQLITE_OK) {
    return std::unexpected(SyncError::from_db(DbError::sqlite(rc)));
  }
  auto statement = connection.prepare("PRAGMA journal_mode = WAL");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto mode = query_row(*statement, [](const Statement& row) { return row.column_text(0); });
  // Switching a new file to the write-ahead log needs its exclusive lock, and SQLite answers BUSY at once,
  // without the busy handler, while another process does the same or is still creating the file. Try again
  // for as long as the busy timeout would have waited.
  for (int waited_ms = 0; !mode && is_busy(mode.error()) && waited_ms < Store::kBusyTimeoutMs;
       waited_ms += kWalRetryMs) {
    sqlite3_sleep(kWalRetryMs);
    mode = query_row(*statement, [](const Statement& row) { return row.column_text(0); });
  }
  if (!mode) return std::unexpected(SyncError::from_db(mode.error()));
  if (require_wal == RequireWal::Yes && !equals_ignoring_case(*mode, "wal")) {
    return std::unexpected(SyncError::storage_kind("WAL niet beschikbaar"));
  }
  // A page cache of up to 32 MiB (filled only as pages are read) holds a folder of tens of thousands of children;
  // SQLite's 2 MB default overflows at a few thousand and reads them again on every listing. No memory-mapped
  // reads: they gain little over a cache that holds the pages, and turn an I/O error or a file truncated by
  // another process into a crash instead of an error.
  const std::string pragmas = "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -" +
                              std::to_string(kPageCacheKib) + ";";
  if (auto done = connection.execute_batch(pragmas.c_str()); !done) {
    return std::unexpected(SyncError::from_db(done.error()));
  }
  return {};
}

Result<void> prepare_spool(const std::filesystem::path& directory) {
  const auto not_a_folder = [] { return std::unexpected(SyncError::storage_kind("de spool is geen map")); };
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(SyncError::from_errno(errno));
    // EEXIST: the other process made it first. What is there now is checked below like any existing entry.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(SyncError::from_errno(errno));
    }
  } else if (!S_ISDIR(info.st_mode)) {
    return not_a_folder();
  }
  // The mode is set on what was opened and checked, never by path again: a link or file put in its place
  // after the check is refused, not followed.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return not_a_folder();
    return std::unexpected(SyncError::from_errno(errno));
  }
  // The spool holds plaintext copies of the user's files: only this account may read it.
  const int changed = ::fchmod(fd, 0700);
  const int error_number = errno;
  ::close(fd);
  if (changed != 0) return std::unexpected(SyncError::from_errno(error_number));
  return {};
}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path) {
  return open_with_clock(path, std::make_shared<SystemClock>());
}

Result<std::shared_ptr<Store>> Store::open_with_clock(const std::filesystem::path& path,
                                                      std::shared_ptr<const Clock> clock) {
  auto connection = Connection::open(path.native());
  if (!connection) return std::unexpected(SyncError::from_db(connection.error()));
  // From here on an early return destroys the connection, which closes it.
  if (auto done = configure(**connection, RequireWal::Yes); !done) return std::unexpected(done.error());
  if (auto done = migrate(**connection); !done) return std::unexpected(done.error());
  auto spool = spool_dir_for(path);
  if (auto done = prepare_spool(spool); !done) return std::unexpected(done.error());
  return std::shared_ptr<Store>(new Store(std::move(*connection), path, std::move(spool), std::move(clock)));
}

std::unique_ptr<Connection> Store::take_reader() {
  {
    std::scoped_lock lock(readers_mutex_);
    if (!free_readers_.empty()) {
      auto reader = std::move(free_readers_.back());
      free_readers_.pop_back();
      return reader;
    }
    if (open_readers_ >= kReaders) return nullptr;
    ++open_readers_;
  }
  // Opened outside the lock: the database is in write-ahead-log mode already (the store's connection set it,
  // and the mode stays with the file), so a reader only needs its busy timeout and its cache.
  auto reader = Connection::open(path_.native());
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kReaderPageCacheKib) + ";";
  if (reader && sqlite3_busy_timeout((*reader)->raw(), kBusyTimeoutMs) == SQLITE_OK &&
      (*reader)->execute_batch(cache.c_str())) {
    return std::move(*reader);
  }
  std::scoped_lock lock(readers_mutex_);
  --open_readers_;
  return nullptr;
}

void Store::give_back_reader(std::unique_ptr<Connection> reader, bool usable) {
  if (!usable) reader.reset();  // closed outside the lock
  std::scoped_lock lock(readers_mutex_);
  if (usable) {
    free_readers_.push_back(std::move(reader));
  } else {
    --open_readers_;
  }
}

std::filesystem::path Store::spool_dir_for(const std::filesystem::path& path) { return with_suffix(path, ".spool"); }

Result<void> Store::remove_files(const std::filesystem::path& path) {
  const auto spool = spool_dir_for(path);
  struct stat info {};
  if (::lstat(spool.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::error_code error;
    std::filesystem::remove_all(spool, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(SyncError::from_error_code(error));
    }
  } else if (auto done = remove_single(spool); !done) {
    return std::unexpected(done.error());
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto done = remove_single(with_suffix(path, suffix)); !done) return std::unexpected(done.error());
  }
  return remove_single(path);
}

Result<void> Store::refuse_if_broken_locked(Connection& connection) {
  if (!broken_) return {};
  if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
  return std::unexpected(SyncError::storage_kind(kBrokenDetail));
}

SyncError Store::commit_failed_locked(const DbError& error) {
  // A busy or refused commit leaves the transaction open for the rollback to end. After an I/O or corruption
  // error SQLite may have written part of it, or ended it itself: nothing we know of the disk can be relied on.
  const int primary = error.code & 0xff;
  if (error.kind == DbError::Kind::Sqlite &&
      (primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
    broken_ = true;
  }
  return SyncError::from_db(error);
}

Result<std::uint64_t> Store::live_leases() {
  const std::int64_t now = now_ms();
  return with_read([&](Connection& connection) { return tables::count_live_leases(connection, now); });
}

Result<std::vector<PinRow>> Store::list_pin_rows(Connection& connection) { return tables::list_pins(connection); }

}  // namespace kestrove::sync::store
