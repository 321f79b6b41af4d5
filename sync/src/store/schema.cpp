/*
 * Brings a local SQLite database to the current schema or refuses it. The number in SQLite's
 * user_version decides the path: a new database gets the full schema text, an older one gets the
 * steps it has not had yet, and both paths must end in the same tables, columns, indexes and
 * triggers. migrate looks at the number, opens the write transaction and hands over to
 * migrate_locked, which looks again, changes the schema, stores the new number and commits. These
 * belong to one transaction, so a failure leaves the old schema with its old number.
 */
#include "store/schema.h"

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

namespace kestrove::sync::store {

// Tables in the order below; each index follows its table. A column's place is part of the format: migration
// steps append columns with ALTER TABLE, so a migrated database must end with the same order as a new one.
//
// The outbox and the versions only grow, so every question the engine asks per item, per push claim or per pull
// write has an index that leads to its rows without walking the history: outbox_by_node, outbox_by_effective
// and outbox_by_parent for one node or one parent, outbox_by_state for the open rows of all units, and small
// partial indexes for failed and cancelled creates (outbox_unplaced), mount creates (outbox_mounts), rows with
// a successor (outbox_successors) and unreported corruption (versions_unreported). A unit's trash is read every
// round; nodes_trashed holds just its rows.
//
// unpulled_creates is derived, kept by the triggers below it: it holds exactly the creates (kinds 1, 2 and 7)
// settled as done whose node has no nodes row of their unit, the rows no index can pick out of the history.
// Invariant: after every statement, unpulled_creates equals
//   SELECT op_id, folder_id, node_id, parent_id FROM outbox o WHERE o.kind IN (1, 2, 7) AND o.state = 4
//   AND NOT EXISTS (SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id)
// Every change that can alter that set (an outbox row inserted, deleted, or updated in a column the condition
// reads; a nodes row inserted, deleted or re-keyed) has its trigger.
const char* const kSchemaSql = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE refresh_lease (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  holder TEXT,
  until_ms INTEGER
);
CREATE TABLE folders (
  folder_id BLOB PRIMARY KEY,
  known_seq INTEGER NOT NULL,
  known_hash BLOB NOT NULL,
  snapshot BLOB NOT NULL,
  ring_blob BLOB NOT NULL,
  my_grant BLOB NOT NULL,
  info_json TEXT NOT NULL,
  status INTEGER NOT NULL,
  status_detail TEXT,
  is_root INTEGER NOT NULL,
  read_only INTEGER NOT NULL DEFAULT 0,
  last_pull_ms INTEGER,
  next_retry_ms INTEGER,
  published_seq INTEGER NOT NULL DEFAULT 0,
  feed_floor INTEGER NOT NULL DEFAULT 0,
  tamper TEXT,
  pull_count INTEGER NOT NULL DEFAULT 0,
  unlisted INTEGER NOT NULL DEFAULT 0,
  released INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE link_hashes (
  folder_id BLOB NOT NULL REFERENCES folders (folder_id),
  seq INTEGER NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY (folder_id, seq)
);
CREATE TABLE nodes (
  folder_id BLOB NOT NULL REFERENCES folders (folder_id),
  node_id BLOB NOT NULL,
  version INTEGER NOT NULL,
  parent_id BLOB,
  name BLOB NOT NULL,
  name_key TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified_ms INTEGER NOT NULL,
  content_hash BLOB NOT NULL,
  flags INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunks BLOB NOT NULL,
  extra BLOB NOT NULL,
  mount BLOB,
  wrapped_node_key BLOB NOT NULL,
  wrap_generation INTEGER NOT NULL,
  key_generation INTEGER NOT NULL,
  appended INTEGER NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  trashed INTEGER NOT NULL,
  corrupt INTEGER NOT NULL DEFAULT 0,
  policy INTEGER,
  materialized INTEGER NOT NULL DEFAULT 0,
  meta_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, node_id)
);
CREATE INDEX nodes_by_parent ON nodes (folder_id, parent_id, name_key);
CREATE INDEX nodes_by_mount ON nodes (mount) WHERE mount IS NOT NULL;
CREATE INDEX nodes_by_node ON nodes (node_id);
CREATE INDEX nodes_trashed ON nodes (folder_id, node_id) WHERE trashed = 1;
CREATE TABLE trash_removals (
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY (folder_id, node_id)
);
CREATE TABLE delete_groups (
  op_id INTEGER PRIMARY KEY,
  root_node BLOB NOT NULL
);
CREATE TABLE versions (
  folder_id BLOB NOT NULL REFERENCES folders (folder_id),
  node_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  meta_blob BLOB NOT NULL,
  wrapped_node_key BLOB NOT NULL,
  wrap_generation INTEGER NOT NULL,
  chunk_ids BLOB NOT NULL,
  appended INTEGER NOT NULL,
  author BLOB NOT NULL,
  author_writer BLOB NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  purged INTEGER NOT NULL DEFAULT 0,
  corrupt INTEGER NOT NULL DEFAULT 0,
  content_corrupt INTEGER NOT NULL DEFAULT 0,
  corrupt_unreported INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (folder_id, node_id, seq)
);
CREATE INDEX versions_by_node ON versions (node_id);
CREATE INDEX versions_unreported ON versions (folder_id, node_id) WHERE corrupt_unreported = 1;
CREATE TABLE pins (
  user_id BLOB PRIMARY KEY,
  account_public_keys BLOB NOT NULL,
  fingerprint TEXT NOT NULL,
  email TEXT,
  first_seen_ms INTEGER NOT NULL,
  confirmed INTEGER NOT NULL
);
CREATE TABLE changes_feed (
  cursor INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  kind INTEGER NOT NULL,
  seq INTEGER NOT NULL
);
CREATE INDEX changes_feed_by_folder ON changes_feed (folder_id, cursor);
CREATE TABLE outbox (
  op_id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  effective_node_id BLOB,
  successor INTEGER NOT NULL DEFAULT 0,
  kind INTEGER NOT NULL,
  base_version INTEGER,
  base_content_hash BLOB,
  parent_id BLOB,
  name BLOB,
  spool_name TEXT,
  content_hash BLOB,
  size INTEGER,
  modified_ms INTEGER,
  wrapped_node_key BLOB,
  wrap_generation INTEGER,
  state INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL,
  outcome_json TEXT,
  error TEXT,
  extra BLOB,
  source_folder BLOB,
  source_node BLOB,
  source_version INTEGER
);
CREATE INDEX outbox_by_folder ON outbox (folder_id, state, op_id);
CREATE INDEX outbox_by_node ON outbox (node_id);
CREATE INDEX outbox_by_effective ON outbox (effective_node_id) WHERE effective_node_id IS NOT NULL;
CREATE INDEX outbox_by_parent ON outbox (parent_id, state) WHERE parent_id IS NOT NULL;
CREATE INDEX outbox_by_state ON outbox (state);
CREATE INDEX outbox_unplaced ON outbox (folder_id) WHERE (state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2);
CREATE INDEX outbox_mounts ON outbox (folder_id) WHERE kind = 7;
CREATE INDEX outbox_successors ON outbox (folder_id) WHERE successor != 0;
CREATE TABLE unpulled_creates (
  op_id INTEGER PRIMARY KEY,
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  parent_id BLOB
);
CREATE INDEX unpulled_creates_by_node ON unpulled_creates (folder_id, node_id);
CREATE INDEX unpulled_creates_by_parent ON unpulled_creates (folder_id, parent_id);
CREATE TRIGGER unpulled_creates_outbox_insert AFTER INSERT ON outbox
WHEN NEW.kind IN (1, 2, 7) AND NEW.state = 4
BEGIN
  INSERT INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT NEW.op_id, NEW.folder_id, NEW.node_id, NEW.parent_id
  WHERE NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id);
