/*
 * Stores outbox records in SQLite, reads them back with checks, and changes them in place. A row
 * is inserted, claimed, advanced and settled, or sent back to the queue; where a change depends on
 * the state, the WHERE clause names the accepted codes, so a call that comes too late changes
 * nothing. Settling, replacing the content and moving to another effective node through
 * set_outbox_effective also delete the block plan. The writers run in the caller's transaction,
 * and an error between two statements leaves the first one's effect there for the caller to roll
 * back.
 */
#include "store/outbox/tables.h"

#include <limits>

#include <sqlite3.h>

#include "kestrove/core/fatal.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/model/outcome.h"

#include "store/outbox/chunks.h"
#include "store/outbox/store_names_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::outbox {
namespace {


// Reads an integer that must lie in 0 to max, both included. Callers narrow the value afterwards,
// so anything outside fails here with the column number instead of being cut off by the cast.
DbResult<std::int64_t> col_in_range(const Statement& row, int column, std::int64_t max) {
  auto value = row.column_i64(column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > max) return std::unexpected(DbError::out_of_range(column, *value));
  return *value;
}

DbResult<std::optional<std::vector<std::uint8_t>>> col_opt_blob(const Statement& row, int column) {
  // The type is asked first because SQLite hands out a null pointer for an empty blob as well as
  // for NULL. This way an empty blob stays a present, empty vector and only NULL becomes an absent
  // value.
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  auto blob = row.column_blob(column);
  if (!blob) return std::unexpected(blob.error());
  return std::optional<std::vector<std::uint8_t>>{std::move(*blob)};
}

DbResult<std::optional<Hash32>> col_opt_hash(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<Hash32>{};
  auto hash = col_hash(row, column);
  if (!hash) return std::unexpected(hash.error());
  return std::optional<Hash32>{*hash};
}

DbResult<std::optional<std::uint32_t>> col_opt_u32(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::uint32_t>{};
  // 4294967295 is the largest value accepted; 4294967296 or -1 fails the read, where the cast
  // below would have turned them into 0 and 4294967295.
  auto value = col_in_range(row, column, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*value)};
}

Result<void> bind_state(Statement& statement, int index, OpState state) {
  return check(statement.bind_i64(index, code_of(state)));
}

// Runs an update and tells whether it touched a row. SQLite counts a row that the WHERE clause
// matched even if the new values equal the old ones, so true means "found in an accepted state",
// not "now different".
Result<bool> changed_any(Statement& statement) {
  auto changed = run(statement);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

}  // namespace

