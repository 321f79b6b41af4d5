#include "provider/replica.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove/core/unique_fd.h"
#include "kestrove/core/worker.h"
#include "kestrove/platform/files/files.h"

namespace kestrove::platform::provider::replica {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
  local INTEGER PRIMARY KEY,
  id TEXT UNIQUE,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  content_version TEXT NOT NULL DEFAULT '',
  metadata_version TEXT NOT NULL DEFAULT '',
  symlink_target TEXT,
  content TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  attrs TEXT);
-- A folder's entries by name: a lookup reads its one entry (not every entry of the folder), a listing comes in
-- order. Replaces the index of parents alone that replicas made before had.
DROP INDEX IF EXISTS items_parent;
CREATE INDEX IF NOT EXISTS items_children ON items(parent, name);
-- The row that names a content file, if any: whether a superseded file may go costs a lookup, not a read of
-- every row with content.
CREATE INDEX IF NOT EXISTS items_content ON items(content) WHERE content IS NOT NULL;
CREATE TABLE IF NOT EXISTS changes(
  local INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  fields INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  parked_domain TEXT,
  parked_code INTEGER,
  options INTEGER NOT NULL DEFAULT 0,
  edits INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO items(local, id, parent, name, kind) VALUES (1, 'root', 1, '', 1);
)sql";

}  // namespace

// By their SQL: the statements not in use. A statement in use is not here, so a query run while another of
// the same text is open gets one of its own.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() {
    for (auto& [sql, idle] : idle_) {
      for (auto* stmt : idle) sqlite3_finalize(stmt);
    }
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }
  sqlite3_stmt* take(const std::string& sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto* stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }
  void give_back(std::string sql, sqlite3_stmt* stmt) { idle_[std::move(sql)].push_back(stmt); }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

namespace {

// One prepared statement: finalized on every path, or (from a cache) reset and given back to it.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Stmt(StatementCache& cache, const char* sql) : cache_(&cache), sql_(sql) {
    stmt_ = cache.take(sql_);
    if (stmt_ == nullptr) rc_ = sqlite3_prepare_v2(cache.db(), sql, -1, &stmt_, nullptr);
  }
  ~Stmt() {
    if (cache_ != nullptr && rc_ == SQLITE_OK && stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cache_->give_back(std::move(sql_), stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); return *this; }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(stmt_) : rc_; }
  std::int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
  bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::string text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)));
  }
  std::optional<std::string> maybe_text(int c) const {
    if (null(c)) return std::nullopt;
    return text(c);
  }

 private:
  StatementCache* cache_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

constexpr const char* kRowColumns =
    "SELECT local, id, parent, name, kind, size, content_version, metadata_version, symlink_target, content, "
    "deleted, attrs FROM items ";

// Capabilities, decorations, user info, the content's modification date (nanoseconds since 1970, "m") and a
// content policy other than inherited ("p") in one JSON column; a damaged value reads as none.
std::optional<std::string> attrs_text(const Row& r) {
  if (r.capabilities == 0 && r.decorations.empty() && r.user_info.empty() && !r.content_modification_date &&
      r.content_policy == ContentPolicy::Inherited) {
    return std::nullopt;
  }
  nlohmann::json j = {{"c", r.capabilities}, {"d", r.decorations}, {"u", r.user_info}};
  if (r.content_modification_date) {
    j["m"] = std::chrono::duration_cast<std::chrono::nanoseconds>(r.content_modification_date->time_since_epoch()).count();
  }
  if (r.content_policy != ContentPolicy::Inherited) j["p"] = static_cast<int>(r.content_policy);
  return j.dump();
}
// The shape attrs_text() gives an item with no decorations and no user info, `{"c":N,"d":[],"m":N,"p":N,"u":{}}`
// ("m" and "p" optional), read without building a JSON document: a listing reads one per entry. False (nothing
// set) for anything else, which the JSON parser then reads.
bool read_plain_attrs(Row& r, std::string_view t) {
  const auto take = [&](std::string_view s) {
    if (!t.starts_with(s)) return false;
    t.remove_prefix(s.size());
    return true;
  };
  // A JSON integer: no leading zeros, no fraction or exponent (the parser reads those), in range.
  const auto integer = [&](std::int64_t& out, bool signed_ok) {
    const std::size_t digits = signed_ok && t.starts_with('-') ? 1 : 0;
    if (t.size() <= digits || t[digits] < '0' || t[digits] > '9') return false;
    if (t[digits] == '0' && t.size() > digits + 1 && t[digits + 1] >= '0' && t[digits + 1] <= '9') return false;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || (end != t.data() + t.size() && (*end == '.' || *end == 'e' || *end == 'E'))) return false;
    t.remove_prefix(static_cast<std::size_t>(end - t.data()));
    return true;
  };
  std::int64_t c = 0;
  std::int64_t m = 0;
  std::int64_t p = 0;
  if (!take(R"({"c":)") || !integer(c, false) || c > UINT32_MAX || !take(R"(,"d":[])")) return false;
  const bool dated = take(R"(,"m":)");
  if (dated && !integer(m, true)) return false;
  const bool policy = take(R"(,"p":)");
  if (policy && (!integer(p, false) || p > static_cast<std::int64_t>(ContentPolicy::Eagerly))) return false;
  if (!take(R"(,"u":{}})") || !t.empty()) return false;
  r.capabilities = static_cast<std::uint32_t>(c);
  if (dated) {
    r.content_modification_date = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m)));
  }
  if (policy) r.content_policy = static_cast<ContentPolicy>(p);
  return true;
}