END;
CREATE TRIGGER unpulled_creates_outbox_update AFTER UPDATE OF op_id, folder_id, node_id, parent_id, kind, state ON outbox
WHEN (OLD.kind IN (1, 2, 7) AND OLD.state = 4) OR (NEW.kind IN (1, 2, 7) AND NEW.state = 4)
BEGIN
  DELETE FROM unpulled_creates WHERE op_id = OLD.op_id;
  INSERT INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT NEW.op_id, NEW.folder_id, NEW.node_id, NEW.parent_id
  WHERE NEW.kind IN (1, 2, 7) AND NEW.state = 4
  AND NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id);
END;
CREATE TRIGGER unpulled_creates_outbox_delete AFTER DELETE ON outbox
WHEN OLD.kind IN (1, 2, 7) AND OLD.state = 4
BEGIN
  DELETE FROM unpulled_creates WHERE op_id = OLD.op_id;
END;
CREATE TRIGGER unpulled_creates_node_insert AFTER INSERT ON nodes
BEGIN
  DELETE FROM unpulled_creates WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id;
END;
CREATE TRIGGER unpulled_creates_node_update AFTER UPDATE OF folder_id, node_id ON nodes
BEGIN
  DELETE FROM unpulled_creates WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id;
  INSERT OR IGNORE INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT op_id, folder_id, node_id, parent_id FROM outbox
  WHERE node_id = OLD.node_id AND +folder_id = OLD.folder_id AND kind IN (1, 2, 7) AND +state = 4
  AND NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = OLD.folder_id AND node_id = OLD.node_id);
