/*
 * Runs the SQLite-backed store against real files in temporary directories, and its lower layers
 * against in-memory connections. Most cases write through with_tx, whose closure decides by its
 * result whether the work is kept, and then look at the outcome through with_read, a guard on the
 * store's own connection, or a second raw connection that plays another process. Rows in the meta
 * table serve as markers: a key that is there proves a commit, a key that is missing proves a
 * rollback. Guards from StoreTestAccess are released before the next call on the same store. The
 * expected messages are compared in full, so a change of wording in the store shows up here.
 */
#include "store/store.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/test/temp_dir.h"

#include "fakes/store_helpers.h"
#include "store/schema.h"
#include "store/model/codecs.h"
#include "store/tables/pins.h"
#include "store/test_access.h"

namespace kestrove::sync::store {
namespace {

using test::exec;
using test::open_store;
using test::raw_connection;
using test::scalar;

// Uses lstat, so a symbolic link reports itself and not its target. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so comparing with 0700 also proves that none of
// those is set. If lstat fails, the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The guard is gone when this returns, so a caller can start its next transaction right away. It
// counts the whole table and therefore relies on a fresh store having no meta rows of its own.
std::int64_t meta_count(Store& store) {
  auto guard = store::StoreTestAccess::lock(store);
  return scalar(guard.connection(), "SELECT count(*) FROM meta");
}

// The value is fixed at "v", so tests tell writes apart by key alone and can compare any key they
// read back with "v".
Result<void> write_meta(WriteTx& tx, const char* key) { return tables::set_meta(tx, key, "v"); }

TEST(StoreOpen, CreatesTheDatabaseAndAPrivateSpool) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->spool_dir(), dir / "toestand.sqlite.spool");
  EXPECT_TRUE(std::filesystem::is_directory(store->spool_dir()));
  EXPECT_EQ(mode_of(store->spool_dir()), 0700u);
  auto guard = store::StoreTestAccess::lock(*store);
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
}

TEST(StoreOpen, TightensAnExistingSpoolAndRefusesAnythingElse) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  const auto spool = Store::spool_dir_for(path);
  // The folder exists before the store does and, under a usual umask, is readable by others;
  // opening must narrow it to 0700 and not just accept it.
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  ASSERT_NE(open_store(path), nullptr);
  EXPECT_EQ(mode_of(spool), 0700u);

  // Things that may stand where the spool belongs and must be refused. The link points to a
  // directory that really exists, so a check that followed links would accept it; the case passes
  // only if the link itself is examined.
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  } refused[] = {
      {"a regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }},
      {"a link to a directory",
       [&](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(dir.path(), p); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each case needs a directory of its own, because the database file is created even though the
    // open fails.
    kestrove::test::TempDir other;
    const auto other_path = other / "toestand.sqlite";
    c.make(Store::spool_dir_for(other_path));
    // Opened directly and not through open_store, because the test needs the error and not just a
    // null pointer.
    auto store = Store::open_with_clock(other_path, std::make_shared<test::FakeClock>());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), "De lokale toestand is niet te lezen of te schrijven (de spool is geen map).");
    auto raw = raw_connection(other_path);
    EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), kSchemaVersion);  // migrated before the spool was looked at
  }
}

