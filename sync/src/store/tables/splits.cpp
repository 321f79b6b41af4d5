/*
 * Reads and changes rows of the splits table through prepared statements, each bound in full
 * before it runs. Lookups that give whole rows share one column list and one row mapper, so those
 * two must change together. State changes carry their precondition in the UPDATE's WHERE clause,
 * and the count of changed rows becomes the true or false answer, with no separate read
 * beforehand. Writes take the caller's open WriteTx, and a returned error leaves the rollback to
 * that caller.
 */
#include "store/tables/splits.h"

#include <string>
#include <utility>
#include <variant>

#include "store/model/codecs.h"
#include "store/sql_internal.h"

namespace kestrove::sync::store::tables {
namespace {

// split_from reads these columns by position, 0 for id up to 9 for created_ms, so a column added
// or moved here must be renumbered there. The trailing space lets callers append their clause
// directly.
constexpr std::string_view kSelect =
    "SELECT id, source_folder, source_node, unit, mount_node, original_name, state, rounds, error, created_ms "
    "FROM splits ";
// A text outside the five known states also counts as open here, so such a row is listed and can
// still be given a new state.
constexpr std::string_view kOpen = "state NOT IN ('done', 'failed')";

// Callers pass either `id` or `ids`, and `where` numbers its placeholders from ?1 in the order
// given. Only the first result row is read, so a clause that can match several rows must bring its
// own ORDER BY.
Result<std::optional<SplitRow>> one_split(store::Connection& connection, const std::string& where,
                                          std::initializer_list<const core::Id16*> ids,
                                          std::optional<std::int64_t> id) {
  auto statement = sql::prepare(connection, std::string(kSelect) + where);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_key_and_ids(*statement, id, ids); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, split_from);
}

}  // namespace

// The mount node and error stay empty and rounds stays 0. The id of 0 never reaches the table,
// since insert_split does not bind it.
SplitRow SplitRow::make(const model::ItemId& source, const core::Id16& unit, std::vector<std::uint8_t> name,
                        std::int64_t created_ms) {
  SplitRow row;
  row.source_folder = source.folder_id;
  row.source_node = source.node_id;
  row.unit = unit;
  row.original_name = std::move(name);
  row.state = std::string(kSplitCreating);
  row.created_ms = created_ms;
  return row;
}

// The cases follow the order of the alternatives in the SplitState variant. Reordering those would
// still compile but store the wrong text, and a new alternative would fall to the default and be
// stored as failed.
std::string_view split_state_text(const SplitState& state) {
  switch (state.value.index()) {
    case 0:
      return kSplitCreating;
    case 1:
      return kSplitMoving;
    case 2:
      return kSplitFinishing;
    case 3:
      return kSplitDone;
    default:
      return kSplitFailed;
  }
}

