// The host's replica of the synced folder: an SQLite index ("replica.sqlite") and content files ("inhoud/"),
// in a directory only the owner can enter, plus the temporary directory the extension writes into ("tmp/").
//
// Crash safety: every local edit and every recorded answer is one transaction. A committed transaction
// survives the end of the process however it ends (the write-ahead log is written before the commit returns);
// it is on the disk itself once make_durable() returned (synchronous=NORMAL: the log is synced at checkpoints
// and there, not at every commit, as a plain file's data is on the disk after an fsync, not after a close).
// A thread of the replica's own writes the log out behind the commits (every 128 pages) and runs the checkpoint
// (every 1,000 pages) through a connection of its own, holding nothing the host's callers wait for; only a log
// that outruns it (a stream of commits, past 1,300 pages) is checkpointed by the commit that reaches that.
// Content is written to a new file first and the index then points at it; files the index does not name are
// removed on open, so a crash between the two leaves nothing behind. A change is marked `sent` in its own transaction
// before it is handed over, so after a crash the host knows which changes the extension may already have
// applied.
//
// One host at a time: open takes an exclusive lock on "replica.lock" (released by the kernel when the process
// dies; a second open waits up to 2 s for it, then fails), so no other process sweeps content files this one
// is writing.
//
// Invariant: item 1 is the root (id kRootContainer); every other item has a parent that exists; at most one
// change per item. Not for sharing between threads: the host serialises every call (its reads without the lock go
// through `Readers`, below).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/core/unique_fd.h"
#include "kestrove/platform/provider/contract.h"

struct sqlite3;

namespace kestrove::platform::provider::replica {

inline constexpr std::int64_t kRootLocal = 1;

struct Row {
  std::int64_t local = 0;
  std::optional<std::string> id;  // the extension's id; none until a create is answered
  std::int64_t parent = kRootLocal;
  std::string name;
  ItemKind kind = ItemKind::File;
  std::uint64_t size = 0;
  ItemVersion version;
  std::optional<std::string> symlink_target;
  std::optional<std::string> content;  // file name in inhoud/; present = materialized
  bool deleted = false;                // deleted here, the deletion not yet accepted
  // What the extension last said of the item beyond its place and versions.
  std::uint32_t capabilities = 0;
  std::vector<std::string> decorations;
  std::map<std::string, std::string> user_info;
  std::optional<std::chrono::system_clock::time_point> content_modification_date;
  ContentPolicy content_policy = ContentPolicy::Inherited;
  bool operator==(const Row&) const = default;
};

// A row's place alone: its number, its folder's and its id (Replica::places).
struct Place {
  std::int64_t local = 0;
  std::int64_t parent = kRootLocal;
  std::optional<std::string> id;
};

// Stored: the numbers never change.
enum class ChangeKind : std::uint8_t { Create = 0, Modify = 1, Delete = 2 };

struct Change {
  std::int64_t local = 0;
  ChangeKind kind = ChangeKind::Modify;
  Fields fields = 0;
  bool sent = false;
  std::optional<Error> parked;  // domain, code (description not kept)
  std::uint32_t options = 0;
  // Counts local edits merged into the change; an answer to an older state leaves the newer edits waiting.
  std::int64_t edits = 0;
};

// A file of a folder that is only on the server (Replica::online_files_after).
struct OnlineFile {
  std::int64_t local = 0;
  std::uint64_t size = 0;
  std::string name;
};

// The statements a replica prepared, kept for the next use (replica.cpp).
class StatementCache;
class LogSyncer;

class Replica {
 public:
  [[nodiscard]] static std::expected<Replica, Error> open(const std::filesystem::path& dir);
  Replica(Replica&& other) noexcept;
  Replica& operator=(Replica&&) = delete;
  ~Replica();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path content_dir() const { return dir_ / "inhoud"; }
  std::filesystem::path temp_dir() const { return dir_ / "tmp"; }
  std::filesystem::path database() const { return dir_ / "replica.sqlite"; }