// Processes opening one fresh database at once all create its spool; the ones that lose the race to make the
// folder must find it and carry on.
TEST(StoreOpen, ProcessesPreparingOneSpoolAtOnceAllSucceed) {
  // Whether processes collide depends on timing, so one round proves little; 40 rounds of 6
  // processes give 240 preparations.
  constexpr int kRounds = 40;
  constexpr int kProcesses = 6;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    kestrove::test::TempDir dir;
    const auto spool = dir / "toestand.sqlite.spool";
    // The pipe is a starting gate to which nothing is ever written. A read on it returns at end of
    // file, which comes only when all write ends are closed, including the copies the children
    // inherit. That is why each child closes start[1] before it reads; otherwise the children
    // would keep one another waiting.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child reports through its exit status alone: 0 for success, 1 for an error. _exit
      // skips the exit handlers and buffered output copied from the parent, which would otherwise
      // run or be printed a second time.
      if (pid == 0) {
        ::close(start[1]);
        char byte = 0;
        (void)!::read(start[0], &byte, 1);  // returns once the parent closes its end: all start together
        ::_exit(prepare_spool(spool).has_value() ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // All children are reaped before the mode is checked, so the check sees the spool after the
    // last of them has finished with it.
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The exit status has meaning only after a normal exit, so WIFEXITED comes first; a child
      // killed by a signal counts as failed too.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(mode_of(spool), 0700u);
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds * kProcesses << " preparations";
}

TEST(StoreOpen, RefusesAPathWithANulByte) {
  kestrove::test::TempDir dir;
  // The path is put together in pieces because a literal with a NUL inside would end there. SQLite
  // takes file names as C strings, so without the refusal this path would name the file "toe"
  // instead.
  std::string bad = (dir / "toe").native();
  bad.push_back('\0');
  bad += "stand";
  auto store = Store::open(std::filesystem::path(bad));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "De lokale toestand is niet te lezen of te schrijven (nulteken in tekst).");
}

TEST(Configure, RefusesADatabaseWithoutWriteAheadLogAndRunsNoOtherPragma) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection.has_value());
  auto done = configure(**connection, RequireWal::Yes);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "De lokale toestand is niet te lezen of te schrijven (WAL niet beschikbaar).");
  EXPECT_EQ(scalar(**connection, "PRAGMA foreign_keys"), 0);
  EXPECT_TRUE(configure(**connection, RequireWal::No).has_value());
  EXPECT_EQ(scalar(**connection, "PRAGMA foreign_keys"), 1);
}

