/*
 * Checks that opening a store brings a database of an older schema version to the current one, or
 * refuses it without changing it. Old databases are built through a raw SQLite connection, either
 * from the full version 1 text or by cutting the current schema back one version at a time. The
 * store then opens the same path, and the result is compared with a freshly created database
 * through a textual description of the schema. Other tests cover unknown versions, a step that
 * fails halfway, a held write lock and two processes opening one file at once.
 */
#include "store/schema.h"

#include <array>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/test/temp_dir.h"

#include "fakes/store_helpers.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"

namespace kestrove::sync::store {
namespace {

using test::exec;
using test::raw_connection;
using test::scalar;

// The version 1 schema as it stood: everything of version 10 except what the steps 1->2 … 9->10 add.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE refresh_lease (id INTEGER PRIMARY KEY CHECK (id = 1), holder TEXT, until_ms INTEGER);
CREATE TABLE folders (
  folder_id BLOB PRIMARY KEY, known_seq INTEGER NOT NULL, known_hash BLOB NOT NULL, snapshot BLOB NOT NULL,
  ring_blob BLOB NOT NULL, my_grant BLOB NOT NULL, info_json TEXT NOT NULL, status INTEGER NOT NULL,
  status_detail TEXT, is_root INTEGER NOT NULL, read_only INTEGER NOT NULL DEFAULT 0, last_pull_ms INTEGER,
  next_retry_ms INTEGER, published_seq INTEGER NOT NULL DEFAULT 0, feed_floor INTEGER NOT NULL DEFAULT 0,
  tamper TEXT);
CREATE TABLE link_hashes (folder_id BLOB NOT NULL REFERENCES folders (folder_id), seq INTEGER NOT NULL,
  hash BLOB NOT NULL, PRIMARY KEY (folder_id, seq));
CREATE TABLE nodes (
  folder_id BLOB NOT NULL REFERENCES folders (folder_id), node_id BLOB NOT NULL, version INTEGER NOT NULL,
  parent_id BLOB, name BLOB NOT NULL, name_key TEXT NOT NULL, kind INTEGER NOT NULL, size INTEGER NOT NULL,
  modified_ms INTEGER NOT NULL, content_hash BLOB NOT NULL, flags INTEGER NOT NULL, chunk_size INTEGER NOT NULL,
  chunks BLOB NOT NULL, extra BLOB NOT NULL, mount BLOB, wrapped_node_key BLOB NOT NULL,
  wrap_generation INTEGER NOT NULL, key_generation INTEGER NOT NULL, appended INTEGER NOT NULL,
  timestamp_ms INTEGER NOT NULL, trashed INTEGER NOT NULL, corrupt INTEGER NOT NULL DEFAULT 0, policy INTEGER,
  materialized INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (folder_id, node_id));
CREATE INDEX nodes_by_parent ON nodes (folder_id, parent_id, name_key);
CREATE TABLE versions (
  folder_id BLOB NOT NULL REFERENCES folders (folder_id), node_id BLOB NOT NULL, seq INTEGER NOT NULL,
  meta_blob BLOB NOT NULL, wrapped_node_key BLOB NOT NULL, wrap_generation INTEGER NOT NULL,
  chunk_ids BLOB NOT NULL, appended INTEGER NOT NULL, author BLOB NOT NULL, author_writer BLOB NOT NULL,
  timestamp_ms INTEGER NOT NULL, purged INTEGER NOT NULL DEFAULT 0, corrupt INTEGER NOT NULL DEFAULT 0,
  content_corrupt INTEGER NOT NULL DEFAULT 0, corrupt_unreported INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, node_id, seq));
CREATE TABLE pins (user_id BLOB PRIMARY KEY, account_public_keys BLOB NOT NULL, fingerprint TEXT NOT NULL,
  email TEXT, first_seen_ms INTEGER NOT NULL, confirmed INTEGER NOT NULL);
CREATE TABLE changes_feed (cursor INTEGER PRIMARY KEY AUTOINCREMENT, folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL, kind INTEGER NOT NULL, seq INTEGER NOT NULL);
CREATE INDEX changes_feed_by_folder ON changes_feed (folder_id, cursor);
CREATE TABLE outbox (
  op_id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id BLOB NOT NULL, node_id BLOB NOT NULL,
  effective_node_id BLOB, successor INTEGER NOT NULL DEFAULT 0, kind INTEGER NOT NULL, base_version INTEGER,
  base_content_hash BLOB, parent_id BLOB, name BLOB, spool_name TEXT, content_hash BLOB, size INTEGER,
  modified_ms INTEGER, wrapped_node_key BLOB, wrap_generation INTEGER, state INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL, outcome_json TEXT, error TEXT);
CREATE INDEX outbox_by_folder ON outbox (folder_id, state, op_id);
CREATE TABLE remaps (folder_id BLOB NOT NULL, from_id BLOB NOT NULL, to_id BLOB NOT NULL,
  PRIMARY KEY (folder_id, from_id));
CREATE TABLE upload_chunks (op_id INTEGER NOT NULL REFERENCES outbox (op_id) ON DELETE CASCADE,
  idx INTEGER NOT NULL, chunk_id BLOB NOT NULL, len INTEGER NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (op_id, idx));
CREATE TABLE leases (folder_id BLOB PRIMARY KEY, holder TEXT NOT NULL, until_ms INTEGER NOT NULL);
CREATE TABLE local_index (root TEXT NOT NULL, rel_path TEXT NOT NULL, folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL, synced_hash BLOB NOT NULL, size INTEGER NOT NULL, modified_ms INTEGER NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0, synced_version INTEGER NOT NULL DEFAULT 0, local_hash BLOB NOT NULL,
  PRIMARY KEY (root, rel_path));
CREATE INDEX local_index_by_node ON local_index (folder_id, node_id);
CREATE TABLE tamper_log (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id BLOB NOT NULL, kind TEXT NOT NULL,
  detail TEXT NOT NULL, at_ms INTEGER NOT NULL);
CREATE INDEX tamper_log_by_folder ON tamper_log (folder_id, id);
PRAGMA user_version = 1;
)sql";