END;
CREATE TRIGGER unpulled_creates_node_delete AFTER DELETE ON nodes
BEGIN
  INSERT OR IGNORE INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT op_id, folder_id, node_id, parent_id FROM outbox
  WHERE node_id = OLD.node_id AND +folder_id = OLD.folder_id AND kind IN (1, 2, 7) AND +state = 4;
END;
CREATE TABLE moves (
  move_id INTEGER PRIMARY KEY,
  source_folder BLOB,
  source_node BLOB,
  target_folder BLOB,
  outcome TEXT,
  created_ms INTEGER
);
CREATE TABLE op_deps (
  move_id INTEGER NOT NULL,
  op_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY (move_id, op_id)
);
CREATE INDEX op_deps_by_op ON op_deps (op_id);
CREATE TABLE moved (
  old_folder BLOB,
  old_node BLOB,
  new_folder BLOB,
  new_node BLOB,
  at_ms INTEGER,
  PRIMARY KEY (old_folder, old_node)
);
CREATE INDEX moved_by_new ON moved (new_folder, new_node);
CREATE TABLE splits (
  id INTEGER PRIMARY KEY,
  source_folder BLOB,
  source_node BLOB,
  unit BLOB NOT NULL,
  mount_node BLOB,
  original_name BLOB,
  state TEXT,
  rounds INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_ms INTEGER
);
CREATE INDEX splits_by_unit ON splits (unit);
CREATE TABLE remaps (
  folder_id BLOB NOT NULL,
  from_id BLOB NOT NULL,
  to_id BLOB NOT NULL,
  PRIMARY KEY (folder_id, from_id)
);
CREATE TABLE upload_chunks (
  op_id INTEGER NOT NULL REFERENCES outbox (op_id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  chunk_id BLOB NOT NULL,
  len INTEGER NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (op_id, idx)
);
CREATE TABLE leases (
  folder_id BLOB PRIMARY KEY,
  holder TEXT NOT NULL,
  until_ms INTEGER NOT NULL
);
CREATE TABLE local_index (
  root TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  synced_hash BLOB NOT NULL,
  size INTEGER NOT NULL,
  modified_ms INTEGER NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  synced_version INTEGER NOT NULL DEFAULT 0,
  local_hash BLOB NOT NULL,
  PRIMARY KEY (root, rel_path)
);
CREATE INDEX local_index_by_node ON local_index (folder_id, node_id);
CREATE TABLE tamper_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id BLOB NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX tamper_log_by_folder ON tamper_log (folder_id, id);
)sql";