TEST(Transactions, AClosureErrorRollsBackAndIsPassedOnUnchanged) {
  kestrove::test::TempDir dir;
  auto store = open_store(dir / "toestand.sqlite");
  // The closure writes a row before it fails, so there is something to undo; a count of 0
  // afterwards proves the rollback.
  auto result = store->with_tx([](WriteTx& tx) -> Result<int> {
    if (auto done = write_meta(tx, "a"); !done) return std::unexpected(done.error());
    return std::unexpected(SyncError::not_found());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SyncError::not_found());
  EXPECT_EQ(meta_count(*store), 0);

  // The counterpart: a closure that returns a value is committed, and the value comes out of
  // with_tx. The count of 1 is key "b" alone, since "a" was rolled back.
  auto ok = store->with_tx([](WriteTx& tx) -> Result<int> {
    if (auto done = write_meta(tx, "b"); !done) return std::unexpected(done.error());
    return 7;
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(meta_count(*store), 1);
}

TEST(Transactions, AnExceptionRollsBackAndFreesTheConnectionForAnotherThread) {
  kestrove::test::TempDir dir;
  auto store = open_store(dir / "toestand.sqlite");
  EXPECT_THROW(store->with_tx([](WriteTx& tx) -> Result<void> {
    if (auto done = write_meta(tx, "a"); !done) return std::unexpected(done.error());
    throw std::runtime_error("fault in the closure");
  }),
               std::runtime_error);
  // Starts out as an error, so the check below cannot pass unless the thread really stored a
  // successful result.
  Result<void> next = std::unexpected(SyncError::cancelled());
  // A second thread is needed because a lock still held by the throwing thread could go unnoticed
  // there if it were recursive. If the exception had left the connection locked, this call would
  // not get through.
  std::thread other([&] { next = store->with_tx([](WriteTx& tx) { return write_meta(tx, "b"); }); });
  other.join();
  EXPECT_TRUE(next.has_value());
  auto guard = store::StoreTestAccess::lock(*store);
  EXPECT_FALSE(guard.connection().in_transaction());
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM meta WHERE key = 'a'"), 0);
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM meta WHERE key = 'b'"), 1);
}

TEST(Transactions, AFailedCommitRollsBackAndTheNextTransactionStartsClean) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  auto store = open_store(path);
  {
    // Rollback journal for this connection only, so that a reader's shared lock makes COMMIT busy; the
    // short timeout keeps the test quick.
    auto guard = store::StoreTestAccess::lock(*store);
    exec(guard.connection(), "PRAGMA journal_mode = DELETE");
    sqlite3_busy_timeout(guard.connection().raw(), 20);
  }
  auto reader = raw_connection(path);
  // BEGIN alone takes no lock in SQLite. The SELECT takes the shared lock, and the open
  // transaction keeps it until the COMMIT further down.
  exec(*reader, "BEGIN; SELECT count(*) FROM meta;");
  ASSERT_TRUE(reader->in_transaction());

  auto busy = store->with_tx([](WriteTx& tx) { return write_meta(tx, "a"); });
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(),
            "De lokale toestand is niet te lezen of te schrijven (sqlite DatabaseBusy, code 5).");
  // Gives up the shared lock; as long as it is held, the commits that follow would be busy as well
  // and never reach the foreign key check.
  exec(*reader, "COMMIT");

  // A commit refused by a deferred foreign key leaves SQLite inside the transaction; it must be rolled back.
  auto refused = store->with_tx([](WriteTx& tx) -> Result<void> {
    exec(tx.connection(), "PRAGMA defer_foreign_keys = ON");
    exec(tx.connection(), "INSERT INTO link_hashes (folder_id, seq, hash) VALUES (x'00', 1, x'00')");
    return write_meta(tx, "b");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "De lokale toestand is niet te lezen of te schrijven (sqlite ConstraintViolation, code 787).");

  EXPECT_TRUE(store->with_tx([](WriteTx& tx) { return write_meta(tx, "c"); }).has_value());
  auto guard = store::StoreTestAccess::lock(*store);
  EXPECT_FALSE(guard.connection().in_transaction());
  // One row in total and that row being "c" means that both "a" and "b" were undone.
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM meta"), 1);
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM meta WHERE key = 'c'"), 1);
  EXPECT_EQ(scalar(guard.connection(), "SELECT count(*) FROM link_hashes"), 0);
}

// Refuses the named transaction statements when they are prepared, as a failing disk would make them fail.
struct Refusals {
  bool commit = false;
  bool rollback = false;

  // SQLite calls this authorizer while it prepares a statement; for a transaction action, what
  // holds the verb. Denying makes the prepare fail with code 23. BEGIN passes in every case, so a
  // transaction can always start. The flags are read through the pointer on each call, so a test
  // can change them after installing the callback.
  static int decide(void* self, int action, const char* what, const char*, const char*, const char*) {
    const auto& refusals = *static_cast<const Refusals*>(self);
    // The null check must come before the string_view is built, since building one from a null
    // pointer is undefined.
    if (action != SQLITE_TRANSACTION || what == nullptr) return SQLITE_OK;
    const std::string_view verb(what);
    if ((verb == "COMMIT" && refusals.commit) || (verb == "ROLLBACK" && refusals.rollback)) return SQLITE_DENY;
    return SQLITE_OK;
  }
};

const std::string kBroken =
    std::string("De lokale toestand is niet te lezen of te schrijven (") + Store::kBrokenDetail + ").";

// What decides is the rollback, not the first failure. With the commit refused and the rollback
// working, the caller gets the commit's error and the store stays usable. With the rollback
// refused, the store is broken, but the caller still gets the error that came first: the closure's
// own, or the commit's.
TEST(Transactions, AFailedRollbackBreaksTheStoreUntilItIsOpenedAgain) {
  struct Case {
    std::string_view name;
    bool closure_fails;
    Refusals refusals;
    std::string first_error;  // what the call that fails to end its transaction returns
    bool broken;
  };
  const std::string refused =
      "De lokale toestand is niet te lezen of te schrijven (sqlite AuthorizationForStatementDenied, code 23).";
  const Case cases[] = {
      {"commit refused, rollback works", false, {true, false}, refused, false},
      {"closure error, rollback refused", true, {false, true}, SyncError::not_found().message(), true},
      {"commit and rollback refused", false, {true, true}, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::test::TempDir dir;
    const auto path = dir / "toestand.sqlite";
    auto store = open_store(path);
    // A changeable copy, because SQLite keeps a pointer to it and the flags are cleared below. It
    // has to stay alive as long as the store's connection, which ends at store.reset().
    Refusals refusals = c.refusals;
    {
      auto guard = store::StoreTestAccess::lock(*store);
      sqlite3_set_authorizer(guard.connection().raw(), &Refusals::decide, &refusals);
    }
    auto first = store->with_tx([&](WriteTx& tx) -> Result<void> {
      if (auto done = write_meta(tx, "a"); !done) return done;
      if (c.closure_fails) return std::unexpected(SyncError::not_found());
      return {};
    });
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.first_error);

    // Whatever made the rollback fail has passed; a broken store stays broken all the same.
    refusals = Refusals{};
    auto write = store->with_tx([](WriteTx& tx) { return write_meta(tx, "b"); });
    auto read = store->with_read([](Connection& connection) { return tables::get_meta(connection, "a"); });
    if (c.broken) {
      ASSERT_FALSE(write.has_value());
      EXPECT_EQ(write.error().message(), kBroken);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), kBroken);
    } else {
      EXPECT_TRUE(write.has_value());
      ASSERT_TRUE(read.has_value());
      // The read succeeds and finds no "a": the refused commit was rolled back.
      EXPECT_EQ(*read, std::nullopt);
    }

    // The refused call ended the open transaction after all: the other process can write, and nothing of the
    // failed transaction is there.
    auto other = raw_connection(path);
    // IMMEDIATE asks for the write lock at once, so this would fail if the store's connection
    // still held it.
    exec(*other, "BEGIN IMMEDIATE; COMMIT;");
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM meta WHERE key = 'a'"), 0);
    // The broken state belongs to the store object and not to the file, so a new store on the same
    // path can write again.
    store.reset();
    auto reopened = open_store(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->with_tx([](WriteTx& tx) { return write_meta(tx, "c"); }).has_value());
  }
}