// Version 10: the current version without what step 10->11 adds.
constexpr const char* kVersion10FromCurrent = R"sql(
DROP INDEX nodes_trashed;
PRAGMA user_version = 10;
)sql";

// Version 9: version 10 without what step 9->10 adds.
constexpr const char* kVersion9FromCurrent = R"sql(
DROP TRIGGER unpulled_creates_outbox_insert;
DROP TRIGGER unpulled_creates_outbox_update;
DROP TRIGGER unpulled_creates_outbox_delete;
DROP TRIGGER unpulled_creates_node_insert;
DROP TRIGGER unpulled_creates_node_update;
DROP TRIGGER unpulled_creates_node_delete;
DROP TABLE unpulled_creates;
DROP INDEX versions_unreported;
DROP INDEX outbox_by_effective;
DROP INDEX outbox_by_parent;
DROP INDEX outbox_by_state;
DROP INDEX outbox_unplaced;
DROP INDEX outbox_mounts;
DROP INDEX outbox_successors;
PRAGMA user_version = 9;
)sql";

// Version 8: version 9 without what step 8->9 adds.
constexpr const char* kVersion8FromCurrent = R"sql(
DROP INDEX nodes_by_node;
DROP INDEX versions_by_node;
DROP INDEX outbox_by_node;
ALTER TABLE outbox DROP COLUMN source_folder;
ALTER TABLE outbox DROP COLUMN source_node;
ALTER TABLE outbox DROP COLUMN source_version;
PRAGMA user_version = 8;
)sql";

// These inserts name columns that version 1 already has, so the same text runs on each old fixture
// and later columns take their defaults. The operations get op_id 1, 2 and 3 in order. Operation 2
// is a settled create whose node 0x02 exists; operation 3 refers to node 0x04, which has no row in
// nodes, so it alone belongs in unpulled_creates.
constexpr const char* kSampleRows = R"sql(
INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json, status, is_root)
  VALUES (x'01010101010101010101010101010101', 3, zeroblob(32), x'', x'', x'', '{}', 0, 1);
INSERT INTO nodes (folder_id, node_id, version, name, name_key, kind, size, modified_ms, content_hash, flags,
  chunk_size, chunks, extra, wrapped_node_key, wrap_generation, key_generation, appended, timestamp_ms, trashed)
  VALUES (x'01010101010101010101010101010101', x'02020202020202020202020202020202', 7, x'61', 'a', 1, 0, 0,
          zeroblob(32), 0, 0, x'', x'', x'', 0, 0, 0, 0, 0),
         (x'01010101010101010101010101010101', x'03030303030303030303030303030303', 2, x'62', 'b', 1, 0, 0,
          zeroblob(32), 0, 0, x'', x'', x'', 0, 0, 0, 0, 0);
INSERT INTO outbox (folder_id, node_id, kind, state, created_ms)
  VALUES (x'01010101010101010101010101010101', x'02020202020202020202020202020202', 1, 1, 5);