void read_attrs(Row& r, const std::optional<std::string>& text) {
  if (!text || read_plain_attrs(r, *text)) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  // Only a whole number in range is a capability mask: anything else (a fraction, 1e30, a negative) would be
  // cast out of its range. Such attributes are read as none, like any other that does not fit.
  if (auto c = j.find("c"); c != j.end()) {
    if (!c->is_number_unsigned() || c->get<std::uint64_t>() > UINT32_MAX) return;
    r.capabilities = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  }
  try {
    r.decorations = j.value("d", std::vector<std::string>{});
    r.user_info = j.value("u", std::map<std::string, std::string>{});
    if (auto m = j.find("m"); m != j.end() && m->is_number_integer()) {
      r.content_modification_date = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m->get<std::int64_t>())));
    }
    if (auto p = j.find("p"); p != j.end() && p->is_number_unsigned() &&
                              p->get<std::uint64_t>() <= static_cast<std::uint64_t>(ContentPolicy::Eagerly)) {
      r.content_policy = static_cast<ContentPolicy>(p->get<std::uint64_t>());
    }
  } catch (const nlohmann::json::exception&) {
    r.capabilities = 0;
    r.decorations.clear();
    r.user_info.clear();
    r.content_modification_date.reset();
    r.content_policy = ContentPolicy::Inherited;
  }
}

// A stored number read into a narrower field: out of its range the row is damaged (never cast).
bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }
Error damaged_row(std::string_view what) { return storage_error("replica: beschadigde rij (" + std::string(what) + ")"); }

std::expected<Row, Error> read_row(const Stmt& s) {
  if (!in_range(s.integer(4), 0, static_cast<std::int64_t>(ItemKind::Symlink))) return std::unexpected(damaged_row("soort"));
  if (s.integer(5) < 0) return std::unexpected(damaged_row("grootte"));
  Row r;
  r.local = s.integer(0);
  r.id = s.maybe_text(1);
  r.parent = s.integer(2);
  r.name = s.text(3);
  r.kind = static_cast<ItemKind>(s.integer(4));
  r.size = static_cast<std::uint64_t>(s.integer(5));
  r.version = {s.text(6), s.text(7)};
  r.symlink_target = s.maybe_text(8);
  r.content = s.maybe_text(9);
  r.deleted = s.integer(10) != 0;
  read_attrs(r, s.maybe_text(11));
  return r;
}

std::expected<Change, Error> read_change(const Stmt& s) {
  if (!in_range(s.integer(1), 0, static_cast<std::int64_t>(ChangeKind::Delete))) return std::unexpected(damaged_row("wijziging"));
  if (!in_range(s.integer(2), 0, UINT32_MAX)) return std::unexpected(damaged_row("velden"));
  if (!in_range(s.integer(6), 0, UINT32_MAX)) return std::unexpected(damaged_row("opties"));
  Change c;
  c.local = s.integer(0);
  c.kind = static_cast<ChangeKind>(s.integer(1));
  c.fields = static_cast<Fields>(s.integer(2));
  c.sent = s.integer(3) != 0;
  if (!s.null(4)) c.parked = Error{s.text(4), s.integer(5), {}};
  c.options = static_cast<std::uint32_t>(s.integer(6));
  c.edits = s.integer(7);
  return c;
}

}  // namespace

// Writes the log out behind the commits, and copies it into the database, both on a thread of its own that holds
// nothing the host's requests wait for. A checkpoint (every kCheckpointPages pages of log) syncs the log, copies it
// into the database and syncs that: 3-15 ms on this kind of disk, and hundreds of milliseconds now and then when
// the disk is busy. Run by the commit that reached it, it ran under the host's lock, and every request of the
// mounted folder (a first read's open, a stat) waited for it. So the commits only count pages: each kSyncPages
// new pages wake this thread, which syncs the log through a descriptor of its own; at kCheckpointPages it runs a
// passive checkpoint through a connection of its own (it copies what no reader still needs and waits for
// nobody; the writer goes on appending meanwhile). SQLite's syncs and their order are unchanged: what a power
// loss can take is what it took before. Without a thread, or where its connection does not open, the commit
// checkpoints as SQLite's automatic checkpoint does.
class LogSyncer {
 public:
  static constexpr int kSyncPages = 128;
  static constexpr int kCheckpointPages = 1000;  // SQLite's own default
  // A checkpoint of the thread ends the log only when no commit came while it copied: under a stream of commits
  // the log would grow without end. Past this length the commit checkpoints itself, as SQLite's own does.
  static constexpr int kOutrunPages = 1300;