// Decodes one row by column position, so the SELECT must list its columns in the order of
// kOutboxColumns: op_id at 0, the kind at 4, the state at 15, the extra at 21, the source at 22 to
// 24. The first value that does not fit ends the decoding with an error; no half-filled record is
// returned.
DbResult<OutboxRow> outbox_from(const Statement& row) {
  OutboxRow out;
  std::int64_t kind_code = 0;
  std::int64_t state_code = 0;
  // Kind and state are only checked for the byte range here. Which codes are valid is decided
  // further down, for the kind after the extra has been read, because a mount create depends on
  // it.
  KESTROVE_READ_INTO(kind_code, col_in_range(row, 4, 0xFF));
  KESTROVE_READ_INTO(state_code, col_in_range(row, 15, 0xFF));

  KESTROVE_READ_INTO(out.extra, col_opt_blob(row, 21));
  std::optional<core::Id16> mount_target;
  if (out.extra) {
    // An extra that does not decode only means the row has no mount target; the kind judges that below.
    if (auto target = core::node::extra::mount_target(*out.extra); target) mount_target = *target;
  }

  std::optional<core::Id16> source_folder;
  std::optional<core::Id16> source_node;
  std::optional<std::int64_t> source_version;
  KESTROVE_READ_INTO(source_folder, col_opt_id(row, 22));
  KESTROVE_READ_INTO(source_node, col_opt_id(row, 23));
  KESTROVE_READ_INTO(source_version, row.column_opt_i64(24));
  // The three source columns describe one thing, so they are all set or all NULL. A row with a
  // folder and a node but no version is refused, and the error names column 22, the first of the
  // three. clear_outbox_source empties them together for the same reason.
  const bool all = source_folder && source_node && source_version;
  const bool none = !source_folder && !source_node && !source_version;
  if (!all && !none) return std::unexpected(DbError::out_of_range(22, 0));
  if (all) out.source = OutboxSource{*source_folder, *source_node, *source_version};

  KESTROVE_READ_INTO(out.op_id, row.column_i64(0));
  KESTROVE_READ_INTO(out.folder_id, col_id(row, 1));
  KESTROVE_READ_INTO(out.node_id, col_id(row, 2));
  KESTROVE_READ_INTO(out.effective_node_id, col_opt_id(row, 3));

  // Codes 1 to 6 are taken as they are, and a mount target found in their extra is ignored. A
  // mount create is accepted only with a decoded target; without one it ends in the same error as
  // an unknown code.
  if (kind_code >= 1 && kind_code <= 6) {
    out.kind = static_cast<OpKind>(kind_code);
  } else if (kind_code == code_of(OpKind::CreateMount) && mount_target) {
    out.kind = OpKind::CreateMount;
    out.mount_unit = mount_target;
  } else {
    return std::unexpected(DbError::out_of_range(4, kind_code));
  }

  KESTROVE_READ_INTO(out.base_version, col_opt_u64(row, 5));
  KESTROVE_READ_INTO(out.base_content_hash, col_opt_hash(row, 6));
  KESTROVE_READ_INTO(out.parent_id, col_opt_id(row, 7));
  KESTROVE_READ_INTO(out.name, col_opt_blob(row, 8));
  KESTROVE_READ_INTO(out.spool_name, row.column_opt_text(9));
  KESTROVE_READ_INTO(out.content_hash, col_opt_hash(row, 10));
  KESTROVE_READ_INTO(out.size, col_opt_u64(row, 11));
  KESTROVE_READ_INTO(out.modified_ms, row.column_opt_i64(12));
  KESTROVE_READ_INTO(out.wrapped_node_key, col_opt_blob(row, 13));
  KESTROVE_READ_INTO(out.wrap_generation, col_opt_u32(row, 14));

  // The cast to OpState would accept any number, so the code is checked first: 0 and 8 both fail
  // the read.
  if (state_code < 1 || state_code > 7) return std::unexpected(DbError::out_of_range(15, state_code));
  out.state = static_cast<OpState>(state_code);

  std::int64_t attempts = 0;
  std::int64_t successor = 0;
  KESTROVE_READ_INTO(attempts, col_in_range(row, 16, std::numeric_limits<std::uint32_t>::max()));
  out.attempts = static_cast<std::uint32_t>(attempts);
  KESTROVE_READ_INTO(out.created_ms, row.column_i64(17));
  KESTROVE_READ_INTO(out.outcome_json, row.column_opt_text(18));
  KESTROVE_READ_INTO(out.error, row.column_opt_text(19));
  KESTROVE_READ_INTO(successor, col_in_range(row, 20, 0xFF));
  out.successor = static_cast<std::uint8_t>(successor);
  return out;
}

#undef KESTROVE_READ_INTO

