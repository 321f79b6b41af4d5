/*
 * Holds blocks in one of two stores, a map in memory or files under a data folder, and keeps keyed
 * text records in an SQLite database inside that folder. Opening a data folder checks its paths,
 * its database and its table before an object exists, so the other methods start from a working
 * connection. Blocks are written to a temporary file, flushed and renamed, and they take no lock;
 * loading and saving records share one connection and take its mutex. Failures come back as false,
 * an empty optional or a Dutch sentence naming the path.
 */
#include "store.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace kestrove::testserver::behaving {

namespace fs = std::filesystem;

namespace {

// Each entry owns its bytes, so copy duplicates them and removing a block from one folder leaves
// the other folder's block alone. Nothing here locks: calls from several threads must be kept
// apart by the caller.
class MemoryBlocks final : public BlockStore {
 public:
  bool put(const std::string& folder, const std::string& id, std::span<const std::uint8_t> bytes) override {
    // The index operator makes a missing entry, so a first put and a replacing put take the same
    // path.
    blocks_[{folder, id}].assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::optional<std::string> get(const std::string& folder, const std::string& id) const override {
    const auto found = blocks_.find({folder, id});
    if (found == blocks_.end()) return std::nullopt;
    return found->second;
  }
  void remove(const std::string& folder, const std::string& id) override { blocks_.erase({folder, id}); }
  bool copy(const std::string& from, const std::string& to, const std::string& id) override {
    const auto found = blocks_.find({from, id});
    if (found == blocks_.end()) return false;
    // Inserting into a std::map leaves its iterators valid, so `found` can still be read while the
    // new entry is made.
    blocks_[{to, id}] = found->second;
    return true;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::string> blocks_;
};

constexpr const char* kDatabase = "kestrove-testserver.sqlite";

// Writes the whole of `bytes` to `fd`.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  // A write may take fewer bytes than it was offered: of 10 bytes with 4 written, the pointer
  // moves up 4 and 6 remain. With size 0 the loop is skipped and an empty block counts as written.
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as failure too; going on after it could loop without progress.
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// A rename changes the directory, not the file, so the new name is flushed separately to survive a
// crash. This is best effort: a directory that does not open is passed over and the write still
// counts.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `bytes` as `target`: a temporary file beside it, flushed, then renamed over it.
bool write_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return false;
  fs::path temporary = target;
  // mkostemp needs the six X's at the end and fills them in inside `name`, which is then the real
  // path. Staying in the target's directory keeps the rename within one file system, and
  // list_blocks knows leftovers by ".part-".
  temporary += ".part-XXXXXX";
  std::string name = temporary.string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The bytes are flushed before the rename; in the other order a crash could leave the final name
  // on a file whose contents had not reached the disk.
  const bool written = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(name.c_str(), target.c_str()) != 0) {
    ::unlink(name.c_str());
    return false;
  }
  sync_dir(target.parent_path());
  return true;
}

}  // namespace

std::unique_ptr<BlockStore> memory_blocks() { return std::make_unique<MemoryBlocks>(); }

// Owns the connection. SQLite can hand back a handle even when opening fails, so the destructor
// closes whatever is there, which also covers the early returns in open.
struct DataFolder::Db {
  sqlite3* db = nullptr;
  mutable std::mutex mutex;
  ~Db() {
    if (db != nullptr) sqlite3_close(db);
  }
  std::string error_text() const { return sqlite3_errmsg(db); }
};

DataFolder::DataFolder(fs::path dir, std::unique_ptr<Db> db) : dir_(std::move(dir)), db_(std::move(db)) {}
// Defaulted here and not in the header, because deleting the unique_ptr needs Db to be a complete
// type.
DataFolder::~DataFolder() = default;