  LogSyncer(std::filesystem::path database, std::filesystem::path log)
      : database_(std::move(database)), log_(std::move(log)) {
    try {
      worker_ = core::Worker("replica-log", [this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the checkpoints run on the committing thread, as without this.
    }
  }
  ~LogSyncer() {
    {
      std::scoped_lock l(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  // After every commit (SQLite's log hook, on the committing thread): `pages` is the log's length now.
  static int committed(void* self, sqlite3* db, const char* schema, int pages) {
    auto& s = *static_cast<LogSyncer*>(self);
    if (pages < s.synced_pages_) s.synced_pages_ = 0;  // the log started again from its beginning
    if (pages >= kOutrunPages || (pages >= kCheckpointPages && !s.worker_.joinable())) {
      // As SQLite's automatic checkpoint does (it is replaced by this hook): one that waits for nobody (but the
      // thread's checkpoint, if one runs).
      std::scoped_lock c(s.checkpoint_mutex_);
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      s.synced_pages_ = 0;
      return SQLITE_OK;
    }
    if (pages - s.synced_pages_ < kSyncPages) return SQLITE_OK;
    s.synced_pages_ = pages;
    bool inline_checkpoint = false;
    {
      std::scoped_lock l(s.mutex_);
      if (pages >= kCheckpointPages) {
        if (s.no_connection_) {
          inline_checkpoint = true;
        } else {
          s.checkpoint_due_ = true;
        }
      }
      s.due_ = true;
    }
    if (inline_checkpoint) {
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      s.synced_pages_ = 0;
    }
    s.wake_.notify_one();
    return SQLITE_OK;
  }

  // Held around a checkpoint of the replica's own connection (make_durable): the two never run at once.
  std::mutex& checkpoints() { return checkpoint_mutex_; }

 private:
  void run() {
    sqlite3* own = nullptr;
    std::unique_lock l(mutex_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || due_; });
      if (stop_) break;
      due_ = false;
      const bool checkpoint = std::exchange(checkpoint_due_, false);
      l.unlock();
      if (checkpoint && own == nullptr) own = open_own();
      if (checkpoint && own != nullptr) {
        std::scoped_lock c(checkpoint_mutex_);
        (void)sqlite3_wal_checkpoint_v2(own, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      } else if (const core::UniqueFd fd(::open(log_.c_str(), O_RDONLY | O_CLOEXEC)); fd.valid()) {
        // By name each time: the log is a new file after the database was closed and opened again.
        (void)::fdatasync(fd.get());
      }
      l.lock();
      if (checkpoint && own == nullptr) no_connection_ = true;
    }
    l.unlock();
    sqlite3_close(own);  // before the replica's own connection, which then is the last and ends the log
  }
  // The connection the checkpoints run through (opened at the first, when the database is in its log mode).
  sqlite3* open_own() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }

  const std::filesystem::path database_;
  const std::filesystem::path log_;
  int synced_pages_ = 0;  // only on the committing thread (the replica is used by one thread at a time)
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;             // Guarded by mutex_.
  bool checkpoint_due_ = false;  // Guarded by mutex_.
  bool no_connection_ = false;   // Guarded by mutex_: checkpoints run on the committing thread.
  bool stop_ = false;            // Guarded by mutex_.
  std::mutex checkpoint_mutex_;
  core::Worker worker_;
};

Error storage_error(std::string what) { return Error{std::string(kFileDomain), file_code::kFileCorrupt, std::move(what)}; }

std::expected<Replica, Error> Replica::open(const std::filesystem::path& dir) {
  for (const auto& d : {dir, dir / "inhoud", dir / "tmp"}) {
    if (auto made = files::ensure_private_directory(d); !made) {
      return std::unexpected(storage_error("replica map: " + made.error().describe()));
    }
  }
  auto opened = files::open_regular(dir / "replica.lock", O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected(storage_error("replica: slot niet te openen: " + opened.error().describe()));
  const int lock_fd = *opened;
  // A host that was just killed may still be letting go of its files (its last thread exiting): a short wait.
  bool locked = false;
  for (int attempt = 0; attempt < 40 && !(locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!locked) {
    ::close(lock_fd);
    return std::unexpected(
        Error{std::string(kFileDomain), file_code::kRetryLater, "de replica is in gebruik door een ander proces"});
  }
  sqlite3* db = nullptr;
  const std::string file = (dir / "replica.sqlite").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    std::string what = db != nullptr ? sqlite3_errmsg(db) : "open";
    sqlite3_close(db);
    ::close(lock_fd);
    return std::unexpected(storage_error("replica: " + what));
  }
  sqlite3_busy_timeout(db, 5000);
  Replica r(dir, db, lock_fd);
  // One process holds the replica (the lock above), through this connection for everything but the log's
  // checkpoints, which the log's own thread runs through one of its own (LogSyncer): so the database's locks
  // are taken per transaction, and the log's index is shared between the two in "replica.sqlite-shm".
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto done = r.exec(sql); !done) return std::unexpected(done.error());
  }
  // A replica made before the attrs column: the column is added (empty for every row).
  bool has_attrs = false;
  {
    Stmt has(db, "SELECT 1 FROM pragma_table_info('items') WHERE name = 'attrs'");
    has_attrs = has.step() == SQLITE_ROW;
  }
  if (!has_attrs) {
    if (auto added = r.exec("ALTER TABLE items ADD COLUMN attrs TEXT"); !added) return std::unexpected(added.error());
  }
  if (auto dropped = r.drop_unfinished(); !dropped) return std::unexpected(dropped.error());
  r.sweep_content();
  return r;
}

Replica::Replica(std::filesystem::path dir, sqlite3* db, int lock_fd)
    : dir_(std::move(dir)),
      db_(db),
      lock_fd_(lock_fd),
      statements_(std::make_unique<StatementCache>(db)),
      log_syncer_(std::make_unique<LogSyncer>(dir_ / "replica.sqlite", dir_ / "replica.sqlite-wal")) {
  sqlite3_wal_hook(db_, &LogSyncer::committed, log_syncer_.get());
}

Replica::Replica(Replica&& other) noexcept
    : dir_(std::move(other.dir_)),
      db_(std::exchange(other.db_, nullptr)),
      lock_fd_(std::move(other.lock_fd_)),
      statements_(std::move(other.statements_)),
      log_syncer_(std::move(other.log_syncer_)),
      next_content_(other.next_content_),
      content_reserved_(std::exchange(other.content_reserved_, 0)) {}

Replica::~Replica() {
  log_syncer_.reset();  // its connection first: this one is then the last, and ends the log as it closes
  statements_.reset();  // its statements before the connection
  sqlite3_close(db_);  // the folder's lock (lock_fd_) is let go after the connection
}

std::expected<void, Error> Replica::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string what = message != nullptr ? message : "exec";
    sqlite3_free(message);
    return std::unexpected(storage_error("replica: " + what));
  }
  return {};
}