TEST(Transactions, ReadsSeeACommittedSnapshot) {
  kestrove::test::TempDir dir;
  auto store = open_store(dir / "toestand.sqlite");
  ASSERT_TRUE(store->with_tx([](WriteTx& tx) { return write_meta(tx, "k"); }).has_value());
  auto value = store->with_read([](Connection& connection) { return tables::get_meta(connection, "k"); });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "v");
}

// Reads of several threads run at once, beside a write transaction that is still open, and each sees the last
// commit before it began (not the open write); the read after that write's commit sees it. Every wait is bounded,
// so reads that queue behind the write fail the test instead of hanging it.
TEST(Transactions, ReadsRunAtOnceAndBesideAnOpenWriteEachSeeingTheLastCommit) {
  using namespace std::chrono_literals;
  kestrove::test::TempDir dir;
  auto store = open_store(dir / "toestand.sqlite");
  ASSERT_TRUE(store->with_tx([](WriteTx& tx) { return write_meta(tx, "k"); }).has_value());

  // The mutex guards writing, released and inside. The one condition variable serves three
  // different waits, so each change wakes all waiters and each checks its own predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false, released = false;
  std::size_t inside = 0;
  std::thread writer([&] {
    auto done = store->with_tx([&](WriteTx& tx) -> Result<void> {
      if (auto w = write_meta(tx, "w"); !w) return w;
      std::unique_lock lock(mutex);
      writing = true;
      changed.notify_all();
      // The wait happens inside the closure, which keeps the transaction open with "w" written but
      // not committed. Waiting gives up the mutex, so the main thread and the readers can go on.
      changed.wait_for(lock, 5s, [&] { return released; });
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  {
    std::unique_lock lock(mutex);
    // Readers may start only after "w" has been written; if they ran earlier, not seeing it would
    // prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return writing; }));
  }
  // As many readers as the store allows at once. If fewer could run together, inside would never
  // reach this number during the wait and together would stay false.
  constexpr std::size_t kAtOnce = Store::kReaders;
  struct Seen {
    bool together = false;
    std::optional<std::string> k, w;
  };
  // Sized before the threads start and not resized after, so each reader can fill its own slot
  // without disturbing the others; the slots are checked after the joins.
  std::vector<Seen> seen(kAtOnce);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    readers.emplace_back([&, i] {
      auto read = store->with_read([&](Connection& connection) -> Result<void> {
        auto k = tables::get_meta(connection, "k");
        auto w = tables::get_meta(connection, "w");
        if (!k || !w) return std::unexpected(SyncError::not_found());
        seen[i].k = *k;
        seen[i].w = *w;
        std::unique_lock lock(mutex);
        // The count only goes up. A reader that leaves early therefore cannot make the condition
        // false for one that has not yet woken.
        ++inside;
        changed.notify_all();
        seen[i].together = changed.wait_for(lock, 5s, [&] { return inside == kAtOnce; });
        return {};
      });
      EXPECT_TRUE(read.has_value());
    });
  }
  // The readers are joined before the writer is released, so the whole of their work falls within
  // the open write transaction.
  for (auto& reader : readers) reader.join();
  {
    std::scoped_lock lock(mutex);
    released = true;
    changed.notify_all();
  }
  writer.join();
  for (const auto& s : seen) {
    EXPECT_TRUE(s.together);
    EXPECT_EQ(s.k, "v");
    EXPECT_EQ(s.w, std::nullopt);
  }
  auto after = store->with_read([](Connection& connection) { return tables::get_meta(connection, "w"); });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "v");
}

TEST(RemoveFiles, DeletesWhatIsThereAndToleratesWhatIsNot) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  EXPECT_TRUE(Store::remove_files(path).has_value());  // nothing there at all

  {
    // The inner scope closes the store before its files are removed. The file left in the spool
    // makes sure that a folder with contents can be deleted too.
    auto store = open_store(path);
    std::ofstream(store->spool_dir() / "prep-1") << "inhoud";
  }
  // Sets up a mixture whatever SQLite left behind on closing: the -shm file is there and the -wal
  // file is not, so one call meets both.
  std::ofstream(dir / "toestand.sqlite-shm") << "x";
  std::filesystem::remove(dir / "toestand.sqlite-wal");
  ASSERT_TRUE(Store::remove_files(path).has_value());
  for (const char* name : {"toestand.sqlite", "toestand.sqlite-wal", "toestand.sqlite-shm", "toestand.sqlite.spool"}) {
    // symlink_status does not follow links, so a dangling link left behind would still count as
    // present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
  }

  // The database itself is gone by now, so this also covers a removal in which the spool path is
  // the one thing left.
  std::ofstream(Store::spool_dir_for(path)) << "a file where the spool should be";
  EXPECT_TRUE(Store::remove_files(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(Store::spool_dir_for(path)));
}

TEST(StorePins, ConvertsAllPinsInOneRead) {
  kestrove::test::TempDir dir;
  auto store = open_store(dir / "toestand.sqlite");
  PinRow first{core::Id16{{2}}, {1, 2}, "FP-2", std::nullopt, 10, false};
  PinRow second{core::Id16{{1}}, {3}, "FP-1", "a@b.nl", 20, true};
  ASSERT_TRUE(store
                  ->with_tx([&](WriteTx& tx) -> Result<void> {
                    if (auto done = tables::put_pin(tx, first); !done) return done;
                    return tables::put_pin(tx, second);
                  })
                  .has_value());
  // The closure receives the rows and its return value becomes the value of the result. Keying the
  // map by user id makes the comparison independent of row order.
  auto map = store->pins([](std::vector<PinRow> rows) {
    std::map<core::Id16, std::string> out;
    for (auto& row : rows) out.emplace(row.user_id, row.fingerprint);
    return out;
  });
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<core::Id16, std::string>{{second.user_id, "FP-1"}, {first.user_id, "FP-2"}}));
}

}  // namespace
}  // namespace kestrove::sync::store