-- Two settled creates: one pulled since, one whose node the pull has not written yet.
INSERT INTO outbox (folder_id, node_id, kind, state, created_ms)
  VALUES (x'01010101010101010101010101010101', x'02020202020202020202020202020202', 1, 4, 6),
         (x'01010101010101010101010101010101', x'04040404040404040404040404040404', 1, 4, 6);
)sql";

// Everything SQLite says about the schema, table by table: columns with type, NOT NULL, default and key
// position; foreign keys; indexes with uniqueness, origin, partial flag, columns and text.
std::string describe_schema(Connection& connection) {
  std::string out;
  // Runs one query and writes each row as a line, with a bar after every column. A query that
  // cannot be prepared is recorded as a test failure, and the description goes on without it.
  auto append_rows = [&](const std::string& sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
      ADD_FAILURE() << sql;
      return;
    }
    while (auto row = statement->step()) {
      // step() yields an error or a flag: the loop condition ends on an error, this line when
      // there are no more rows.
      if (!*row) break;
      for (int i = 0; i < statement->column_count(); ++i) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), i));
        // SQLite returns a null pointer for NULL, which must not reach std::string. Writing the
        // word keeps a column without a default apart from one whose text is empty.
        out += text == nullptr ? "NULL" : text;
        out += '|';
      }
      out += '\n';
    }
  };
  std::vector<std::string> tables;
  {
    // The names are collected first, so this statement is finished before other queries run for
    // each table. sqlite_sequence is left out because SQLite itself makes it for AUTOINCREMENT.
    // The ordering makes the result independent of the order in which tables were created.
    auto statement = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
    while (auto row = statement->step()) {
      if (!*row) break;
      tables.push_back(*statement->column_text(0));
    }
  }
  for (const auto& table : tables) {
    out += "table " + table + "\n";
    // The output includes each column's position, so order counts. ALTER TABLE ADD COLUMN appends
    // at the end; a column added by a step must therefore also stand last in the current schema,
    // in the order of the steps.
    append_rows("PRAGMA table_xinfo('" + table + "')");
    append_rows("PRAGMA foreign_key_list('" + table + "')");
    // The list's own sequence number depends on the order of creation and is not selected; sorting
    // by name removes the rest of that difference. Automatic indexes behind primary keys are
    // listed here too, though they have no SQL text.
    append_rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table + "') ORDER BY name");
  }
  // Index and trigger text is compared as stored, so a step must create them with the same wording
  // and spacing as the current schema. The text of tables is left out, since ALTER TABLE edits it
  // in place and it need not match a fresh CREATE TABLE.
  append_rows(
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
      "ORDER BY name");
  return out;
}

// The directory is declared first and so destroyed last, after the lock and the store have let go
// of the file.
std::string fresh_schema_description() {
  kestrove::test::TempDir dir;
  auto store = test::open_store(dir / "fresh.sqlite");
  auto guard = store::StoreTestAccess::lock(*store);
  return describe_schema(guard.connection());
}