// A statement of the transaction's own (begin, commit, savepoints): prepared once, as every other one is, and
// not again per transaction (sqlite3_exec prepares its text at each call).
std::expected<void, Error> Replica::run(const char* sql) {
  Stmt s(*statements_, sql);
  if (const int rc = s.step(); rc != SQLITE_DONE && rc != SQLITE_ROW) {
    return std::unexpected(storage_error("replica: " + std::string(sqlite3_errmsg(db_))));
  }
  return {};
}

std::expected<void, Error> Replica::transaction(const std::function<std::expected<void, Error>()>& body) {
  if (sqlite3_get_autocommit(db_) == 0) {
    // Inside another transaction: a part of it, undone alone when it fails, committed with it.
    if (auto begun = run("SAVEPOINT part"); !begun) return begun;
    auto result = body();
    if (!result) (void)run("ROLLBACK TO part");
    if (auto released = run("RELEASE part"); !released && result) return released;
    return result;
  }
  if (auto begun = run("BEGIN IMMEDIATE"); !begun) return begun;
  auto result = body();
  if (!result) {
    (void)run("ROLLBACK");
    return result;
  }
  if (auto committed = run("COMMIT"); !committed) {
    (void)run("ROLLBACK");
    return committed;
  }
  return {};
}

namespace {
// The statement's one result (none when it has none), read by `read`.
template <class T>
std::expected<std::optional<T>, Error> read_one(Stmt& s, std::expected<T, Error> (*read)(const Stmt&)) {
  const int rc = s.step();
  if (rc == SQLITE_ROW) {
    auto value = read(s);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
  if (rc == SQLITE_DONE) return std::optional<T>();
  return std::unexpected(storage_error("replica: read"));
}
// All of the statement's results, read by `read`.
template <class T>
std::expected<std::vector<T>, Error> read_all(Stmt& s, std::expected<T, Error> (*read)(const Stmt&)) {
  std::vector<T> out;
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::unexpected(storage_error("replica: read"));
    auto value = read(s);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}
std::expected<std::optional<Row>, Error> one_row(Stmt& s) { return read_one(s, read_row); }
std::expected<std::vector<Row>, Error> rows(Stmt& s) { return read_all(s, read_row); }
std::expected<void, Error> done(Stmt& s) {
  if (s.step() != SQLITE_DONE) return std::unexpected(storage_error("replica: write"));
  return {};
}

// A row's number is never given to another row, also after the row went: the FUSE front hands the number to
// the kernel as the entry's inode, and the kernel may still hold the one that went (an open file, a cached
// name) and would take a new file of the same number for it, with that one's size and cached pages. The
// highest number ever given is kept before rows go; a new row takes the next one.
constexpr const char* kNextLocal =
    "max(coalesce((SELECT max(local) FROM items), 1), "
    "coalesce((SELECT CAST(value AS INTEGER) FROM state WHERE key = 'highest_local'), 0)) + 1";
std::expected<void, Error> keep_highest_local(StatementCache& statements) {
  // Prepared once: every removal of a row runs it, under the host's lock.
  Stmt s(statements, (std::string("INSERT OR REPLACE INTO state(key, value) SELECT 'highest_local', CAST(") + kNextLocal +
              " - 1 AS TEXT)")
                 .c_str());
  return done(s);
}
}  // namespace

namespace {
// The reads a replica and its read-only connections share, over a connection's statements.
std::expected<std::optional<Row>, Error> get_row(StatementCache& statements, std::int64_t local) {
  Stmt s(statements, (std::string(kRowColumns) + "WHERE local = ?1").c_str());
  s.bind(1, local);
  return one_row(s);
}

std::expected<std::optional<Row>, Error> child_row(StatementCache& statements, std::int64_t parent, const std::string& name) {
  Stmt s(statements, (std::string(kRowColumns) + "WHERE parent = ?1 AND name = ?2 AND deleted = 0 AND local != 1").c_str());
  s.bind(1, parent).bind(2, name);
  return one_row(s);
}

// The columns a listing shows, in one statement whose text is built once.
std::expected<std::vector<Row>, Error> listing_rows(StatementCache& statements, std::int64_t parent) {
  static constexpr const char* kListing =
      "SELECT local, id, name, kind, size, symlink_target, content, attrs FROM items "
      "WHERE parent = ?1 AND deleted = 0 AND local != 1 ORDER BY name";
  Stmt s(statements, kListing);
  s.bind(1, parent);
  auto out = read_all(s, +[](const Stmt& row) -> std::expected<Row, Error> {
    if (!in_range(row.integer(3), 0, static_cast<std::int64_t>(ItemKind::Symlink))) {
      return std::unexpected(damaged_row("soort"));
    }
    if (row.integer(4) < 0) return std::unexpected(damaged_row("grootte"));
    Row r;
    r.local = row.integer(0);
    r.id = row.maybe_text(1);
    r.name = row.text(2);
    r.kind = static_cast<ItemKind>(row.integer(3));
    r.size = static_cast<std::uint64_t>(row.integer(4));
    r.symlink_target = row.maybe_text(5);
    r.content = row.maybe_text(6);
    read_attrs(r, row.maybe_text(7));
    return r;
  });
  if (out) {
    for (auto& r : *out) r.parent = parent;
  }
  return out;
}

std::expected<std::vector<Row>, Error> children_rows(StatementCache& statements, std::int64_t parent,
                                                     bool with_deleted) {
  Stmt s(statements, (std::string(kRowColumns) + "WHERE parent = ?1 AND local != 1 AND (?2 OR deleted = 0) ORDER BY name")
                         .c_str());
  s.bind(1, parent).bind(2, static_cast<std::int64_t>(with_deleted));
  return rows(s);
}

std::expected<std::set<std::int64_t>, Error> waiting_children_of(StatementCache& statements, std::int64_t parent) {
  Stmt s(statements, "SELECT changes.local FROM changes JOIN items ON items.local = changes.local WHERE items.parent = ?1");
  s.bind(1, parent);
  std::set<std::int64_t> out;
  for (int rc; (rc = s.step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(storage_error("replica: read"));
    out.insert(s.integer(0));
  }
  return out;
}

std::expected<std::vector<Row>, Error> materialized_rows(StatementCache& statements) {
  Stmt s(statements, (std::string(kRowColumns) + "WHERE local != 1 AND content IS NOT NULL ORDER BY local").c_str());
  return rows(s);
}

std::expected<std::vector<Row>, Error> waiting_rows(StatementCache& statements) {
  Stmt s(statements,
         (std::string(kRowColumns) + "WHERE local != 1 AND local IN (SELECT local FROM changes) ORDER BY local").c_str());
  return rows(s);
}

std::expected<std::vector<OnlineFile>, Error> online_files(StatementCache& statements, std::int64_t parent,
                                                                                   const std::string& name,
                                                                                   std::size_t limit,
                                                                                   std::uint64_t largest) {
  Stmt s(statements,
         "SELECT local, size, name FROM items WHERE parent = ?1 AND name > ?2 AND local != 1 AND deleted = 0 AND kind = ?3 "
         "AND content IS NULL AND id IS NOT NULL AND size <= ?4 ORDER BY name LIMIT ?5");
  s.bind(1, parent).bind(2, name).bind(3, static_cast<std::int64_t>(ItemKind::File))
      .bind(4, static_cast<std::int64_t>(std::min<std::uint64_t>(largest, INT64_MAX)))
      .bind(5, static_cast<std::int64_t>(limit));
  std::vector<OnlineFile> out;
  for (int rc; (rc = s.step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(storage_error("replica: read"));
    out.push_back({s.integer(0), static_cast<std::uint64_t>(s.integer(1)), s.text(2)});
  }
  return out;
}

// Of `names`, those no row names: a lookup each in the content index.
std::expected<std::vector<std::string>, Error> unnamed_contents(StatementCache& statements,
                                                                std::vector<std::string> names) {
  std::vector<std::string> unnamed;
  for (auto& name : names) {
    Stmt s(statements, "SELECT 1 FROM items WHERE content = ?1 LIMIT 1");
    s.bind(1, name);
    const int rc = s.step();
    if (rc == SQLITE_DONE) {
      unnamed.push_back(std::move(name));
    } else if (rc != SQLITE_ROW) {
      return std::unexpected(storage_error("replica: read"));
    }
  }
  return unnamed;
}
}  // namespace

std::expected<std::optional<Row>, Error> Replica::get(std::int64_t local) { return get_row(*statements_, local); }
std::expected<std::optional<Row>, Error> Replica::child(std::int64_t parent, const std::string& name) {
  return child_row(*statements_, parent, name);
}
std::expected<std::vector<Row>, Error> Replica::listing(std::int64_t parent) { return listing_rows(*statements_, parent); }
std::expected<std::vector<Row>, Error> Replica::materialized() { return materialized_rows(*statements_); }
std::expected<std::vector<Row>, Error> Replica::waiting() { return waiting_rows(*statements_); }
std::expected<std::vector<OnlineFile>, Error> Replica::online_files_after(std::int64_t parent, const std::string& name,
                                                                          std::size_t limit, std::uint64_t largest) {
  return online_files(*statements_, parent, name, limit, largest);
}

std::expected<std::optional<Row>, Error> Replica::by_id(const std::string& id) {
  Stmt s(*statements_, (std::string(kRowColumns) + "WHERE id = ?1").c_str());
  s.bind(1, id);
  return one_row(s);
}

std::expected<std::vector<Row>, Error> Replica::children(std::int64_t parent, bool with_deleted) {
  return children_rows(*statements_, parent, with_deleted);
}

std::expected<std::vector<Row>, Error> Replica::all() {
  Stmt s(*statements_, (std::string(kRowColumns) + "WHERE local != 1 ORDER BY local").c_str());
  return rows(s);
}

std::expected<std::vector<Place>, Error> Replica::places() {
  Stmt s(*statements_, "SELECT local, parent, id FROM items WHERE local != 1 ORDER BY local");
  return read_all(s, +[](const Stmt& row) -> std::expected<Place, Error> {
    return Place{row.integer(0), row.integer(1), row.maybe_text(2)};
  });
}

std::expected<std::int64_t, Error> Replica::insert(const Row& row) {
  Stmt s(*statements_,
         (std::string("INSERT INTO items(local, id, parent, name, kind, size, content_version, metadata_version, "
                      "symlink_target, content, deleted, attrs) VALUES (") +
          kNextLocal + ", ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
             .c_str());
  s.bind(1, row.id).bind(2, row.parent).bind(3, row.name).bind(4, static_cast<std::int64_t>(row.kind));
  s.bind(5, static_cast<std::int64_t>(row.size)).bind(6, row.version.content).bind(7, row.version.metadata);
  s.bind(8, row.symlink_target).bind(9, row.content).bind(10, static_cast<std::int64_t>(row.deleted));
  s.bind(11, attrs_text(row));
  if (auto d = done(s); !d) return std::unexpected(d.error());
  return sqlite3_last_insert_rowid(db_);
}

namespace {
// A row's columns as update() writes them.
struct Column {
  const char* name;
  std::optional<std::string> text;  // a text column (none: NULL)
  std::int64_t number = 0;          // an integer column, when `is_number`
  bool is_number = false;
};
constexpr std::size_t kColumns = 11;
std::array<Column, kColumns> columns_of(const Row& row) {
  return {{
      {.name = "id", .text = row.id},
      {.name = "parent", .number = row.parent, .is_number = true},
      {.name = "name", .text = row.name},
      {.name = "kind", .number = static_cast<std::int64_t>(row.kind), .is_number = true},
      {.name = "size", .number = static_cast<std::int64_t>(row.size), .is_number = true},
      {.name = "content_version", .text = row.version.content},
      {.name = "metadata_version", .text = row.version.metadata},
      {.name = "symlink_target", .text = row.symlink_target},
      {.name = "content", .text = row.content},
      {.name = "deleted", .number = static_cast<std::int64_t>(row.deleted), .is_number = true},
      {.name = "attrs", .text = attrs_text(row)},
  }};
}
std::expected<void, Error> write_columns(StatementCache& statements, std::int64_t local,
                                         const std::vector<const Column*>& changed);
}  // namespace

std::expected<void, Error> Replica::update(const Row& row) {
  // Only the columns that differ from the stored row are written: a column named in an UPDATE makes SQLite
  // rewrite every index over it (the ids, the folders' names) even when its value stays, and each page it
  // touches is one more page of log. A row saved unchanged costs no write at all.
  const auto columns = columns_of(row);
  std::vector<const Column*> changed;
  {
    Stmt s(*statements_,
           "SELECT id, parent, name, kind, size, content_version, metadata_version, symlink_target, content, deleted, "
           "attrs FROM items WHERE local = ?1");
    s.bind(1, row.local);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return {};  // no such row: nothing to update
    if (rc != SQLITE_ROW) return std::unexpected(storage_error("replica: read"));
    for (int c = 0; c < static_cast<int>(kColumns); ++c) {
      const Column& col = columns[static_cast<std::size_t>(c)];
      const bool same = col.is_number ? !s.null(c) && s.integer(c) == col.number : s.maybe_text(c) == col.text;
      if (!same) changed.push_back(&col);
    }
  }
  return write_columns(*statements_, row.local, changed);
}

std::expected<void, Error> Replica::update(const Row& row, const Row& stored) {
  const auto columns = columns_of(row);
  const auto before = columns_of(stored);
  std::vector<const Column*> changed;
  for (std::size_t c = 0; c < kColumns; ++c) {
    const bool same = columns[c].is_number ? columns[c].number == before[c].number : columns[c].text == before[c].text;
    if (!same) changed.push_back(&columns[c]);
  }
  return write_columns(*statements_, row.local, changed);
}

namespace {
std::expected<void, Error> write_columns(StatementCache& statements, std::int64_t local,
                                         const std::vector<const Column*>& changed) {
  if (changed.empty()) return {};
  std::string sql = "UPDATE items SET ";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    sql += (i == 0 ? "" : ", ") + std::string(changed[i]->name) + " = ?" + std::to_string(i + 2);
  }
  sql += " WHERE local = ?1";
  Stmt s(statements, sql.c_str());
  s.bind(1, local);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const int at = static_cast<int>(i + 2);
    if (changed[i]->is_number) {
      s.bind(at, changed[i]->number);
    } else {
      s.bind(at, changed[i]->text);
    }
  }
  return done(s);
}
}  // namespace

std::expected<void, Error> Replica::update_content(std::int64_t local, const std::string& content,
                                                   const ItemVersion& version, std::uint64_t size) {
  Stmt s(*statements_,
         "UPDATE items SET content = ?2, content_version = ?3, metadata_version = ?4, size = ?5 WHERE local = ?1");
  s.bind(1, local).bind(2, content).bind(3, version.content).bind(4, version.metadata);
  s.bind(5, static_cast<std::int64_t>(size));
  return done(s);
}

std::expected<void, Error> Replica::erase(std::int64_t local) {
  if (auto kept = keep_highest_local(*statements_); !kept) return kept;
  Stmt s(*statements_, "DELETE FROM items WHERE local = ?1 AND local != 1");
  s.bind(1, local);
  if (auto d = done(s); !d) return d;
  return erase_change(local);
}

std::expected<std::optional<Change>, Error> Replica::change(std::int64_t local) {
  Stmt s(*statements_, "SELECT local, kind, fields, sent, parked_domain, parked_code, options, edits FROM changes WHERE local = ?1");
  s.bind(1, local);
  return read_one(s, read_change);
}

std::expected<std::set<std::int64_t>, Error> Replica::waiting_children(std::int64_t parent) {
  return waiting_children_of(*statements_, parent);
}

std::expected<std::vector<Change>, Error> Replica::changes() {
  Stmt s(*statements_, "SELECT local, kind, fields, sent, parked_domain, parked_code, options, edits FROM changes ORDER BY local");
  return read_all(s, read_change);
}

std::expected<std::vector<Replica::Sendable>, Error> Replica::sendable_changes() {
  Stmt s(*statements_,
         "SELECT c.local, c.kind, i.local IS NOT NULL, coalesce(i.size, 0) FROM changes c "
         "LEFT JOIN items i ON i.local = c.local LEFT JOIN items p ON p.local = i.parent "
         "WHERE c.parked_domain IS NULL AND (c.kind = ?1 OR p.id IS NOT NULL) ORDER BY c.local");
  s.bind(1, static_cast<std::int64_t>(ChangeKind::Delete));
  std::vector<Sendable> out;
  for (int rc; (rc = s.step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(storage_error("replica: read"));
    out.push_back({.local = s.integer(0), .kind = static_cast<ChangeKind>(s.integer(1)), .has_row = s.integer(2) != 0,
                   .size = static_cast<std::uint64_t>(s.integer(3))});
  }
  return out;
}

std::expected<void, Error> Replica::put_change(const Change& c) {
  Stmt s(*statements_,
         "INSERT OR REPLACE INTO changes(local, kind, fields, sent, parked_domain, parked_code, options, edits) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, c.local).bind(2, static_cast<std::int64_t>(c.kind)).bind(3, static_cast<std::int64_t>(c.fields));
  s.bind(4, static_cast<std::int64_t>(c.sent));
  s.bind(5, c.parked ? std::optional<std::string>(c.parked->domain) : std::nullopt);
  if (c.parked) s.bind(6, c.parked->code);
  s.bind(7, static_cast<std::int64_t>(c.options)).bind(8, c.edits);
  return done(s);
}

std::expected<void, Error> Replica::erase_change(std::int64_t local) {
  Stmt s(*statements_, "DELETE FROM changes WHERE local = ?1");
  s.bind(1, local);
  return done(s);
}

std::expected<std::size_t, Error> Replica::unpark(const Error& error) {
  Stmt s(*statements_, "UPDATE changes SET parked_domain = NULL, parked_code = NULL WHERE parked_domain = ?1 AND parked_code = ?2");
  s.bind(1, error.domain).bind(2, error.code);
  if (auto d = done(s); !d) return std::unexpected(d.error());
  return static_cast<std::size_t>(sqlite3_changes(db_));
}

std::expected<std::optional<std::string>, Error> Replica::state(const std::string& key) {
  Stmt s(*statements_, "SELECT value FROM state WHERE key = ?1");
  s.bind(1, key);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return std::unexpected(storage_error("replica: read"));
}

std::expected<void, Error> Replica::set_state(const std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    Stmt s(*statements_, "DELETE FROM state WHERE key = ?1");
    s.bind(1, key);
    return done(s);
  }
  Stmt s(*statements_, "INSERT OR REPLACE INTO state(key, value) VALUES (?1, ?2)");
  s.bind(1, key).bind(2, *value);
  return done(s);
}

std::expected<std::size_t, Error> Replica::drop_unfinished() {
  if (auto kept = keep_highest_local(*statements_); !kept) return std::unexpected(kept.error());
  Stmt s(*statements_,
         "DELETE FROM items WHERE id IS NULL AND local != 1 AND kind = 0 AND local NOT IN (SELECT local FROM changes)");
  if (auto d = done(s); !d) return std::unexpected(d.error());
  return static_cast<std::size_t>(sqlite3_changes(db_));
}

std::expected<std::string, Error> Replica::new_content_name() {
  constexpr std::uint64_t kRun = 1024;
  if (next_content_ >= content_reserved_) {
    auto last = state("content_counter");
    if (!last) return std::unexpected(last.error());
    const std::uint64_t committed = *last ? std::stoull(**last) : 0;
    next_content_ = std::max(next_content_, committed + 1);
    // Inside a transaction the counter could be rolled back after the names were used: only the one name
    // is set aside then, with that transaction, as each was before.
    const bool alone = sqlite3_get_autocommit(db_) != 0;
    const std::uint64_t until = alone ? next_content_ + kRun : next_content_ + 1;
    if (auto set = set_state("content_counter", std::to_string(until - 1)); !set) return std::unexpected(set.error());
    content_reserved_ = alone ? until : 0;
  }
  return "c" + std::to_string(next_content_++);
}

void Replica::sweep_content() {
  std::set<std::string> named;
  Stmt s(*statements_, "SELECT content FROM items WHERE content IS NOT NULL");
  while (s.step() == SQLITE_ROW) named.insert(s.text(0));
  auto entries = files::list_directory(content_dir());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!named.contains(e.name)) (void)files::remove_entry(content_dir() / e.name);
  }
}

void Replica::drop_content(const std::string& name) {
  auto unnamed = unnamed_contents(*statements_, {name});
  if (unnamed && !unnamed->empty()) (void)files::remove_entry(content_dir() / name);
}

std::expected<void, Error> Replica::make_durable() {
  // A full checkpoint syncs the log before it copies it into the database, and the database after.
  {
    std::unique_lock<std::mutex> c;
    if (log_syncer_) c = std::unique_lock(log_syncer_->checkpoints());
    if (auto done = exec("PRAGMA wal_checkpoint(FULL)"); !done) return done;
  }
  const int dir = ::open(content_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(storage_error("inhoud: " + std::string(std::strerror(errno))));
  const int rc = ::fsync(dir);
  const int e = errno;
  ::close(dir);
  if (rc != 0) return std::unexpected(storage_error("inhoud: " + std::string(std::strerror(e))));
  return {};
}

// -- Read-only connections.

// At most this many connections at once (a read waits for one to come back), each with its page cache: every
// connection's cache and the memory its reads leave in their thread's allocator stay with the process.
constexpr int kConnections = 4;

struct Readers::Connection {
  sqlite3* db = nullptr;
  std::unique_ptr<StatementCache> statements;
  ~Connection() {
    statements.reset();  // its statements before the connection
    sqlite3_close(db);
  }
};

Readers::Readers(std::filesystem::path database) : database_(std::move(database)) {}

Readers::~Readers() { close(); }

void Readers::close() {
  std::unique_lock l(mutex_);
  closed_ = true;
  returned_.wait(l, [&] { return out_ == 0; });
  idle_.clear();
}

template <class F>
auto Readers::with(F&& read) -> decltype(read(std::declval<StatementCache&>())) {
  std::unique_ptr<Connection> c;
  {
    std::unique_lock l(mutex_);
    returned_.wait(l, [&] { return closed_ || out_ < kConnections; });
    if (closed_) return std::unexpected(storage_error("replica: gesloten"));
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    ++out_;
  }
  struct Return {
    Readers& r;
    std::unique_ptr<Connection>& c;
    ~Return() {
      std::scoped_lock l(r.mutex_);
      if (c && !r.closed_) r.idle_.push_back(std::move(c));
      c.reset();
      --r.out_;
      r.returned_.notify_all();
    }
  } give_back{*this, c};
  if (!c) {
    sqlite3* db = nullptr;
    // Read-only, and used by one thread at a time (the pool hands a connection to one read).
    if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      std::string what = db != nullptr ? sqlite3_errmsg(db) : "open";
      sqlite3_close(db);
      return std::unexpected(storage_error("replica: " + what));
    }
    sqlite3_busy_timeout(db, 5000);
    // A small page cache of its own: the rows are in the file system's cache anyway.
    (void)sqlite3_exec(db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
    c = std::make_unique<Connection>();
    c->db = db;
    c->statements = std::make_unique<StatementCache>(db);
  }
  return read(*c->statements);
}

std::expected<std::optional<Row>, Error> Readers::get(std::int64_t local) {
  return with([&](StatementCache& s) { return get_row(s, local); });
}
std::expected<std::optional<Row>, Error> Readers::child(std::int64_t parent, const std::string& name) {
  return with([&](StatementCache& s) { return child_row(s, parent, name); });
}
std::expected<std::vector<Row>, Error> Readers::listing(std::int64_t parent) {
  return with([&](StatementCache& s) { return listing_rows(s, parent); });
}
std::expected<std::vector<Row>, Error> Readers::children(std::int64_t parent, bool with_deleted) {
  return with([&](StatementCache& s) { return children_rows(s, parent, with_deleted); });
}
std::expected<std::set<std::int64_t>, Error> Readers::waiting_children(std::int64_t parent) {
  return with([&](StatementCache& s) { return waiting_children_of(s, parent); });
}
std::expected<std::vector<Row>, Error> Readers::materialized() {
  return with([&](StatementCache& s) { return materialized_rows(s); });
}
std::expected<std::vector<std::string>, Error> Readers::unnamed(std::vector<std::string> names) {
  return with([&](StatementCache& s) { return unnamed_contents(s, std::move(names)); });
}
std::expected<std::vector<Row>, Error> Readers::waiting() {
  return with([&](StatementCache& s) { return waiting_rows(s); });
}
std::expected<std::vector<OnlineFile>, Error> Readers::online_files_after(std::int64_t parent, const std::string& name,
                                                                          std::size_t limit, std::uint64_t largest) {
  return with([&](StatementCache& s) { return online_files(s, parent, name, limit, largest); });
}

}  // namespace kestrove::platform::provider::replica
