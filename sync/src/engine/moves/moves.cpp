/*
 * Keeps the records of moves between units in three tables. The moves table has a row per move
 * with its outcome, op_deps ties outbox operations to a move by role, and moved maps an old item
 * to its new place. A moved row starts as a plan with at_ms NULL and is committed once the create
 * has landed; destination_of and origin_of see committed rows only. So the order is insert_move,
 * then insert_op_dep with the id it returned, and plan_moved before commit_moved. Writers take the
 * caller's write transaction and leave the commit to it.
 */
#include "engine/moves/moves.h"

#include <string>
#include <utility>

#include "kestrove/sync/model/outcome.h"

#include "store/outbox/tables.h"
#include "store/sql_internal.h"
#include "store/tables/codecs.h"

namespace kestrove::sync::engine::moves {
namespace {

using store::DbError;
using store::DbResult;
using store::Statement;
using store::tables::col_id;
namespace sql = store::sql;

// The query must select the folder id first and the node id second. Both callers of one_item do
// so, one with the new pair and one with the old pair.
DbResult<ItemId> item_from(const Statement& row) {
  ItemId item;
  KESTROVE_READ_INTO(item.folder_id, col_id(row, 0));
  KESTROVE_READ_INTO(item.node_id, col_id(row, 1));
  return item;
}

// The query must select kMoveColumns, since move_from reads by position. The parameters come from
// either the key or the ids: get_move passes a move id and no ids, so ?1 is the move id;
// latest_move_of passes no key, so its three ids fill ?1 to ?3.
Result<std::optional<MoveRow>> one_move(store::Connection& connection, const std::string& sql_text,
                                        std::initializer_list<const core::Id16*> ids, std::optional<std::int64_t> move_id) {
  auto statement = sql::prepare(connection, sql_text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_key_and_ids(*statement, move_id, ids); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, move_from);
}

// Binds the folder to ?1 and the node to ?2, so a query passed here must use that order. No
// matching row gives none, not an error.
Result<std::optional<ItemId>> one_item(store::Connection& connection, std::string_view sql_text, const ItemId& item) {
  auto statement = sql::prepare(connection, sql_text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, item.folder_id); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, item.node_id); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, item_from);
}

}  // namespace

// Reads by position: move id, source folder, source node, target folder, outcome text, creation
// time. A change to the order in kMoveColumns must be made here too.
DbResult<MoveRow> move_from(const Statement& row) {
  MoveRow move;
  // The outcome first: an unknown text fails the row before anything else is read.
  auto code = row.column_text(4);
  if (!code) return std::unexpected(code.error());
  KESTROVE_READ_INTO(move.move_id, row.column_i64(0));
  KESTROVE_READ_INTO(move.source_folder, col_id(row, 1));
  KESTROVE_READ_INTO(move.source_node, col_id(row, 2));
  KESTROVE_READ_INTO(move.target_folder, col_id(row, 3));
  auto outcome = model::move_outcome_from_code(*code);
  // An outcome text the model does not know fails the row with a conversion error on column 4, so
  // a caller does not get a move with a default outcome in its place.
  if (!outcome) return std::unexpected(DbError::conversion(4));
  move.outcome = *outcome;
  KESTROVE_READ_INTO(move.created_ms, row.column_i64(5));
  return move;
}