// The entry at index v - 1 takes version v to v + 1, so the order here is the version order. A new
// change belongs in a new last entry, because a database already past an entry does not run it
// again. Added NOT NULL columns carry a default, which SQLite demands. Where that default is wrong
// for existing rows, the step fills them in: 1 -> 2 copies version into meta_version. Step 9 -> 10
// ends by loading unpulled_creates from the outbox, since its triggers do not see rows settled
// before they existed.
const std::array<const char*, 10> kMigrationSteps = {
    // 1 -> 2
    R"sql(
ALTER TABLE outbox ADD COLUMN extra BLOB;
ALTER TABLE nodes ADD COLUMN meta_version INTEGER NOT NULL DEFAULT 0;
UPDATE nodes SET meta_version = version;
CREATE TABLE moves (
  move_id INTEGER PRIMARY KEY,
  source_folder BLOB,
  source_node BLOB,
  target_folder BLOB,
  outcome TEXT,
  created_ms INTEGER
);
CREATE TABLE op_deps (
  move_id INTEGER NOT NULL,
  op_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY (move_id, op_id)
);
CREATE INDEX op_deps_by_op ON op_deps (op_id);
CREATE TABLE moved (
  old_folder BLOB,
  old_node BLOB,
  new_folder BLOB,
  new_node BLOB,
  at_ms INTEGER,
  PRIMARY KEY (old_folder, old_node)
);
CREATE INDEX moved_by_new ON moved (new_folder, new_node);
)sql",
    // 2 -> 3
    R"sql(
CREATE TABLE splits (
  id INTEGER PRIMARY KEY,
  source_folder BLOB,
  source_node BLOB,
  unit BLOB NOT NULL,
  mount_node BLOB,
  original_name BLOB,
  state TEXT,
  rounds INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_ms INTEGER
);
CREATE INDEX splits_by_unit ON splits (unit);
)sql",
    // 3 -> 4
    "ALTER TABLE folders ADD COLUMN pull_count INTEGER NOT NULL DEFAULT 0;",
    // 4 -> 5
    "ALTER TABLE folders ADD COLUMN unlisted INTEGER NOT NULL DEFAULT 0;",
    // 5 -> 6
    "ALTER TABLE folders ADD COLUMN released INTEGER NOT NULL DEFAULT 0;",
    // 6 -> 7
    "CREATE INDEX nodes_by_mount ON nodes (mount) WHERE mount IS NOT NULL;",
    // 7 -> 8
    R"sql(
CREATE TABLE trash_removals (
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY (folder_id, node_id)
);
CREATE TABLE delete_groups (
  op_id INTEGER PRIMARY KEY,
  root_node BLOB NOT NULL
);
)sql",
    // 8 -> 9
    R"sql(
ALTER TABLE outbox ADD COLUMN source_folder BLOB;
ALTER TABLE outbox ADD COLUMN source_node BLOB;
ALTER TABLE outbox ADD COLUMN source_version INTEGER;
CREATE INDEX nodes_by_node ON nodes (node_id);
CREATE INDEX versions_by_node ON versions (node_id);
CREATE INDEX outbox_by_node ON outbox (node_id);
)sql",
    // 9 -> 10
    R"sql(
CREATE INDEX versions_unreported ON versions (folder_id, node_id) WHERE corrupt_unreported = 1;
CREATE INDEX outbox_by_effective ON outbox (effective_node_id) WHERE effective_node_id IS NOT NULL;
CREATE INDEX outbox_by_parent ON outbox (parent_id, state) WHERE parent_id IS NOT NULL;
CREATE INDEX outbox_by_state ON outbox (state);
CREATE INDEX outbox_unplaced ON outbox (folder_id) WHERE (state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2);
CREATE INDEX outbox_mounts ON outbox (folder_id) WHERE kind = 7;
CREATE INDEX outbox_successors ON outbox (folder_id) WHERE successor != 0;
CREATE TABLE unpulled_creates (
  op_id INTEGER PRIMARY KEY,
  folder_id BLOB NOT NULL,
  node_id BLOB NOT NULL,
  parent_id BLOB
);
CREATE INDEX unpulled_creates_by_node ON unpulled_creates (folder_id, node_id);
CREATE INDEX unpulled_creates_by_parent ON unpulled_creates (folder_id, parent_id);
CREATE TRIGGER unpulled_creates_outbox_insert AFTER INSERT ON outbox
WHEN NEW.kind IN (1, 2, 7) AND NEW.state = 4
BEGIN
  INSERT INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT NEW.op_id, NEW.folder_id, NEW.node_id, NEW.parent_id
  WHERE NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id);