  // Runs `body` in one transaction; commits when it returns success, rolls back otherwise. Inside another
  // transaction it is a part of that one: a failure undoes only what `body` did, a success commits with it.
  [[nodiscard]] std::expected<void, Error> transaction(const std::function<std::expected<void, Error>()>& body);

  [[nodiscard]] std::expected<std::optional<Row>, Error> get(std::int64_t local);
  [[nodiscard]] std::expected<std::optional<Row>, Error> by_id(const std::string& id);
  // The living (not deleted) child of that name.
  [[nodiscard]] std::expected<std::optional<Row>, Error> child(std::int64_t parent, const std::string& name);
  [[nodiscard]] std::expected<std::vector<Row>, Error> children(std::int64_t parent, bool with_deleted);
  // The living children as a listing shows them, by name: every field but the versions (left empty), read
  // without them.
  [[nodiscard]] std::expected<std::vector<Row>, Error> listing(std::int64_t parent);
  [[nodiscard]] std::expected<std::vector<Row>, Error> all();
  // Every row's place, in the order of all(), read without the rest of the row (what a check of the whole
  // replica against a listing needs, without the cost of every row's attributes).
  [[nodiscard]] std::expected<std::vector<Place>, Error> places();
  // The rows whose content is here, and those with a change waiting, in the order of all(): what they cost
  // follows how many there are, not the replica's size.
  [[nodiscard]] std::expected<std::vector<Row>, Error> materialized();
  [[nodiscard]] std::expected<std::vector<Row>, Error> waiting();
  [[nodiscard]] std::expected<std::int64_t, Error> insert(const Row& row);
  // Saves the row: only the columns that differ from the stored one are written (none: no write), so an edit of
  // a name or a content does not rewrite the index of ids, nor a content's the index of names.
  [[nodiscard]] std::expected<void, Error> update(const Row& row);
  // The same where the caller read the stored row (`stored`) in the transaction that saves it: not read again.
  [[nodiscard]] std::expected<void, Error> update(const Row& row, const Row& stored);
  // A fetched content for the row: its name, version and size, the rest of the row as it is (without reading
  // the stored row first, as update() does).
  [[nodiscard]] std::expected<void, Error> update_content(std::int64_t local, const std::string& content,
                                                          const ItemVersion& version, std::uint64_t size);
  [[nodiscard]] std::expected<void, Error> erase(std::int64_t local);

  [[nodiscard]] std::expected<std::optional<Change>, Error> change(std::int64_t local);
  [[nodiscard]] std::expected<std::vector<Change>, Error> changes();
  // The changes that may be handed over now, in their order: not parked, and a deletion or an item in a folder
  // the extension knows (one query, however many wait, where a read of every change and of its item and folder
  // held the host's lock for milliseconds while thousands waited), each with its kind and its item's size (0 when
  // the item's row is gone) for the grouping of creations, read in the same query.
  struct Sendable {
    std::int64_t local = 0;
    ChangeKind kind = ChangeKind::Modify;
    bool has_row = false;
    std::uint64_t size = 0;
  };
  [[nodiscard]] std::expected<std::vector<Sendable>, Error> sendable_changes();
  // Up to `limit` files of `parent` after `name` in name order whose content is not here and that the extension
  // knows, each at most `largest` bytes (what a read of the folder's files one after another fetches next).
  [[nodiscard]] std::expected<std::vector<OnlineFile>, Error> online_files_after(std::int64_t parent,
                                                                                 const std::string& name,
                                                                                 std::size_t limit,
                                                                                 std::uint64_t largest);
  // The children of `parent` that have a change waiting (one query for a listing, not one per child).
  [[nodiscard]] std::expected<std::set<std::int64_t>, Error> waiting_children(std::int64_t parent);
  [[nodiscard]] std::expected<void, Error> put_change(const Change& change);
  [[nodiscard]] std::expected<void, Error> erase_change(std::int64_t local);
  // Unparks every change parked on an error equal to `error`; how many.
  [[nodiscard]] std::expected<std::size_t, Error> unpark(const Error& error);

