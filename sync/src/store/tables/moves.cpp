/*
 * Keeps the local SQLite record of moving items between units, joining three tables to the outbox:
 * a move row is written as pending, its outbox operations are tied to it by role, and a separate
 * row tells where the old item goes. That last row starts without a time and becomes visible to
 * the lookups in either direction once the create has landed and a time is set. Later steps count,
 * rebase or cancel the move's deletes by their outbox state and take the move out of pending. The
 * writers guard their updates with a state or NULL test in the WHERE clause, so a row that has
 * already moved on is left as it is. Errors come back as values, and the caller's transaction
 * decides whether the steps stand or fall together.
 */
#include "store/tables/moves.h"

#include <limits>
#include <string>
#include <utility>

#include "kestrove/sync/model/outcome.h"

#include "store/model/codecs.h"
#include "store/outbox/tables.h"
#include "store/sql_internal.h"

namespace kestrove::sync::store::tables {
namespace {

namespace sql = store::sql;

// The deletes of one move (any unit), as a subquery on ?N.
constexpr std::string_view kDeletesOf = "SELECT op_id FROM op_deps WHERE move_id = ?%d AND role = 'delete'";

// Puts the parameter number into the template, so deletes_of(1) ends in "move_id = ?1 AND role =
// 'delete'". Only the number is written into the text; the move id itself is still bound. A
// statement that uses the result more than once with the same number needs one bind for all of
// them.
std::string deletes_of(int parameter) {
  std::string text(kDeletesOf);
  text.replace(text.find("%d"), 2, std::to_string(parameter));
  return text;
}

// Runs a counting query whose ?1 is the move id. `unit` is bound to ?2 when given, so the text
// must use ?2 exactly when a unit is passed: SQLite refuses to bind a parameter the statement does
// not have, and an unbound one reads as NULL and matches nothing.
Result<std::int64_t> count(store::Connection& connection, const std::string& text, std::int64_t move_id,
                           const core::Id16* unit = nullptr) {
  auto statement = sql::prepare(connection, text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, move_id)); !bound) return std::unexpected(bound.error());
  if (unit) {
    if (auto bound = sql::bind_id(*statement, 2, *unit); !bound) return std::unexpected(bound.error());
  }
  auto n = sql::read_first(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!n) return std::unexpected(n.error());
  // A plain count(*) gives one row even when nothing matches, so the 0 here is a fallback and not
  // the usual way to a zero.
  return n->value_or(0);
}

// Reads a folder and node pair by position, so each query behind one_item must select the folder
// first and the node second, whether they are the old or the new pair.
DbResult<ItemId> item_from(const Statement& row) {
  ItemId item;
  KESTROVE_READ_INTO(item.folder_id, col_id(row, 0));
  KESTROVE_READ_INTO(item.node_id, col_id(row, 1));
  return item;
}

// Shared by the lookup by key and the lookup by item. get_move passes a move id and no ids,
// latest_move_of passes three ids and no key; in both, the SQL numbers its parameters from ?1. The
// ids are pointers, so they must outlive the call.
Result<std::optional<MoveRow>> one_move(store::Connection& connection, const std::string& sql_text,
                                        std::initializer_list<const core::Id16*> ids,
                                        std::optional<std::int64_t> move_id) {
  auto statement = sql::prepare(connection, sql_text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_key_and_ids(*statement, move_id, ids); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, move_from);
}

// The item is bound as folder ?1 and node ?2. The SQL text decides whether that pair is matched
// against the old or the new side of `moved`, which lets the forward and backward lookups share
// this code. No matching row gives an empty optional, not an error.
Result<std::optional<ItemId>> one_item(store::Connection& connection, std::string_view sql_text, const ItemId& item) {
  auto statement = sql::prepare(connection, sql_text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, item.folder_id); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, item.node_id); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, item_from);
}

}  // namespace