TEST(Migrate, NewDatabaseGetsTheWholeSchema) {
  kestrove::test::TempDir dir;
  auto store = test::open_store(dir / "toestand.sqlite");
  ASSERT_NE(store, nullptr);
  auto guard = store::StoreTestAccess::lock(*store);
  auto& connection = guard.connection();
  EXPECT_EQ(scalar(connection, "PRAGMA user_version"), 11);
  // The exact counts make an added table, index or trigger fail here until the number is raised
  // with it.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"),
            21);
  // Indexes that SQLite makes for PRIMARY KEY constraints have no SQL text, so only those created
  // by name are counted.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 22);
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 6);
  EXPECT_EQ(scalar(connection,
                   "SELECT count(*) FROM sqlite_master WHERE name = 'nodes_by_mount' AND "
                   "sql LIKE '%WHERE mount IS NOT NULL'"),
            1);
  // Foreign keys and synchronous are settings of a connection, not of the file, so they are read
  // through the store's own connection.
  EXPECT_EQ(scalar(connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(connection, "PRAGMA synchronous"), 1);  // NORMAL
  for (const char* table : {"meta", "folders", "nodes", "outbox", "tamper_log", "local_index", "unpulled_creates"}) {
    EXPECT_EQ(scalar(connection, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

// Each case starts from another version but must end with the same description, character for
// character. The data checks afterwards show that the steps also carried the rows over.
TEST(Migrate, OldFixturesReachExactlyTheCurrentSchema) {
  const std::string expected = fresh_schema_description();
  struct Case {
    std::string name;
    std::function<void(Connection&)> build;
    int nodes_with_meta_version;  // 1->2 copies version into meta_version; from 8 on the fixture's 0 stays
  };
  const Case cases[] = {
      {"version 1",
       [](Connection& c) {
         exec(c, kVersion1Schema);
         exec(c, kSampleRows);
       },
       2},
      {"version 8",
       [](Connection& c) {
         // The cuts must run from the newest to the oldest, because each assumes the version just
         // above it. Each one also sets user_version, so it goes from 10 to 9 to 8 and the last
         // value stands.
         exec(c, kSchemaSql);
         exec(c, kVersion10FromCurrent);
         exec(c, kVersion9FromCurrent);
         exec(c, kVersion8FromCurrent);
         exec(c, kSampleRows);
       },
       0},
      {"version 9",
       [](Connection& c) {
         // The rows go in after the cut that drops the triggers, so nothing fills unpulled_creates
         // on insert. Step 9->10 has to find the waiting create among the existing rows.
         exec(c, kSchemaSql);
         exec(c, kVersion10FromCurrent);
         exec(c, kVersion9FromCurrent);
         exec(c, kSampleRows);
       },
       0},
      {"version 10",
       [](Connection& c) {
         // Version 10 still has the triggers, so here the inserts themselves fill unpulled_creates
         // and the step must leave that table as it is.
         exec(c, kSchemaSql);
         exec(c, kVersion10FromCurrent);
         exec(c, kSampleRows);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::test::TempDir dir;
    const auto path = dir / "toestand.sqlite";
    {
      // The inner block closes the raw connection before the store opens the file.
      auto raw = raw_connection(path);
      c.build(*raw);
    }
    auto store = test::open_store(path);
    ASSERT_NE(store, nullptr);
    auto guard = store::StoreTestAccess::lock(*store);
    auto& connection = guard.connection();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), 11);
    // This comes before the update below, but that would not matter: the description holds schema,
    // not rows.
    EXPECT_EQ(describe_schema(connection), expected);
    // The trash reads as before: a row trashed after the step is found, through the new index.
    exec(connection, "UPDATE nodes SET trashed = 1 WHERE node_id = x'03030303030303030303030303030303'");
    // Sixteen bytes of 1 make the folder id used in the sample rows.
    std::array<std::uint8_t, 16> unit_bytes{};
    unit_bytes.fill(1);
    auto trashed = store::tables::trashed_nodes_in_folder(connection, core::Id16::from(unit_bytes));
    ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
    ASSERT_EQ(trashed->size(), 1u);
    // Version 2 belongs to node 0x03, the one just trashed; the other node has version 7.
    EXPECT_EQ((*trashed)[0].version, 2u);
    // The settled create whose node was never pulled, and only that one, waits in unpulled_creates.
    EXPECT_EQ(scalar(connection,
                     "SELECT count(*) FROM unpulled_creates u JOIN outbox o ON o.op_id = u.op_id "
                     "WHERE o.node_id = x'04040404040404040404040404040404' AND u.node_id = o.node_id"),
              1);
    // Together with the join above this rules out operation 2, whose node exists, and operation 1,
    // which is not settled.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM unpulled_creates"), 1);
    // Existing rows keep their values and get the defaults of the new columns.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM nodes WHERE meta_version = version"), c.nodes_with_meta_version);
    // The single sample folder predates all three columns in the version 1 case, so its zeros come
    // from the defaults given by the steps.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM folders WHERE pull_count = 0 AND unlisted = 0 AND released = 0"),
              1);
    // Only operation 1 has created_ms 5; the two settled creates have 6. A count of 1 thus shows
    // both the old value and the empty new columns.
    EXPECT_EQ(scalar(connection,
                     "SELECT count(*) FROM outbox WHERE source_folder IS NULL AND source_node IS NULL "
                     "AND source_version IS NULL AND created_ms = 5"),
              1);
    // None of these tables exists in version 1, and no step may invent rows for them.
    for (const char* table : {"moves", "op_deps", "moved", "splits", "trash_removals", "delete_groups"}) {
      EXPECT_EQ(scalar(connection, std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
  }
}

// 12 is one above the current version. Each refusal has its own message, but both are storage
// errors.
TEST(Migrate, RefusesNewerAndNegativeVersionsUntouched) {
  const struct {
    int version;
    std::string text;
  } cases[] = {
      {12, "De lokale toestand komt van een nieuwere versie van Kestrove; werk Kestrove bij."},
      {-3, "De lokale toestand is niet te lezen of te schrijven (onbekende schemaversie)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    kestrove::test::TempDir dir;
    const auto path = dir / "toestand.sqlite";
    auto raw = raw_connection(path);
    // One table of its own gives the file known contents: a single entry in sqlite_master
    // afterwards means that nothing was created before the refusal.
    exec(*raw, "CREATE TABLE t (x INTEGER); PRAGMA user_version = " + std::to_string(c.version));
    auto store = Store::open_with_clock(path, std::make_shared<test::FakeClock>());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), SyncError::Kind::Storage);
    EXPECT_EQ(store.error().message(), c.text);
    EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), c.version);
    EXPECT_EQ(scalar(*raw, "SELECT count(*) FROM sqlite_master"), 1);
  }
}

TEST(Migrate, AFailingStepLeavesTheOldVersionAndNoEarlierStep) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  auto raw = raw_connection(path);
  exec(*raw, kVersion1Schema);
  // Step 5->6 will find its column already there, after steps 1->2 to 4->5 have run in the same transaction.
  exec(*raw, "ALTER TABLE folders ADD COLUMN released INTEGER NOT NULL DEFAULT 0;");
  auto store = Store::open_with_clock(path, std::make_shared<test::FakeClock>());
  ASSERT_FALSE(store.has_value());
  // Code 1 is SQLite's general error, which it gives for a duplicate column name.
  EXPECT_EQ(store.error().message(), "De lokale toestand is niet te lezen of te schrijven (sqlite Unknown, code 1).");
  // user_version is stored in the database file and rolls back with the transaction, as do CREATE
  // TABLE and ALTER TABLE. The three checks cover the version, new tables and a new column.
  EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), 1);
  EXPECT_EQ(scalar(*raw, "SELECT count(*) FROM sqlite_master WHERE name IN ('moves', 'splits')"), 0);
  EXPECT_EQ(scalar(*raw, "SELECT count(*) FROM pragma_table_info('folders') WHERE name = 'pull_count'"), 0);
}