DbResult<SplitRow> split_from(const Statement& row) {
  SplitRow split;
  KESTROVE_READ_INTO(split.id, row.column_i64(0));
  KESTROVE_READ_INTO(split.source_folder, col_id(row, 1));
  KESTROVE_READ_INTO(split.source_node, col_id(row, 2));
  KESTROVE_READ_INTO(split.unit, col_id(row, 3));
  KESTROVE_READ_INTO(split.mount_node, col_opt_id(row, 4));
  KESTROVE_READ_INTO(split.original_name, row.column_blob(5));
  KESTROVE_READ_INTO(split.state, row.column_text(6));
  std::int64_t rounds = 0;
  KESTROVE_READ_INTO(rounds, row.column_i64(7));
  // Checked before narrowing, because a stored 4294967296 would otherwise turn into 0 rounds
  // without an error.
  if (rounds < 0 || rounds > 0xFFFF'FFFF) return std::unexpected(DbError::out_of_range(7, rounds));
  split.rounds = static_cast<std::uint32_t>(rounds);
  KESTROVE_READ_INTO(split.error, row.column_opt_text(8));
  KESTROVE_READ_INTO(split.created_ms, row.column_i64(9));
  return split;
}

Result<std::vector<SplitRow>> open_splits(store::Connection& connection) {
  auto statement = sql::prepare(connection, std::string(kSelect) + "WHERE " + std::string(kOpen) + " ORDER BY id ASC");
  if (!statement) return std::unexpected(statement.error());
  return sql::read_all(*statement, split_from);
}

Result<std::int64_t> insert_split(store::WriteTx& tx, const SplitRow& row) {
  // The NULL id makes SQLite assign the key, and RETURNING hands it back from the same statement.
  // State, rounds and error are stored as the row has them, not reset to those of a new split.
  auto statement = sql::prepare(tx.connection(),
                                "INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, "
                                "state, rounds, error, created_ms) VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                                "RETURNING id");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  // Every bind has already run when the loop starts; the loop reports the first failure in
  // parameter order.
  for (const auto& bound :
       {sql::bind_id(s, 1, row.source_folder), sql::bind_id(s, 2, row.source_node), sql::bind_id(s, 3, row.unit),
        sql::bind_opt_id(s, 4, row.mount_node), sql::check(s.bind_blob(5, row.original_name)),
        sql::check(s.bind_text(6, row.state)), sql::check(s.bind_i64(7, row.rounds)),
        sql::check(s.bind_opt_message(8, row.error)), sql::check(s.bind_i64(9, row.created_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  // Reading the first row is also what executes the insert. The result has two layers, a database
  // error outside and a missing row inside, and both end as errors.
  auto id = sql::read_first(s, [](const Statement& r) { return r.column_i64(0); });
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(SyncError::from_db(DbError::of(DbError::Kind::NoRows)));
  return **id;
}

Result<std::optional<SplitRow>> get_split(store::Connection& connection, std::int64_t id) {
  return one_split(connection, "WHERE id = ?1", {}, id);
}

Result<std::optional<SplitRow>> get_split_by_unit(store::Connection& connection, const core::Id16& unit) {
  return one_split(connection, "WHERE unit = ?1 ORDER BY id DESC LIMIT 1", {&unit}, std::nullopt);
}

// Newest means highest id, not latest created_ms. If split 4 is resumed after split 9 was
// inserted, this still gives 9, since resume_split keeps the id.
Result<std::optional<SplitRow>> latest_split_of(store::Connection& connection, const model::ItemId& source) {
  return one_split(connection, "WHERE source_folder = ?1 AND source_node = ?2 ORDER BY id DESC LIMIT 1",
                   {&source.folder_id, &source.node_id}, std::nullopt);
}

Result<bool> has_open_split_of(store::Connection& connection, const model::ItemId& source) {
  auto statement = sql::prepare(connection,
                                "SELECT count(*) FROM splits WHERE source_folder = ?1 AND "
                                "source_node = ?2 AND " +
                                    std::string(kOpen));
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound :
       {sql::bind_id(*statement, 1, source.folder_id), sql::bind_id(*statement, 2, source.node_id)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto count = sql::read_first(*statement, [](const Statement& r) { return r.column_i64(0); });
  if (!count) return std::unexpected(count.error());
  // count(*) gives one row even when nothing matches, so no open split arrives as 0.
  return count->value_or(0) > 0;
}

// False means either that no row has this id or that its split has already ended. A second failure
// therefore leaves the first reason in place. Storing the state a row already has still counts as
// a change.
Result<bool> set_split_state(store::WriteTx& tx, std::int64_t id, const SplitState& state) {
  auto statement =
      sql::prepare(tx.connection(), "UPDATE splits SET state = ?2, error = ?3 WHERE id = ?1 AND " + std::string(kOpen));
  if (!statement) return std::unexpected(statement.error());
  // Stays empty for every state but failed, so moving to another state writes NULL over any
  // earlier error.
  std::optional<std::string> reason;
  if (const auto* failed = std::get_if<SplitState::Failed>(&state.value)) reason = failed->reason;
  if (auto bound = sql::all_bound({statement->bind_i64(1, id), statement->bind_text(2, split_state_text(state)),
                                   statement->bind_opt_message(3, reason)});
      !bound)
    return std::unexpected(bound.error());
  auto changed = sql::run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The mount node, unit and original name survive the restart. Calling it twice gives true and then
// false, because the first call has already left failed.
Result<bool> resume_split(store::WriteTx& tx, std::int64_t id, std::int64_t created_ms) {
  auto statement = sql::prepare(tx.connection(),
                                "UPDATE splits SET state = 'creating', rounds = 0, error = NULL, created_ms = ?2 "
                                "WHERE id = ?1 AND state = 'failed'");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound({statement->bind_i64(1, id), statement->bind_i64(2, created_ms)}); !bound)
    return std::unexpected(bound.error());
  auto changed = sql::run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Each call overwrites the node recorded before.
Result<void> set_split_mount(store::WriteTx& tx, std::int64_t id, const core::Id16& node) {
  auto statement = sql::prepare(tx.connection(), "UPDATE splits SET mount_node = ?2 WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, id)); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, node); !bound) return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// The addition happens inside SQL, and the count is read back in the same write transaction, so it
// includes this call's round. The limit SPLIT_MAX_ROUNDS is not applied here; callers compare the
// answer themselves.
Result<std::uint32_t> bump_split_rounds(store::WriteTx& tx, std::int64_t id) {
  auto statement = sql::prepare(tx.connection(), "UPDATE splits SET rounds = rounds + 1 WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, id)); !bound) return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  auto read = sql::prepare(tx.connection(), "SELECT rounds FROM splits WHERE id = ?1");
  if (!read) return std::unexpected(read.error());
  if (auto bound = sql::check(read->bind_i64(1, id)); !bound) return std::unexpected(bound.error());
  // A missing id passes the UPDATE unnoticed, as zero changed rows is no error there; it is this
  // read that fails.
  auto rounds = store::query_row(*read, [](const Statement& r) -> DbResult<std::uint32_t> {
    auto value = r.column_i64(0);
    if (!value) return std::unexpected(value.error());
    // At 4294967295 the UPDATE already stores 4294967296 before this check fails, so the caller
    // must roll back to keep the old count.
    if (*value < 0 || *value > 0xFFFF'FFFF) return std::unexpected(DbError::out_of_range(0, *value));
    return static_cast<std::uint32_t>(*value);
  });
  if (!rounds) return std::unexpected(SyncError::from_db(rounds.error()));
  return *rounds;
}

}  // namespace kestrove::sync::store::tables