namespace kestrove::sync::store {
namespace {

// What column_text would refuse to read back is never bound as text; a message is stored mended instead.
TEST(Binding, ATextColumnNeverReceivesInvalidUtf8) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection.has_value());
  auto& c = **connection;
  test::exec(c, "CREATE TABLE t (v TEXT)");
  // On failure this returns "?", which none of the expected texts equals, so the comparison fails
  // without reading a missing value.
  const auto stored = [&] {
    auto statement = c.prepare("SELECT v FROM t");
    EXPECT_TRUE(statement.has_value());
    auto text = query_row(*statement, [](const Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string("?");
  };
  // The number of replacement characters follows the bytes that cannot belong to a sequence. In
  // the surrogate, ED must not be followed by A0, so ED is replaced alone and A0 and 80 are then
  // strays: three in all. NUL is valid UTF-8 but is replaced as well.
  const struct {
    std::string_view name;
    std::string text;
    std::string message;  // how bind_message stores it
  } cases[] = {
      {"a stray byte", "a\xff b", "a\uFFFD b"},
      {"an overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"a surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"cut off", "caf\xc3", "caf\uFFFD"},
      {"a NUL", std::string("a\0b", 3), "a\uFFFDb"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::exec(c, "DELETE FROM t");
    auto insert = c.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert.has_value());
    // The refused bind must leave the statement usable, because the same parameter of the same
    // statement is bound again below.
    auto bound = insert->bind_text(1, k.text);
    ASSERT_FALSE(bound.has_value());
    // NUL has an error kind of its own, since text holding it can be valid UTF-8 all the same.
    EXPECT_EQ(bound.error().kind,
              k.text.find('\0') == std::string::npos ? DbError::Kind::InvalidUtf8 : DbError::Kind::NulInText);
    ASSERT_TRUE(insert->bind_message(1, k.text).has_value());
    ASSERT_TRUE(insert->execute().has_value());
    EXPECT_EQ(stored(), k.message);
  }
  // Valid text goes in unchanged either way.
  test::exec(c, "DELETE FROM t");
  auto insert = c.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  // Holds sequences of two, four and three bytes. The last is a genuine U+FFFD, which must not be
  // mistaken for damage.
  ASSERT_TRUE(insert->bind_message(1, "\u00e9\U0001F600 \uFFFD").has_value());
  ASSERT_TRUE(insert->execute().has_value());
  EXPECT_EQ(stored(), "\u00e9\U0001F600 \uFFFD");
}

TEST(StatementCache, ReusesStatementsAndRefusesAnythingButOneStatement) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection.has_value());
  auto& c = **connection;
  // The statement goes back to the cache when the lambda returns, so the pointer serves for
  // comparing identity and not for running anything.
  auto handle_of = [&](const std::string& sql) {
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    return statement ? statement->raw() : nullptr;
  };
  sqlite3_stmt* first = handle_of("SELECT 0");
  EXPECT_EQ(handle_of("SELECT 0"), first);  // given back reset, taken again
  {
    // A statement still in use is not handed out twice.
    auto held = c.prepare("SELECT 0");
    ASSERT_TRUE(held.has_value());
    // The cached handle is out with held, so the same SQL has to be compiled into a second one.
    EXPECT_NE(handle_of("SELECT 0"), held->raw());
  }
  // SQLite's prepare compiles the first statement and leaves the rest as a tail, so the second
  // SELECT would be dropped silently if the wrapper did not refuse it. The misspelled query below
  // fails in SQLite itself and gets another kind.
  auto bad = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DbError::Kind::InvalidStatement);
  auto syntax = c.prepare("SELEKT 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, DbError::Kind::SqlInput);
}

}  // namespace
}  // namespace kestrove::sync::store