// Reads by column position, so the SELECT list must be kMoveColumns in its declared order; a new
// column has to be added there and here together.
DbResult<MoveRow> move_from(const Statement& row) {
  MoveRow move;
  // The outcome first: an unknown text fails the row before anything else is read.
  auto code = row.column_text(4);
  if (!code) return std::unexpected(code.error());
  KESTROVE_READ_INTO(move.move_id, row.column_i64(0));
  KESTROVE_READ_INTO(move.source_folder, col_id(row, 1));
  KESTROVE_READ_INTO(move.source_node, col_id(row, 2));
  KESTROVE_READ_INTO(move.target_folder, col_id(row, 3));
  // A text that matches no outcome becomes a conversion error on column 4. Without this the row
  // would keep the default Pending and look like a move still to be settled.
  auto outcome = model::move_outcome_from_code(*code);
  if (!outcome) return std::unexpected(DbError::conversion(4));
  move.outcome = *outcome;
  KESTROVE_READ_INTO(move.created_ms, row.column_i64(5));
  return move;
}

// NULL for move_id leaves the choice of id to SQLite, and RETURNING hands it back from the same
// statement. The row starts as 'pending', which is the state set_move_outcome_code requires.
Result<std::int64_t> insert_move(store::WriteTx& tx, const ItemId& source, const core::Id16& target,
                                 std::int64_t now_ms) {
  auto statement = sql::prepare(tx.connection(),
                                "INSERT INTO moves (move_id, source_folder, source_node, target_folder, outcome, "
                                "created_ms) VALUES (NULL, ?1, ?2, ?3, 'pending', ?4) RETURNING move_id");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  // The list is built in full before the loop starts, so every bind is tried and the first failure
  // in parameter order is the one returned.
  for (const auto& bound : {sql::bind_id(s, 1, source.folder_id), sql::bind_id(s, 2, source.node_id),
                            sql::bind_id(s, 3, target), sql::check(s.bind_i64(4, now_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto id = sql::read_first(s, [](const Statement& row) { return row.column_i64(0); });
  if (!id) return std::unexpected(id.error());
  // Two layers are unpacked here: the outer result tells whether the query ran, the inner optional
  // whether it gave a row. An insert without a returned id is reported as NoRows, since the caller
  // could not tie any operation to the move.
  if (!*id) return std::unexpected(SyncError::from_db(DbError::of(DbError::Kind::NoRows)));
  return **id;
}

// The role is stored without a check. The queries here compare it with the literal texts 'create',
// 'delete' and 'mark', so a differently spelled role would be stored and then passed over by them.
// Use the kRole constants.
Result<void> insert_op_dep(store::WriteTx& tx, std::int64_t move_id, std::int64_t op_id, std::string_view role) {
  auto statement = sql::prepare(tx.connection(), "INSERT INTO op_deps (move_id, op_id, role) VALUES (?1, ?2, ?3)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound(
          {statement->bind_i64(1, move_id), statement->bind_i64(2, op_id), statement->bind_text(3, role)});
      !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// OR REPLACE deletes a row that clashes on a unique key before inserting, and its time goes with
// it. If that row was committed, the destination it held is no longer found by destination_of
// until commit_moved sets a time on the new one.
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

// Finds the row by its planned place, not by the old item. With planned node P and landed node L,
// a row (F, P, NULL) becomes (F, L, 1000) for at_ms 1000. A second call with P changes nothing,
// because the time is now set, and returns false; false is therefore not an error. The create may
// land on the planned node itself, and then just the time changes.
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
  return *changed > 0;
}

// After this, commit_moved must be called with `new_planned`, since it looks the row up by its
// current new_node. Finding no planned row counts as success, and a row that has a time keeps its
// node.
Result<void> replan_moved(store::WriteTx& tx, const core::Id16& new_folder, const core::Id16& old_planned,
                          const core::Id16& new_planned) {
  auto statement = sql::prepare(
      tx.connection(), "UPDATE moved SET new_node = ?3 WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NULL");
  if (!statement) return std::unexpected(statement.error());
  auto& s = *statement;
  for (const auto& bound :
       {sql::bind_id(s, 1, new_folder), sql::bind_id(s, 2, old_planned), sql::bind_id(s, 3, new_planned)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = sql::run(s); !done) return std::unexpected(done.error());
  return {};
}

// Answers for any role, marks included. An operation that belongs to no move gives an empty
// optional.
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

// The columns come from kOutboxColumns because outbox_from reads them by position. A move without
// creates, or an unknown move id, gives an empty vector.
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

// Newest is judged by move_id and not by created_ms, so a clock that was set back does not change
// the answer: of move 8 created at 5000 and move 9 created at 4000, move 9 is returned.
Result<std::optional<MoveRow>> latest_move_of(store::Connection& connection, const ItemId& source,
                                              const core::Id16& target) {
  return one_move(connection,
                  "SELECT " + std::string(kMoveColumns) +
                      " FROM moves WHERE source_folder = ?1 AND source_node = ?2 AND target_folder = ?3 "
                      "ORDER BY move_id DESC LIMIT 1",
                  {&source.folder_id, &source.node_id, &target}, std::nullopt);
}

// There is no ORDER BY, so if several committed rows match, which one comes back is not defined.
// Use latest_destination_of where the order matters.
Result<std::optional<ItemId>> destination_of(store::Connection& connection, const ItemId& old_item) {
  return one_item(
      connection,
      "SELECT new_folder, new_node FROM moved WHERE old_folder = ?1 AND old_node = ?2 AND at_ms IS NOT NULL", old_item);
}

// Sorts by commit time: with rows landed at 100 and 250, the one at 250 is returned.
Result<std::optional<ItemId>> latest_destination_of(store::Connection& connection, const ItemId& old_item) {
  return one_item(
      connection,
      "SELECT new_folder, new_node FROM moved WHERE old_folder = ?1 AND old_node = ?2 AND at_ms IS NOT NULL "
      "ORDER BY at_ms DESC LIMIT 1",
      old_item);
}

// Goes back a single step. If A moved to B and B to C, origin_of(C) gives B, and a second call is
// needed to reach A. Different old items can lead to the same new one, hence the sort by time.
Result<std::optional<ItemId>> origin_of(store::Connection& connection, const ItemId& new_item) {
  return one_item(
      connection,
      "SELECT old_folder, old_node FROM moved WHERE new_folder = ?1 AND new_node = ?2 AND at_ms IS NOT NULL "
      "ORDER BY at_ms DESC LIMIT 1",
      new_item);
}

// Looks for creates of moves in the unit that are done or in conflict (states 4 and 5), newest
// first, and takes the first whose outcome names exactly this item. The SQL text match can also
// hit a row that mentions the node elsewhere in its JSON, which is why each row is parsed and
// compared again below.
Result<std::optional<LeftByMove>> left_by_move(store::Connection& connection, const core::Id16& unit,
                                               const core::Id16& node) {
  // The text filter only narrows the rows; the parsed outcome decides.
  auto statement = sql::prepare(
      connection, "SELECT " + std::string(outbox::kOutboxColumns) +
                      " FROM outbox WHERE folder_id = ?1 AND state IN (4, 5) AND instr(outcome_json, ?2) > 0 "
                      "AND op_id IN (SELECT op_id FROM op_deps WHERE role = 'create') ORDER BY op_id DESC");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return std::unexpected(bound.error());
  // The search is a case-sensitive text match, so to_uuid_text must spell the id just as the
  // outcome JSON does; otherwise the row is dropped before it can be parsed.
  if (auto bound = sql::check(statement->bind_text(2, node.to_uuid_text())); !bound)
    return std::unexpected(bound.error());
  auto rows = sql::read_all(*statement, outbox::outbox_from);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Dereferencing outcome_json relies on the WHERE clause: instr on a NULL column gives NULL,
    // which is not greater than 0, so a row without an outcome does not get this far. Keep that
    // filter, or test for a value here.
    const auto item = model::outcome_item(*row.outcome_json);
    if (!item || item->folder_id != unit || item->node_id != node) continue;
    const auto version = model::outcome_version(*row.outcome_json);
    // The newest matching row settles the answer even when it has no version or hash. If operation
    // 9 landed without a version and the older operation 5 made version 12, the result is none,
    // because 12 no longer describes the latest landing.
    if (!version || !row.content_hash) return std::nullopt;
    return LeftByMove{*version, *row.content_hash};
  }
  return std::nullopt;
}

// The three groups overlap and do not add up to the total. For deletes in states 1, 2 and 7,
// NotQueued gives 2 (states 2 and 7), Open gives 2 (states 1 and 2) and Cancelled gives 1. A new
// enum value would fall into the last branch and count as Cancelled.
Result<std::int64_t> count_move_deletes(store::Connection& connection, std::int64_t move_id, MoveDeletes which) {
  const char* state = which == MoveDeletes::NotQueued ? "state != 1"
                      : which == MoveDeletes::Open    ? "state IN (1, 2, 3)"
                                                      : "state = 7";
  // The joined parts are fixed texts chosen here; the move id is the only outside value and is
  // bound.
  return count(connection, "SELECT count(*) FROM outbox WHERE op_id IN (" + deletes_of(1) + ") AND " + state, move_id);
}

// The move's own operations are left out whatever their role; its mark is a rename in the source
// unit and would otherwise count as a change by the user. The two halves take different states: a
// modify or rename counts while open (1, 2, 3), a create under a source also when in conflict or
// failed (5, 6). With source node D, an open rename of D and a failed create under D give 2, while
// a failed rename of D adds nothing.
Result<std::int64_t> own_changes_on_sources(store::Connection& connection, std::int64_t move_id,
                                            const core::Id16& unit) {
  // Used twice in the query below, both times on ?1, so the single bind of the move id in count()
  // fills each copy as well as the NOT IN.
  const std::string sources = "SELECT node_id FROM outbox WHERE op_id IN (" + deletes_of(1) + ")";
  return count(connection,
               "SELECT count(*) FROM outbox WHERE folder_id = ?2 "
               "AND op_id NOT IN (SELECT op_id FROM op_deps WHERE move_id = ?1) "
               "AND ((kind IN (3, 4) AND state IN (1, 2, 3) AND node_id IN (" +
                   sources +
                   ")) "
                   "OR (kind IN (1, 2, 7) AND state IN (1, 2, 3, 5, 6) AND parent_id IN (" +
                   sources + ")))",
               move_id, &unit);
}

// The unit is matched on the outbox row, so this lists operations that run in the unit, whichever
// move they belong to. Marks are included here, unlike in the two functions that follow. A move 4
// with open mark 10 and open delete 11 gives (4, 10) and (4, 11).
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> open_move_deletes_in(store::Connection& connection,
                                                                                const core::Id16& unit) {
  auto statement = sql::prepare(connection,
                                "SELECT d.move_id, d.op_id FROM op_deps d JOIN outbox o ON o.op_id = d.op_id "
                                "WHERE d.role IN ('delete', 'mark') AND o.folder_id = ?1 AND o.state IN (1, 2, 3) "
                                "ORDER BY d.move_id, d.op_id");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return std::unexpected(bound.error());
  return sql::read_all(*statement, [](const Statement& row) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
    std::pair<std::int64_t, std::int64_t> pair;
    KESTROVE_READ_INTO(pair.first, row.column_i64(0));
    KESTROVE_READ_INTO(pair.second, row.column_i64(1));
    return pair;
  });
}

// The join gives a row per open delete, and DISTINCT folds them, so a move with three open deletes
// is listed once. A move with just a mark still open is not listed.
Result<std::vector<std::int64_t>> moves_with_open_deletes(store::Connection& connection, const core::Id16& unit) {
  auto statement = sql::prepare(connection,
                                "SELECT DISTINCT d.move_id FROM op_deps d JOIN outbox o ON o.op_id = d.op_id "
                                "WHERE d.role = 'delete' AND o.folder_id = ?1 AND o.state IN (1, 2, 3) "
                                "ORDER BY d.move_id");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return std::unexpected(bound.error());
  return sql::read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
}

// Same test as moves_with_open_deletes, but EXISTS can stop at the first match, which suits a
// caller that needs a plain yes or no.
Result<bool> has_open_move_deletes(store::Connection& connection, const core::Id16& unit) {
  auto statement = sql::prepare(connection,
                                "SELECT EXISTS (SELECT 1 FROM op_deps d JOIN outbox o ON o.op_id = d.op_id "
                                "WHERE d.role = 'delete' AND o.folder_id = ?1 AND o.state IN (1, 2, 3))");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return std::unexpected(bound.error());
  auto found = sql::read_first(*statement, [](const Statement& row) { return row.column_bool(0); });
  if (!found) return std::unexpected(found.error());
  return found->value_or(false);
}

// Changes the base only where it still equals `from`: going from 7 to 8, an open delete on base 7
// gets 8 and one on base 6 stays at 6. No matching row is still success, so the caller does not
// learn whether anything was rebased. A repeat of the same step finds no delete on 7 that it
// already moved.
Result<void> rebase_move_delete(store::WriteTx& tx, std::int64_t move_id, const core::Id16& node, std::uint64_t from,
                                std::uint64_t to) {
  // SQLite integers are signed 64-bit. A version above that maximum would turn negative in the
  // casts below and be compared or stored as another number, so it is refused before the statement
  // is prepared.
  if (from > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      to > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(SyncError::storage_kind("versie buiten bereik"));
  auto statement = sql::prepare(tx.connection(),
                                "UPDATE outbox SET base_version = ?4 WHERE node_id = ?2 AND base_version = ?3 "
                                "AND state IN (1, 2, 3) AND op_id IN (" +
                                    deletes_of(1) + ")");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, move_id)); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, node); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::all_bound({statement->bind_i64(3, static_cast<std::int64_t>(from)),
                                   statement->bind_i64(4, static_cast<std::int64_t>(to))});
      !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Matches on the destination, so planned rows of several old items are removed together if they
// point at the same node. The NULL test keeps the committed rows, which still answer where an item
// went.
Result<void> forget_planned_moved(store::WriteTx& tx, const core::Id16& new_folder, const core::Id16& new_node) {
  auto statement =
      sql::prepare(tx.connection(), "DELETE FROM moved WHERE at_ms IS NULL AND new_folder = ?1 AND new_node = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, new_folder); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, new_node); !bound) return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// The first outcome wins: after a move was set to 'duplicate', a later 'cancelled' matches no row
// and returns false. An unknown move id gives false too. The text is not checked here, but
// move_from rejects an unknown one when the row is next read, so pass the exact code of an
// outcome.
Result<bool> set_move_outcome_code(store::WriteTx& tx, std::int64_t move_id, std::string_view code) {
  auto statement =
      sql::prepare(tx.connection(), "UPDATE moves SET outcome = ?2 WHERE move_id = ?1 AND outcome = 'pending'");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound({statement->bind_i64(1, move_id), statement->bind_text(2, code)}); !bound)
    return std::unexpected(bound.error());
  auto changed = sql::run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The state test is part of the UPDATE itself, so an operation that has begun uploading is not
// cancelled. The call succeeds either way; a caller that needs to know must read the state
// afterwards, for instance with count_move_deletes.
Result<void> cancel_op_if_queued(store::WriteTx& tx, std::int64_t op_id, std::string_view outcome_json,
                                 std::string_view error) {
  auto statement = sql::prepare(
      tx.connection(), "UPDATE outbox SET state = 7, outcome_json = ?2, error = ?3 WHERE op_id = ?1 AND state = 1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound(
          {statement->bind_i64(1, op_id), statement->bind_text(2, outcome_json), statement->bind_message(3, error)});
      !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Sets the state and the error but leaves outcome_json alone, so what was recorded about the
// conflict or failure stays readable after the cancel.
Result<void> cancel_op_if_standing(store::WriteTx& tx, std::int64_t op_id, std::string_view error) {
  auto statement =
      sql::prepare(tx.connection(), "UPDATE outbox SET state = 7, error = ?2 WHERE op_id = ?1 AND state IN (5, 6)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound({statement->bind_i64(1, op_id), statement->bind_message(2, error)}); !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// Does in one statement what cancel_op_if_standing does for a single operation, for the move's
// deletes and marks in any unit. Open operations and the creates are not touched, and outcome_json
// is kept.
Result<void> cancel_standing_move_deletes(store::WriteTx& tx, std::int64_t move_id, std::string_view error) {
  auto statement = sql::prepare(tx.connection(),
                                "UPDATE outbox SET state = 7, error = ?2 WHERE op_id IN (SELECT op_id FROM op_deps "
                                "WHERE move_id = ?1 AND role IN ('delete', 'mark')) AND state IN (5, 6)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::all_bound({statement->bind_i64(1, move_id), statement->bind_message(2, error)}); !bound)
    return std::unexpected(bound.error());
  if (auto done = sql::run(*statement); !done) return std::unexpected(done.error());
  return {};
}

// One statement serves both uses: without a source node ?3 is NULL and the first half of the OR
// lets every node through, otherwise the second half compares it. ?3 must be bound in both cases.
Result<std::vector<std::int64_t>> cancelled_moves(store::Connection& connection, const core::Id16& source,
                                                  const std::optional<core::Id16>& source_node,
                                                  const core::Id16& target) {
  auto statement = sql::prepare(connection,
                                "SELECT move_id FROM moves WHERE source_folder = ?1 AND target_folder = ?2 "
                                "AND outcome = 'cancelled' AND (?3 IS NULL OR source_node = ?3) ORDER BY move_id");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {sql::bind_id(*statement, 1, source), sql::bind_id(*statement, 2, target),
                            sql::bind_opt_id(*statement, 3, source_node)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return sql::read_all(*statement, [](const Statement& row) { return row.column_i64(0); });
}

// Any node in the folder with this hash counts, not just the moved item, so a copy under another
// node also gives true. The hash is compared as a blob, byte for byte.
Result<bool> content_in_source(store::Connection& connection, const core::Id16& source,
                               const outbox::Hash32& content_hash) {
  auto statement =
      sql::prepare(connection, "SELECT EXISTS (SELECT 1 FROM nodes WHERE folder_id = ?1 AND content_hash = ?2)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, source); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::check(statement->bind_blob(2, content_hash)); !bound) return std::unexpected(bound.error());
  auto found = sql::read_first(*statement, [](const Statement& row) { return row.column_bool(0); });
  if (!found) return std::unexpected(found.error());
  return found->value_or(false);
}

// The window is on when the move was written, not on when it turned out to be a duplicate, and its
// start is included: with moves created at 1000 and 2000 and since_ms 2000, the count is 1.
Result<std::uint32_t> count_duplicate_moves_of(store::Connection& connection, const ItemId& item,
                                               const core::Id16& target, std::int64_t since_ms) {
  auto statement = sql::prepare(connection,
                                "SELECT count(*) FROM moves WHERE source_folder = ?1 AND source_node = ?2 "
                                "AND target_folder = ?3 AND outcome = 'duplicate' AND created_ms >= ?4");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& bound : {sql::bind_id(*statement, 1, item.folder_id), sql::bind_id(*statement, 2, item.node_id),
                            sql::bind_id(*statement, 3, target), sql::check(statement->bind_i64(4, since_ms))}) {
    if (!bound) return std::unexpected(bound.error());
  }
  auto n = sql::read_first(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!n) return std::unexpected(n.error());
  // SQLite counts in 64 bits; count32 brings the number to the 32-bit return type.
  return sql::count32(n->value_or(0));
}

// Does not filter on state, so the row can be a cancelled or finished delete, and the caller has
// to look at the state before acting on it. Marks on the same node are left out by the role test.
Result<std::optional<outbox::OutboxRow>> delete_of_move(store::Connection& connection, std::int64_t move_id,
                                                        const core::Id16& node) {
  auto statement = sql::prepare(connection, "SELECT " + std::string(outbox::kOutboxColumns) +
                                                " FROM outbox WHERE node_id = ?2 AND op_id IN (SELECT op_id FROM "
                                                "op_deps WHERE move_id = ?1 AND role = 'delete') "
                                                "ORDER BY op_id DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::check(statement->bind_i64(1, move_id)); !bound) return std::unexpected(bound.error());
  if (auto bound = sql::bind_id(*statement, 2, node); !bound) return std::unexpected(bound.error());
  return sql::read_first(*statement, outbox::outbox_from);
}

}  // namespace kestrove::sync::store::tables