// Passes NULL as the key so that the database assigns it, and reads it back through RETURNING in
// the same statement. The move starts as 'pending'.
Result<std::int64_t> insert_move(store::WriteTx& tx, const ItemId& source, const core::Id16& target,
                                 std::int64_t now_ms) {
  auto statement = sql::prepare(tx.connection(),
                                "INSERT INTO moves (move_id, source_folder, source_node, target_folder, outcome, "
                                "created_ms) VALUES (NULL, ?1, ?2, ?3, 'pending', ?4) RETURNING move_id");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  // The braced list is evaluated from left to right before the loop starts, so all four binds run
  // and the first failure among them is the one returned.
  for (const auto& bound : {sql::bind_id(s, 1, source.folder_id), sql::bind_id(s, 2, source.node_id),
                            sql::bind_id(s, 3, target), sql::check(s.bind_i64(4, now_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto id = sql::read_first(s, [](const Statement& row) { return row.column_i64(0); });
  if (!id) return std::unexpected(id.error());
  // The insert should give back one row with its id. No row becomes a NoRows error, as the caller
  // needs a real id to link the operations to.
  if (!*id) return std::unexpected(SyncError::from_db(DbError::of(DbError::Kind::NoRows)));
  return **id;
}

// The role decides how the operation counts later: ops_of_move picks the rows with role 'create',
// and note_settled treats create, mark and delete each in its own way.
Result<void> insert_op_dep(store::WriteTx& tx, std::int64_t move_id, std::int64_t op_id, std::string_view role) {
  auto statement = sql::prepare(tx.connection(), "INSERT INTO op_deps (move_id, op_id, role) VALUES (?1, ?2, ?3)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound({statement->bind_i64(1, move_id), statement->bind_i64(2, op_id),
                                   statement->bind_text(3, role)});
      !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Stores the expected destination with at_ms NULL, which keeps it out of destination_of and
// origin_of until commit_moved stamps it. A row that collides on a unique key is replaced whole,
// so an earlier destination and its time are lost.
Result<void> plan_moved(store::WriteTx& tx, const ItemId& old_item, const ItemId& new_item) {
  auto statement = sql::prepare(tx.connection(),
                                       "INSERT OR REPLACE INTO moved (old_folder, old_node, new_folder, new_node, at_ms) "
                                       "VALUES (?1, ?2, ?3, ?4, NULL)");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  for (const auto& bound : {sql::bind_id(s, 1, old_item.folder_id), sql::bind_id(s, 2, old_item.node_id),
                            sql::bind_id(s, 3, new_item.folder_id), sql::bind_id(s, 4, new_item.node_id)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = sql::run(s); !done) return std::unexpected(done.error());
  return {};
}

// Finds the plan by the node it expected and puts the node that really came about in its place. If
// N1 was planned and the create merged into N7, the row for N1 gets new_node N7 and the time
// at_ms. The at_ms IS NULL condition keeps rows that were committed before from being rewritten.
Result<bool> commit_moved(store::WriteTx& tx, const core::Id16& new_folder, const core::Id16& planned,
                          const core::Id16& landed, std::int64_t at_ms) {
  auto statement = sql::prepare(tx.connection(),
                                "UPDATE moved SET new_node = ?3, at_ms = ?4 "
                                "WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NULL");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  for (const auto& bound : {sql::bind_id(s, 1, new_folder), sql::bind_id(s, 2, planned), sql::bind_id(s, 3, landed),
                            sql::check(s.bind_i64(4, at_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto changed = sql::run(s);
  if (!changed) return std::unexpected(changed.error());
  // False means that no open plan named this node, for example because it was committed earlier;
  // that is not an error.
  return *changed > 0;
}

// Points an open plan at another node and leaves at_ms NULL. Without this a later commit_moved,
// which searches by the planned node, would not find the row under the new id. Committed rows are
// left as they are, and no match is no error.
Result<void> replan_moved(store::WriteTx& tx, const core::Id16& new_folder, const core::Id16& old_planned,
                          const core::Id16& new_planned) {
  auto statement = sql::prepare(tx.connection(),
                                "UPDATE moved SET new_node = ?3 WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NULL");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  for (const auto& bound :
       {sql::bind_id(s, 1, new_folder), sql::bind_id(s, 2, old_planned), sql::bind_id(s, 3, new_planned)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = sql::run(s); !done) return std::unexpected(done.error());
  return {};
}

// None means the operation belongs to no move. One row is read and the query sets no order, so
// callers take an operation to have one move and one role.
Result<std::optional<MoveDep>> move_of_op(store::Connection& connection, std::int64_t op_id) {
  auto statement = sql::prepare(connection, "SELECT move_id, role FROM op_deps WHERE op_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, op_id)); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, [](const Statement& row) -> DbResult<MoveDep> {
    MoveDep dep;
    KESTROVE_READ_INTO(dep.move_id, row.column_i64(0));
    KESTROVE_READ_INTO(dep.role, row.column_text(1));
    return dep;
  });
}

// Gives the creates of the move, not its deletes or marks, by ascending op id. The delete gate
// judges from these rows whether the source may be deleted.
Result<std::vector<outbox::OutboxRow>> ops_of_move(store::Connection& connection, std::int64_t move_id) {
  auto statement = sql::prepare(
      connection, "SELECT " + std::string(outbox::kOutboxColumns) +
                      " FROM outbox WHERE op_id IN (SELECT op_id FROM op_deps WHERE move_id = ?1 AND role = 'create') "
                      "ORDER BY op_id");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, move_id)); !bound) return std::unexpected(bound.error());
  return sql::read_all(*statement, outbox::outbox_from);
}

Result<std::optional<MoveRow>> get_move(store::Connection& connection, std::int64_t move_id) {
  return one_move(connection, "SELECT " + std::string(kMoveColumns) + " FROM moves WHERE move_id = ?1", {}, move_id);
}

// The highest move id counts as the newest, whatever its outcome: with moves 4 and 9 of this item
// into the same target, the result is move 9.
Result<std::optional<MoveRow>> latest_move_of(store::Connection& connection, const ItemId& source,
                                              const core::Id16& target) {
  return one_move(connection,
                  "SELECT " + std::string(kMoveColumns) +
                      " FROM moves WHERE source_folder = ?1 AND source_node = ?2 AND target_folder = ?3 "
                      "ORDER BY move_id DESC LIMIT 1",
                  {&source.folder_id, &source.node_id, &target}, std::nullopt);
}

// Follows one step. When the item was moved on from there, a second call with the result gives the
// next place, which is how gone_from_target notices a later move.
Result<std::optional<ItemId>> destination_of(store::Connection& connection, const ItemId& old_item) {
  return one_item(connection,
                  "SELECT new_folder, new_node FROM moved WHERE old_folder = ?1 AND old_node = ?2 AND at_ms IS NOT NULL",
                  old_item);
}

// Several old items can share one new node, for instance when creates merged into it, so the
// latest commit wins: of rows stamped 100 and 250 the one with 250 is returned.
Result<std::optional<ItemId>> origin_of(store::Connection& connection, const ItemId& new_item) {
  return one_item(connection,
                  "SELECT old_folder, old_node FROM moved WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NOT NULL "
                  "ORDER BY at_ms DESC LIMIT 1",
                  new_item);
}

// Tells which version and content a create of a move left at this node. It walks the matching
// creates from the newest op id down and answers from the first one whose outcome names exactly
// this unit and node.
Result<std::optional<LeftByMove>> left_by_move(store::Connection& connection, const core::Id16& unit,
                                               const core::Id16& node) {
  // The text filter only narrows the rows; the parsed outcome decides.
  auto statement = sql::prepare(
      connection, "SELECT " + std::string(outbox::kOutboxColumns) +
                      " FROM outbox WHERE folder_id = ?1 AND state IN (4, 5) AND instr(outcome_json, ?2) > 0 "
                      "AND op_id IN (SELECT op_id FROM op_deps WHERE role = 'create') ORDER BY op_id DESC");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::check(statement->bind_text(2, node.to_uuid_text())); !bound)
    return std::unexpected(bound.error());
  auto rows = sql::read_all(*statement, outbox::outbox_from);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // A NULL outcome_json makes instr give NULL, which the WHERE clause drops, so each row here
    // has an outcome to dereference.
    const auto item = model::outcome_item(*row.outcome_json);
    if (!item || item->folder_id != unit || item->node_id != node) continue;
    const auto version = model::outcome_version(*row.outcome_json);
    // The newest matching create settles the question. If its version or content hash is missing
    // the answer is none, and older creates are not tried.
    if (!version || !row.content_hash) return std::nullopt;
    return LeftByMove{*version, *row.content_hash};
  }
  return std::nullopt;
}

}  // namespace kestrove::sync::engine::moves