  [[nodiscard]] std::expected<std::optional<std::string>, Error> state(const std::string& key);
  [[nodiscard]] std::expected<void, Error> set_state(const std::string& key, const std::optional<std::string>& value);

  // Removes files created here whose first content never came (no id, no change: a crash while the file
  // was being written); how many.
  [[nodiscard]] std::expected<std::size_t, Error> drop_unfinished();
  // A fresh name for a content file, never handed out before (also not before a crash). Names are set aside
  // in runs, one commit per run, so that a new file costs no commit of its own for its name.
  [[nodiscard]] std::expected<std::string, Error> new_content_name();
  // Removes content files no row names (at open: what a crash left behind).
  void sweep_content();
  // Removes one content file unless a row still names it.
  void drop_content(const std::string& name);
  // Puts every committed transaction and the content folder's names on the disk itself.
  [[nodiscard]] std::expected<void, Error> make_durable();

 private:
  Replica(std::filesystem::path dir, sqlite3* db, int lock_fd);
  [[nodiscard]] std::expected<void, Error> exec(const char* sql);
  [[nodiscard]] std::expected<void, Error> run(const char* sql);

  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
  core::UniqueFd lock_fd_;
  std::unique_ptr<StatementCache> statements_;
  // Puts the log on the disk behind the commits, so a checkpoint's own sync of it (made while the host holds its
  // lock) finds little left to write.
  std::unique_ptr<LogSyncer> log_syncer_;
  // The names set aside: the next one handed out, and the first the committed counter does not cover.
  std::uint64_t next_content_ = 0;
  std::uint64_t content_reserved_ = 0;
};

// Read-only connections to a replica's database, for reads that need nothing the host keeps in memory: they
// take none of the host's locks. A read sees every transaction committed before it began (the log's index is
// shared between the connections), never one still in progress, so what a caller saw committed it reads again.
// Safe for any number of threads: each read takes a connection of its own for its length (opened as needed,
// kept for the next read; a few at most, a read waits for one to come back). close() waits for the reads under
// way; every read after it fails.
class Readers {
 public:
  explicit Readers(std::filesystem::path database);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // As the replica's functions of the same names.
  [[nodiscard]] std::expected<std::optional<Row>, Error> get(std::int64_t local);
  [[nodiscard]] std::expected<std::optional<Row>, Error> child(std::int64_t parent, const std::string& name);
  [[nodiscard]] std::expected<std::vector<Row>, Error> listing(std::int64_t parent);
  [[nodiscard]] std::expected<std::vector<Row>, Error> children(std::int64_t parent, bool with_deleted);
  [[nodiscard]] std::expected<std::set<std::int64_t>, Error> waiting_children(std::int64_t parent);
  [[nodiscard]] std::expected<std::vector<Row>, Error> materialized();
  [[nodiscard]] std::expected<std::vector<Row>, Error> waiting();
  [[nodiscard]] std::expected<std::vector<OnlineFile>, Error> online_files_after(std::int64_t parent,
                                                                                 const std::string& name,
                                                                                 std::size_t limit,
                                                                                 std::uint64_t largest);
  // Of these content files' names, those no committed row names (in one read of the rows).
  [[nodiscard]] std::expected<std::vector<std::string>, Error> unnamed(std::vector<std::string> names);
  // Closes every connection once the reads under way are done (before the replica's own connection closes, so
  // that one is the last and ends the log, and before the replica's folder goes).
  void close();

 private:
  struct Connection;
  template <class F>
  auto with(F&& read) -> decltype(read(std::declval<StatementCache&>()));

  const std::filesystem::path database_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // Guarded by mutex_.
  int out_ = 0;                                    // Guarded by mutex_: connections in use.
  bool closed_ = false;                            // Guarded by mutex_.
};

// An error of the replica's own (disk, database) as the host reports it: the general file domain.
Error storage_error(std::string what);

}  // namespace kestrove::platform::provider::replica