END;
CREATE TRIGGER unpulled_creates_outbox_update AFTER UPDATE OF op_id, folder_id, node_id, parent_id, kind, state ON outbox
WHEN (OLD.kind IN (1, 2, 7) AND OLD.state = 4) OR (NEW.kind IN (1, 2, 7) AND NEW.state = 4)
BEGIN
  DELETE FROM unpulled_creates WHERE op_id = OLD.op_id;
  INSERT INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT NEW.op_id, NEW.folder_id, NEW.node_id, NEW.parent_id
  WHERE NEW.kind IN (1, 2, 7) AND NEW.state = 4
  AND NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id);
END;
CREATE TRIGGER unpulled_creates_outbox_delete AFTER DELETE ON outbox
WHEN OLD.kind IN (1, 2, 7) AND OLD.state = 4
BEGIN
  DELETE FROM unpulled_creates WHERE op_id = OLD.op_id;
END;
CREATE TRIGGER unpulled_creates_node_insert AFTER INSERT ON nodes
BEGIN
  DELETE FROM unpulled_creates WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id;
END;
CREATE TRIGGER unpulled_creates_node_update AFTER UPDATE OF folder_id, node_id ON nodes
BEGIN
  DELETE FROM unpulled_creates WHERE folder_id = NEW.folder_id AND node_id = NEW.node_id;
  INSERT OR IGNORE INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT op_id, folder_id, node_id, parent_id FROM outbox
  WHERE node_id = OLD.node_id AND +folder_id = OLD.folder_id AND kind IN (1, 2, 7) AND +state = 4
  AND NOT EXISTS (SELECT 1 FROM nodes WHERE folder_id = OLD.folder_id AND node_id = OLD.node_id);
END;
CREATE TRIGGER unpulled_creates_node_delete AFTER DELETE ON nodes
BEGIN
  INSERT OR IGNORE INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
  SELECT op_id, folder_id, node_id, parent_id FROM outbox
  WHERE node_id = OLD.node_id AND +folder_id = OLD.folder_id AND kind IN (1, 2, 7) AND +state = 4;
END;
INSERT INTO unpulled_creates (op_id, folder_id, node_id, parent_id)
SELECT op_id, folder_id, node_id, parent_id FROM outbox o
WHERE o.kind IN (1, 2, 7) AND o.state = 4
AND NOT EXISTS (SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id);
)sql",
    // 10 -> 11
    "CREATE INDEX nodes_trashed ON nodes (folder_id, node_id) WHERE trashed = 1;",
};

Result<std::int64_t> user_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto version = query_row(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!version) return std::unexpected(SyncError::from_db(version.error()));
  return *version;
}

// The refusal for a database whose number is above kSchemaVersion, for example 12 when this
// program knows 11. There are no steps downwards, and tables of an unknown layout could be misread
// or damaged, so the database is left as it is and the user is told to update. It is a function
// because the check is made both before and after the lock is taken, and both must give the same
// text.
SyncError newer_version() {
  return SyncError::storage("De lokale toestand komt van een nieuwere versie van Kestrove; werk Kestrove bij.");
}