// Adds a row and returns its new id. The parameter numbers equal the column numbers that
// outbox_from reads: ?4 is the kind and ?24 the source version, while op_id, column 0, is left for
// SQLite to assign. A new column has to be added in both places.
Result<std::int64_t> insert_outbox(WriteTx& tx, const OutboxRow& row) {
  auto statement =
      prepare(tx.connection(),
                     "INSERT INTO outbox (folder_id, node_id, effective_node_id, kind, base_version,\n"
                     "  base_content_hash, parent_id, name, spool_name, content_hash, size, modified_ms,\n"
                     "  wrapped_node_key, wrap_generation, state, attempts, created_ms, outcome_json, error,\n"
                     "  successor, extra, source_folder, source_node, source_version)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,\n"
                     "  ?18, ?19, ?20, ?21, ?22, ?23, ?24)");
  if (!statement) return std::unexpected(statement.error());
  // SQLite integers are signed 64-bit, so the unsigned version and size are converted first. If
  // one does not fit, the insert ends here with nothing written.
  std::optional<std::int64_t> base_version;
  std::optional<std::int64_t> size;
  if (row.base_version) {
    auto value = bindable_u64(*row.base_version);
    if (!value) return std::unexpected(value.error());
    base_version = *value;
  }
  if (row.size) {
    auto value = bindable_u64(*row.size);
    if (!value) return std::unexpected(value.error());
    size = *value;
  }
  auto& s = *statement;
  const std::optional<std::int64_t> wrap_generation =
      row.wrap_generation ? std::optional<std::int64_t>{*row.wrap_generation} : std::nullopt;
  // All binds run in the order written, and the loop below reports the first that failed. The
  // statement is not run unless every one succeeded.
  const Result<void> binds[] = {
      bind_id(s, 1, row.folder_id),
      bind_id(s, 2, row.node_id),
      bind_opt_id(s, 3, row.effective_node_id),
      check(s.bind_i64(4, code_of(row.kind))),
      check(s.bind_opt_i64(5, base_version)),
      bind_opt_blob(s, 6, row.base_content_hash),
      bind_opt_id(s, 7, row.parent_id),
      bind_opt_blob(s, 8, row.name),
      check(s.bind_opt_text(9, row.spool_name)),
      bind_opt_blob(s, 10, row.content_hash),
      check(s.bind_opt_i64(11, size)),
      check(s.bind_opt_i64(12, row.modified_ms)),
      bind_opt_blob(s, 13, row.wrapped_node_key),
      check(s.bind_opt_i64(14, wrap_generation)),
      bind_state(s, 15, row.state),
      check(s.bind_i64(16, row.attempts)),
      check(s.bind_i64(17, row.created_ms)),
      check(s.bind_opt_text(18, row.outcome_json)),
      check(s.bind_opt_message(19, row.error)),
      check(s.bind_i64(20, row.successor)),
      bind_opt_blob(s, 21, row.extra),
      bind_opt_id(s, 22, row.source ? std::optional{row.source->folder} : std::nullopt),
      bind_opt_id(s, 23, row.source ? std::optional{row.source->node} : std::nullopt),
      check(s.bind_opt_i64(24, row.source ? std::optional{row.source->version} : std::nullopt)),
  };
  for (const auto& bound : binds) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = run(s); !done) return std::unexpected(done.error());
  // The connection remembers only its latest insert, so the id is read before anything else can
  // insert. Rows added by a trigger during the insert do not disturb it, because SQLite restores
  // the value when the trigger ends.
  return sqlite3_last_insert_rowid(tx.connection().raw());
}