std::expected<std::unique_ptr<DataFolder>, std::string> DataFolder::open(const fs::path& dir) {
  std::error_code error;
  // symlink_status looks at the path itself, so a symbolic link to a directory is refused as well.
  // A path that does not exist passes and is made below.
  const auto status = fs::symlink_status(dir, error);
  if (!error && fs::exists(status) && !fs::is_directory(status)) {
    return std::unexpected("De datamap " + dir.string() + " is geen map.");
  }
  fs::create_directories(dir / "blocks", error);
  if (error) return std::unexpected("De datamap " + dir.string() + " kan niet gemaakt worden: " + error.message());
  const fs::path database = dir / kDatabase;
  if (fs::exists(database, error) && !fs::is_regular_file(fs::symlink_status(database, error))) {
    return std::unexpected("De database " + database.string() + " is geen gewoon bestand.");
  }
  auto db = std::make_unique<Db>();
  if (sqlite3_open_v2(database.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    return std::unexpected("De database " + database.string() + " gaat niet open: " + db->error_text());
  }
  // A lock held by another connection is waited for up to 2000 ms before a call fails as busy.
  sqlite3_busy_timeout(db->db, 2000);
  // The whole file is checked: a damaged database is refused now, not halfway through a request.
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;";
  char* message = nullptr;
  // SQLite reads the file lazily, so a file that is no database can open without error and fail at
  // these first statements.
  if (sqlite3_exec(db->db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : db->error_text();
    sqlite3_free(message);
    return std::unexpected("De database " + database.string() + " is beschadigd: " + text);
  }
  sqlite3_stmt* check = nullptr;
  std::string verdict;
  // A sound database yields one row saying "ok"; otherwise the first row describes a problem and
  // ends up in the error. When prepare fails `check` stays null, which sqlite3_finalize accepts.
  if (sqlite3_prepare_v2(db->db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  } else {
    verdict = db->error_text();
  }
  sqlite3_finalize(check);
  if (verdict != "ok") return std::unexpected("De database " + database.string() + " is beschadigd: " + verdict);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<DataFolder>(new DataFolder(dir, std::move(db)));
}

fs::path DataFolder::block_path(const std::string& folder, const std::string& id) const {
  return dir_ / "blocks" / folder / id;
}

bool DataFolder::put(const std::string& folder, const std::string& id, std::span<const std::uint8_t> bytes) {
  return write_atomically(block_path(folder, id), bytes);
}

// An empty optional means the file did not open or reading broke off; an empty block gives an
// empty string instead.
std::optional<std::string> DataFolder::get(const std::string& folder, const std::string& id) const {
  std::ifstream in(block_path(folder, id), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void DataFolder::remove(const std::string& folder, const std::string& id) {
  std::error_code ignored;
  fs::remove(block_path(folder, id), ignored);
}

// Two folders can name one file this way. Removing one name leaves the other, and a later put
// renames a new file over its own name, so it does not write through to the other folder.
bool DataFolder::copy(const std::string& from, const std::string& to, const std::string& id) {
  const auto target = block_path(to, id);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  // Blocks never change once written, so the two folders may share the file.
  fs::create_hard_link(block_path(from, id), target, error);
  if (!error || error == std::errc::file_exists) return true;
  // Reached when no link could be made, for example on a file system without hard links, or when
  // the source is missing; get tells these apart.
  const auto bytes = get(from, id);
  if (!bytes) return false;
  return write_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// Also clears away temporary files, so it must not run beside a put: it would delete the file that
// put is about to rename. A folder without blocks does not appear in the result.
std::map<std::string, std::map<std::string, std::uint64_t>> DataFolder::list_blocks() const {
  std::map<std::string, std::map<std::string, std::uint64_t>> out;
  std::error_code error;
  for (const auto& folder : fs::directory_iterator(dir_ / "blocks", error)) {
    if (!folder.is_directory()) continue;
    for (const auto& block : fs::directory_iterator(folder.path(), error)) {
      const std::string name = block.path().filename().string();
      if (!block.is_regular_file()) continue;
      if (name.find(".part-") != std::string::npos) {
        // Left by a write that did not finish: never renamed into place, so never acknowledged.
        fs::remove(block.path(), error);
        continue;
      }
      out[folder.path().filename().string()][name] = block.file_size(error);
    }
  }
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> DataFolder::load() const {
  std::scoped_lock lock(db_->mutex);
  std::map<std::string, std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_->db, "SELECT key, value FROM records", -1, &statement, nullptr) != SQLITE_OK) {
    return std::unexpected("De database " + (dir_ / kDatabase).string() + " is onleesbaar: " + db_->error_text());
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    rows.emplace(key != nullptr ? key : "", value != nullptr ? value : "");
  }
  sqlite3_finalize(statement);
  // SQLITE_DONE is the normal end. With any other code the rows read so far are dropped, so a
  // partial set is not taken for the whole.
  if (step != SQLITE_DONE) {
    return std::unexpected("De database " + (dir_ / kDatabase).string() + " is onleesbaar: " + db_->error_text());
  }
  return rows;
}

// Changes go in first and removals after, so a key present in both ends up deleted. With nothing
// to do no transaction is opened.
std::expected<void, std::string> DataFolder::save(const std::map<std::string, std::string>& changed,
                                                  const std::vector<std::string>& removed) {
  if (changed.empty() && removed.empty()) return {};
  std::scoped_lock lock(db_->mutex);
  const auto fail = [this] {
    // The message is read before the ROLLBACK, since that call replaces the connection's last
    // error.
    std::string text = "De database " + (dir_ / kDatabase).string() + " kan niet geschreven worden: " +
                       db_->error_text();
    sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(text));
  };
  // IMMEDIATE asks for the write lock at once, so a busy database shows here and not after some
  // rows were written.
  if (sqlite3_exec(db_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* erase = nullptr;
  bool ok = sqlite3_prepare_v2(db_->db, "INSERT OR REPLACE INTO records (key, value) VALUES (?1, ?2)", -1, &upsert,
                               nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db_->db, "DELETE FROM records WHERE key = ?1", -1, &erase, nullptr) == SQLITE_OK;
  for (auto it = changed.begin(); ok && it != changed.end(); ++it) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying; the map is not touched
    // before the step is over.
    sqlite3_bind_text(upsert, 1, it->first.data(), static_cast<int>(it->first.size()), SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, it->second.data(), static_cast<int>(it->second.size()), SQLITE_STATIC);
    ok = sqlite3_step(upsert) == SQLITE_DONE;
    // A statement must be reset before the next round can bind new values to it.
    sqlite3_reset(upsert);
  }
  for (auto it = removed.begin(); ok && it != removed.end(); ++it) {
    sqlite3_bind_text(erase, 1, it->data(), static_cast<int>(it->size()), SQLITE_STATIC);
    ok = sqlite3_step(erase) == SQLITE_DONE;
    sqlite3_reset(erase);
  }
  sqlite3_finalize(upsert);
  sqlite3_finalize(erase);
  if (!ok) return fail();
  if (sqlite3_exec(db_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return {};
}

}  // namespace kestrove::testserver::behaving