namespace {

// Runs inside the open transaction; the caller rolls back on any error.
Result<void> migrate_locked(Connection& connection) {
  // The number migrate read before the lock must not be used here. Suppose two processes both read
  // 0, and the first creates the schema and commits while the second still waits for the lock. The
  // second now reads 11, runs no step, stores 11 again and commits. Acting on its earlier 0, it
  // would run CREATE TABLE on tables that exist and fail.
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version < 0) return std::unexpected(SyncError::storage_kind("onbekende schemaversie"));
  // Checked again under the lock because a newer program may have upgraded the database since the
  // first look. Without it the loop would simply not run, and the lower number would then be
  // written over the higher one.
  if (*version > kSchemaVersion) return std::unexpected(newer_version());
  if (*version == 0) {
    // SQLite reports 0 for a database whose number was never set, so 0 is taken to mean that
    // nothing has been created yet. The full text is needed here because there is no step from 0
    // to 1, and the first step already alters tables that must exist. The CREATE statements have
    // no IF NOT EXISTS: tables that are already there under number 0 make the batch fail, and
    // migrate rolls back what was created before the failure.
    if (auto done = connection.execute_batch(kSchemaSql); !done)
      return std::unexpected(SyncError::from_db(done.error()));
  } else {
    // One step per version below the current one, so 1 <= step < kSchemaVersion indexes inside the array.
    static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kMigrationSteps)>> == kSchemaVersion - 1);
    // The starting value is the version the database has, and the last step is the one that leads
    // to kSchemaVersion. With the current version at 11, a database at 8 runs steps 8, 9 and 10,
    // which are the indexes 7, 8 and 9, and a database at 1 runs all ten. At 11 the loop does
    // nothing. The order matters: step 9 creates triggers that look up outbox rows by node_id, for
    // which step 8 made the index.
    for (std::int64_t step = *version; step < kSchemaVersion; ++step) {
      // The number is not stored between steps. If step 9 fails after step 8 worked, the rollback
      // takes both back and the next start begins at 8 again.
      auto done = connection.execute_batch(kMigrationSteps[static_cast<std::size_t>(step - 1)]);
      if (!done) return std::unexpected(SyncError::from_db(done.error()));
    }
  }
  // The value is our own constant, never outside input.
  const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (auto done = connection.execute_batch(set_version.c_str()); !done) {
    return std::unexpected(SyncError::from_db(done.error()));
  }
  // The commit belongs here, before returning success, because migrate rolls back a transaction it
  // still finds open and would undo finished work. A COMMIT that fails, for instance because the
  // database is busy, can leave the transaction open, and that same check then cleans it up.
  if (auto done = connection.execute_batch("COMMIT"); !done) return std::unexpected(SyncError::from_db(done.error()));
  return {};
}

}  // namespace

// Makes the database usable by this program, and can be called at every start: at the current
// version it returns after one read, without taking the write lock. The connection must not be
// inside a transaction when there is work to do, since SQLite refuses a nested BEGIN. On success
// the schema and its number are committed. On an error nothing of the migration remains, so a
// later call can try again from the same version.
Result<void> migrate(Connection& connection) {
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version == kSchemaVersion) return {};
  // Refusing here spares the write lock for a database that would be turned away anyway. Lower
  // numbers, 0 and negative ones included, go on to migrate_locked.
  if (*version > kSchemaVersion) return std::unexpected(newer_version());
  // IMMEDIATE takes the write lock at once, so the version read next cannot be changed by another
  // process before the commit. With a plain BEGIN two processes could both read the old version,
  // and one would fail later when it tried to write. If this statement fails no transaction was
  // opened here, so returning without a rollback is right.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(SyncError::from_db(begun.error()));
  }
  // Decided again inside the transaction: the other process may have migrated in between.
  auto done = migrate_locked(connection);
  // The state of the connection is asked, not the result, because the two do not always match.
  // After a successful COMMIT no transaction is open and this is skipped. After most failures it
  // is still open and must be ended, or the connection would keep the write lock. Some errors,
  // such as a full disk, can make SQLite roll back by itself, and then there is nothing left to
  // end.
  if (connection.in_transaction()) {
    // Its own failure is ignored: the error that made us roll back is the one to report.
    (void)connection.execute_batch("ROLLBACK");
  }
  // This is the result from before the rollback, so the caller learns why the migration stopped.
  return done;
}

}  // namespace kestrove::sync::store