TEST(Migrate, ACurrentDatabaseOpensWithoutTakingTheWriteLock) {
  kestrove::test::TempDir dir;
  const auto path = dir / "toestand.sqlite";
  // This first store is a temporary and is closed again at the end of the statement, leaving a
  // finished database behind.
  ASSERT_NE(test::open_store(path), nullptr);
  auto writer = raw_connection(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the rollback at the end.
  // Reading stays possible, so an open that merely looks at the version can go ahead.
  exec(*writer, "BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('k', 'v');");
  // With BEGIN, this open would wait out the 5 s busy timeout and fail.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(test::open_store(path), nullptr);
  // The limit stays a second below the busy timeout, so an open that waited for the lock would be
  // noticed even if it succeeded in the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  exec(*writer, "ROLLBACK");
}

// Two processes opening one database at the same moment both succeed: the decision is taken again under
// BEGIN IMMEDIATE, so the later one finds the work done.
TEST(Migrate, TwoProcessesMigratingAtOnceBothSucceed) {
  // A new file makes both processes create the schema; the version 1 file makes both want to run
  // the steps, which cannot run twice because their columns would already exist.
  for (const bool from_version_1 : {false, true}) {
    SCOPED_TRACE(from_version_1 ? "from version 1" : "new file");
    kestrove::test::TempDir dir;
    const auto path = dir / "toestand.sqlite";
    if (from_version_1) {
      // This connection is closed before the fork. An SQLite connection must not be carried into a
      // child process.
      auto raw = raw_connection(path);
      exec(*raw, kVersion1Schema);
      exec(*raw, kSampleRows);
    }
    // The pipe is a starting signal: the child waits in read until the parent writes one byte, so
    // both reach their open at about the same time.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no test teardown and destroys none of the objects
    // it shares with the parent. Its exit code is its whole report: 0 if the signal came and the
    // store opened, otherwise 1.
    if (child == 0) {
      char byte = 0;
      ::close(go[1]);
      // Having closed its own copy of the write end, the child gets 0 from read, not an endless
      // wait, if the parent ends without writing.
      const bool started = ::read(go[0], &byte, 1) == 1;
      auto store = Store::open_with_clock(path, std::make_shared<test::FakeClock>());
      ::_exit(started && store.has_value() ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // The result is kept and checked only after waitpid, so the child is collected even when this
    // open fails.
    auto store = Store::open_with_clock(path, std::make_shared<test::FakeClock>());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto raw = raw_connection(path);
    EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), 11);
    if (from_version_1) {
      // Both sample nodes, with versions 7 and 2, must have had their version copied by step 1->2.
      EXPECT_EQ(scalar(*raw, "SELECT count(*) FROM nodes WHERE meta_version = version"), 2);
    }
  }
}

}  // namespace
}  // namespace kestrove::sync::store