// An unknown id gives an empty optional. A row that exists but cannot be decoded is an error, so
// the caller can tell a missing row from a damaged one.
Result<std::optional<OutboxRow>> get_outbox(Connection& connection, std::int64_t op_id) {
  auto statement = prepare(connection, "SELECT " + std::string(kOutboxColumns) + " FROM outbox WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto row = query_row(*statement, outbox_from);
  if (!row) {
    if (row.error().kind == DbError::Kind::NoRows) return std::optional<OutboxRow>{};
    return std::unexpected(SyncError::from_db(row.error()));
  }
  return std::optional<OutboxRow>{std::move(*row)};
}

// Takes a row for an attempt and returns it as it is after the claim. A queued row with 0 attempts
// comes back in state 2 with 1 attempt; a row already in state 3 with 2 attempts keeps its state
// and comes back with 3. A row in any other state, or a missing one, gives an empty optional.
Result<std::optional<OutboxRow>> claim_outbox(WriteTx& tx, std::int64_t op_id) {
  auto take = prepare(tx.connection(), "UPDATE outbox SET state = 2 WHERE op_id = ?1 AND state = 1");
  if (!take) return std::unexpected(take.error());
  if (auto bound = check(take->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  // The number of rows changed is not looked at, because a row that was already in state 2 or 3
  // may be claimed as well. The second update decides; it must come after this one, since a row
  // still in state 1 would not match it.
  if (auto done = run(*take); !done) return std::unexpected(done.error());
  auto count =
      prepare(tx.connection(), "UPDATE outbox SET attempts = attempts + 1 WHERE op_id = ?1 AND state IN (2, 3)");
  if (!count) return std::unexpected(count.error());
  if (auto bound = check(count->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto counted = changed_any(*count);
  if (!counted) return std::unexpected(counted.error());
  if (!*counted) return std::optional<OutboxRow>{};
  return get_outbox(tx.connection(), op_id);
}

// Moves a row from one given state to another only if it is still in the first. False means the
// row is gone or something else, such as a cancel, changed its state in between, and then nothing
// is written.
Result<bool> advance_outbox(WriteTx& tx, std::int64_t op_id, OpState from, OpState to) {
  auto statement = prepare(tx.connection(), "UPDATE outbox SET state = ?3 WHERE op_id = ?1 AND state = ?2");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound :
       {check(statement->bind_i64(1, op_id)), bind_state(*statement, 2, from), bind_state(*statement, 3, to)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return changed_any(*statement);
}

// Puts an uploading row back in the queue. A row that has reached state 3 is not taken back. The
// attempts count, the spool name and the block plan stay as they are.
Result<bool> requeue_outbox(WriteTx& tx, std::int64_t op_id) {
  auto statement = prepare(tx.connection(), "UPDATE outbox SET state = 1 WHERE op_id = ?1 AND state = 2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  return changed_any(*statement);
}

// Records the final result of an operation. State 7 is accepted next to 2 and 3, so a result that
// comes in after a cancel is still stored. Only a failed row keeps its spool name, which lets the
// requeue functions below send it again. A row that is queued or already done, in conflict or
// failed is left alone.
Result<bool> settle_outbox(WriteTx& tx, std::int64_t op_id, OpState state, std::string_view outcome_json,
                           const std::optional<std::string>& error) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET state = ?2, outcome_json = ?3, error = ?4,\n"
                           "  spool_name = CASE WHEN ?5 THEN spool_name ELSE NULL END\n"
                           "WHERE op_id = ?1 AND state IN (2, 3, 7)");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {check(statement->bind_i64(1, op_id)), bind_state(*statement, 2, state),
                            check(statement->bind_text(3, outcome_json)), check(statement->bind_opt_message(4, error)),
                            check(statement->bind_bool(5, state == OpState::Failed))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto changed = changed_any(*statement);
  // Returns both an error and a plain false. The block plan may only go when this call settled the
  // row; a queued row, for example, still needs it.
  if (!changed || !*changed) return changed;
  if (auto dropped = delete_upload_chunks(tx, op_id); !dropped) return std::unexpected(dropped.error());
  return true;
}

// The answer has two levels. An empty outer optional means the row was not queued and nothing was
// cancelled; a filled outer with an empty inner one means it was cancelled and had no spool name;
// otherwise the inner value is that name.
Result<std::optional<std::optional<std::string>>> cancel_queued_outbox(WriteTx& tx, std::int64_t op_id) {
  using Answer = std::optional<std::optional<std::string>>;
  auto read = prepare(tx.connection(), "SELECT spool_name FROM outbox WHERE op_id = ?1 AND state = 1");
  if (!read) return std::unexpected(read.error());
  if (auto bound = check(read->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto spool_name = query_row(*read, [](const Statement& row) { return row.column_opt_text(0); });
  if (!spool_name) {
    if (spool_name.error().kind == DbError::Kind::NoRows) return Answer{};
    return std::unexpected(SyncError::from_db(spool_name.error()));
  }
  // The spool name stays in the cancelled row. It is removed later by clear_cancelled_spool_name
  // or release_unheld_cancelled_copies.
  auto cancel = prepare(tx.connection(), "UPDATE outbox SET state = 7 WHERE op_id = ?1 AND state = 1");
  if (!cancel) return std::unexpected(cancel.error());
  if (auto bound = check(cancel->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto changed = changed_any(*cancel);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return Answer{};
  return Answer{std::move(*spool_name)};
}

// Sets the state whatever it was before, so the caller must know that the change is allowed. The
// error is written on every call, also when none is given, while the outcome, the spool name and
// the block plan stay untouched.
Result<bool> set_outbox_state(WriteTx& tx, std::int64_t op_id, OpState state, const std::optional<std::string>& error) {
  auto statement = prepare(tx.connection(), "UPDATE outbox SET state = ?2, error = ?3 WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {check(statement->bind_i64(1, op_id)), bind_state(*statement, 2, state),
                            check(statement->bind_opt_message(3, error))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return changed_any(*statement);
}

// Queues the failed rows whose error text is exactly kBare401 again, as if they had never been
// tried, and returns how many there were. A row that settle_outbox failed still has its spool name
// but no block plan, so its blocks have to be planned anew.
Result<std::uint64_t> requeue_bare_401_failures(WriteTx& tx) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET state = 1, attempts = 0, error = NULL, outcome_json = NULL\n"
                           "WHERE state = 6 AND error = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_text(1, kBare401)); !bound) return std::unexpected(bound.error());
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return static_cast<std::uint64_t>(*changed);
}

// Builds the usual failed outcome and adds a "cause" to it. requeue_session_lost_failures finds
// rows by that key and value, so the message can change without affecting the search.
std::string session_lost_outcome(std::string_view message, std::uint64_t settled_seq, std::uint64_t settled_pull) {
  // With exceptions off, text that does not parse gives a discarded value. That is not an object
  // either, so the check below catches both cases.
  auto object = nlohmann::json::parse(
      model::encode_outcome_at(model::OpResult{model::OpResult::Failed{std::string(message)}}, settled_seq, settled_pull),
      nullptr, /*allow_exceptions=*/false);
  // Our own writer's output; anything but an object is a bug.
  if (!object.is_object()) core::fatal("session_lost_outcome: the failed outcome is not an object");
  object["cause"] = std::string(kSessionLostCause);
  return model::to_compact_json(object);
}

// Does for rows with the session lost cause what requeue_bare_401_failures does for its error
// text. json_valid is tested because json_extract raises an error on malformed text, which would
// fail the whole update over one row. A row with no outcome, or with an outcome that has no cause,
// compares as NULL and is not matched.
Result<std::uint64_t> requeue_session_lost_failures(WriteTx& tx) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET state = 1, attempts = 0, error = NULL, outcome_json = NULL\n"
                           "WHERE state = 6 AND json_valid(outcome_json) AND json_extract(outcome_json, '$.cause') = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_text(1, kSessionLostCause)); !bound) return std::unexpected(bound.error());
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return static_cast<std::uint64_t>(*changed);
}

// Stores which node the operation really works on, together with the successor number. The old id
// is read first because the update overwrites it, and it decides whether the block plan can stay:
// same id or none stored, the plan is kept; another id, it is dropped. A missing row gives false.
Result<bool> set_outbox_effective(WriteTx& tx, std::int64_t op_id, const core::Id16& effective,
                                  std::uint8_t successor) {
  auto read = prepare(tx.connection(), "SELECT effective_node_id FROM outbox WHERE op_id = ?1");
  if (!read) return std::unexpected(read.error());
  if (auto bound = check(read->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  auto stored = query_row(*read, [](const Statement& row) { return col_opt_id(row, 0); });
  if (!stored) {
    if (stored.error().kind == DbError::Kind::NoRows) return false;
    return std::unexpected(SyncError::from_db(stored.error()));
  }
  // The plan's blocks were encrypted for the stored node; for another node they are of no use.
  if (*stored && **stored != effective) {
    if (auto dropped = delete_upload_chunks(tx, op_id); !dropped) return std::unexpected(dropped.error());
  }
  auto update = prepare(tx.connection(), "UPDATE outbox SET effective_node_id = ?2, successor = ?3 WHERE op_id = ?1");
  if (!update) return std::unexpected(update.error());
  for (const auto& bound :
       {check(update->bind_i64(1, op_id)), bind_id(*update, 2, effective), check(update->bind_i64(3, successor))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return changed_any(*update);
}

// Writes the wrapped key, its generation and the effective node in one statement, so no reader
// sees a key with the generation of another. COALESCE keeps the stored spool name when none is
// given; this function cannot clear it.
Result<bool> set_outbox_keys(WriteTx& tx, std::int64_t op_id, std::span<const std::uint8_t> wrapped_key,
                             std::uint32_t wrap_generation, const core::Id16& effective,
                             const std::optional<std::string>& spool_name) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET wrapped_node_key = ?2, wrap_generation = ?3, effective_node_id = ?4,\n"
                           "  spool_name = COALESCE(?5, spool_name)\n"
                           "WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {check(statement->bind_i64(1, op_id)), check(statement->bind_blob(2, wrapped_key)),
                            check(statement->bind_i64(3, wrap_generation)), bind_id(*statement, 4, effective),
                            check(statement->bind_opt_text(5, spool_name))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return changed_any(*statement);
}

// Replaces what a queued operation will upload. Once the row has been claimed this changes nothing
// and answers false, so an upload under way keeps the content it started with. The previous spool
// name is overwritten and not returned.
Result<bool> set_outbox_content(WriteTx& tx, std::int64_t op_id, std::string_view spool_name,
                                const Hash32& content_hash, std::uint64_t size, std::int64_t modified_ms) {
  auto stored_size = bindable_u64(size);
  if (!stored_size) return std::unexpected(stored_size.error());
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET spool_name = ?2, content_hash = ?3, size = ?4, modified_ms = ?5\n"
                           "WHERE op_id = ?1 AND state = 1");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {check(statement->bind_i64(1, op_id)), check(statement->bind_text(2, spool_name)),
                            check(statement->bind_blob(3, content_hash)), check(statement->bind_i64(4, *stored_size)),
                            check(statement->bind_i64(5, modified_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto changed = changed_any(*statement);
  if (!changed || !*changed) return changed;
  // The planned blocks belong to the old content and must not be sent under the new hash and size.
  if (auto dropped = delete_upload_chunks(tx, op_id); !dropped) return std::unexpected(dropped.error());
  return true;
}

// Sets the name in any state. There is no answer for a missing row: the update then matches
// nothing and the call still succeeds.
Result<void> set_outbox_spool_name(WriteTx& tx, std::int64_t op_id, std::string_view spool_name) {
  auto statement = prepare(tx.connection(), "UPDATE outbox SET spool_name = ?2 WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto bound = check(statement->bind_text(2, spool_name)); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Replaces the wrapped key and its generation as a pair, in any state. Unlike set_outbox_keys it
// leaves the effective node and the spool name alone.
Result<bool> set_outbox_wrap(WriteTx& tx, std::int64_t op_id, std::span<const std::uint8_t> wrapped_key,
                             std::uint32_t wrap_generation) {
  auto statement =
      prepare(tx.connection(), "UPDATE outbox SET wrapped_node_key = ?2, wrap_generation = ?3 WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {check(statement->bind_i64(1, op_id)), check(statement->bind_blob(2, wrapped_key)),
                            check(statement->bind_i64(3, wrap_generation))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return changed_any(*statement);
}

// All three columns go in one statement, since outbox_from refuses a row in which only some of
// them are set.
Result<void> clear_outbox_source(WriteTx& tx, std::int64_t op_id) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET source_folder = NULL, source_node = NULL, source_version = NULL\n"
                           "WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// The test on state 7 protects rows that still need their copy: called for a queued or failed row,
// this does nothing. It does not report whether a name was cleared.
Result<void> clear_cancelled_spool_name(WriteTx& tx, std::int64_t op_id) {
  auto statement = prepare(tx.connection(), "UPDATE outbox SET spool_name = NULL WHERE op_id = ?1 AND state = 7");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, op_id)); !bound) return bound;
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Clears the spool names of cancelled rows in every unit that has no running lease, and returns
// how many were cleared. A lease counts while until_ms is greater than now_ms: at 1000, a lease
// until 1000 has ended and one until 1001 still holds back all the cancelled rows of its unit.
Result<std::uint32_t> release_unheld_cancelled_copies(WriteTx& tx, std::int64_t now_ms) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET spool_name = NULL\n"
                           "WHERE state = 7 AND spool_name IS NOT NULL\n"
                           "AND NOT EXISTS (SELECT 1 FROM leases l WHERE l.folder_id = outbox.folder_id\n"
                           "                AND l.until_ms > ?1)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = check(statement->bind_i64(1, now_ms)); !bound) return std::unexpected(bound.error());
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return count32(*changed);
}

// Points the older pending rows of one node at another node. With a bound of 20 and 12 excluded,
// rows 5 and 18 move, while 12 and 25 stay. Only node_id changes; a row that names the old node as
// its parent or effective node is not touched.
Result<std::uint32_t> redirect_outbox_node(WriteTx& tx, const core::Id16& unit, const core::Id16& old_node,
                                           const core::Id16& new_node, std::int64_t op_id_bound,
                                           std::int64_t excluded_op_id) {
  auto statement = prepare(tx.connection(),
                           "UPDATE outbox SET node_id = ?3\n"
                           "WHERE +folder_id = ?1 AND node_id = ?2 AND +op_id < ?4 AND op_id != ?5\n"
                           "AND +state IN (1, 2, 3, 5, 6)");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound :
       {bind_id(*statement, 1, unit), bind_id(*statement, 2, old_node), bind_id(*statement, 3, new_node),
        check(statement->bind_i64(4, op_id_bound)), check(statement->bind_i64(5, excluded_op_id))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return count32(*changed);
}

// Moves in-flight rows that were based on from_version to to_version, after another operation
// settled. If operation 10 took the node from version 4 to 5, a queued row based on 4 now gets 5,
// while a row based on 3 keeps its base. Conflicted and failed rows are not changed. The result
// counts the rows whose version moved, not those that only got a new hash.
Result<std::uint32_t> rebase_outbox(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                    std::uint64_t from_version, std::uint64_t to_version,
                                    const std::optional<Hash32>& new_base_hash, std::int64_t settled_op_id,
                                    bool renames_only) {
  auto to = bindable_u64(to_version);
  if (!to) return std::unexpected(to.error());
  auto from = bindable_u64(from_version);
  if (!from) return std::unexpected(from.error());
  // The settled row itself is left out, and so is a row that has the role "delete" in op_deps.
  // With renames_only the parameter ?7 is 1 and only rows of kind 4 pass; with 0 the kind does not
  // matter.
  auto move = prepare(tx.connection(),
                      "UPDATE outbox SET base_version = ?3\n"
                      "WHERE +folder_id = ?1 AND node_id = ?2 AND base_version = ?5 AND op_id != ?4\n"
                      "AND +state IN (1, 2, 3) AND (?7 = 0 OR +kind = 4)\n"
                      "AND NOT EXISTS (SELECT 1 FROM op_deps d WHERE d.op_id = outbox.op_id AND d.role = ?6)");
  if (!move) return std::unexpected(move.error());
  for (const auto& bound : {bind_id(*move, 1, unit), bind_id(*move, 2, node), check(move->bind_i64(3, *to)),
                            check(move->bind_i64(4, settled_op_id)), check(move->bind_i64(5, *from)),
                            check(move->bind_text(6, "delete")), check(move->bind_i64(7, renames_only ? 1 : 0))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto moved = run(*move);
  if (!moved) return std::unexpected(moved.error());
  if (new_base_hash) {
    // Runs after the version update and therefore looks for to_version, the base the moved rows
    // have now. Rows of kind 3 that already had that base get the hash too. Without a new hash the
    // stored ones stay.
    auto rehash = prepare(tx.connection(),
                          "UPDATE outbox SET base_content_hash = ?3\n"
                          "WHERE +folder_id = ?1 AND node_id = ?2 AND base_version = ?5 AND op_id != ?4\n"
                          "AND +state IN (1, 2, 3) AND kind = 3");
    if (!rehash) return std::unexpected(rehash.error());
    for (const auto& bound :
         {bind_id(*rehash, 1, unit), bind_id(*rehash, 2, node), check(rehash->bind_blob(3, *new_base_hash)),
          check(rehash->bind_i64(4, settled_op_id)), check(rehash->bind_i64(5, *to))}) {
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = run(*rehash); !done) return std::unexpected(done.error());
  }
  return count32(*moved);
}

}  // namespace kestrove::sync::outbox
