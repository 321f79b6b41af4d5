/*
 * Answers questions about outbox rows: which operations are open for a folder or node, which
 * creates should show although the nodes table lacks them, and which spool names are in use. Most
 * functions only supply a condition and its parameters; shared helpers bind them in order and turn
 * the result into full rows, one optional row or a count. The state lists carry the meaning: 1, 2,
 * 3 is the narrowest open set, and other questions add 5 or 6. A change to one list usually has to
 * be weighed against its sibling queries. Nothing here writes.
 */
#include "store/outbox/queries.h"

#include <algorithm>
#include <iterator>

#include "store/outbox/store_names_internal.h"
#include "store/outbox/tables.h"
#include "store/model/codecs.h"

namespace kestrove::sync::outbox {
namespace {


// The argument must begin with a space, or the last column name would run into FROM. The fixed
// column list is what lets collect hand every such result to outbox_from.
std::string select_rows(std::string_view from_and_conditions) {
  return "SELECT " + std::string(kOutboxColumns) + std::string(from_and_conditions);
}

// One parameter binding, in order; ids as 16-byte blobs.
struct Param {
  enum class Type { Id, Int } type;
  core::Id16 id;
  std::int64_t value = 0;
};
Param id(const core::Id16& value) { return {Param::Type::Id, value, 0}; }
Param integer(std::int64_t value) { return {Param::Type::Int, {}, value}; }

Result<void> bind_all(Statement& statement, std::initializer_list<Param> params) {
  // SQLite numbers parameters from 1, so the first entry of the list becomes ?1. A number used
  // several times in the text, as ?2 often is below, is bound once.
  int index = 1;
  for (const auto& param : params) {
    Result<void> bound;
    switch (param.type) {
      case Param::Type::Id:
        bound = bind_id(statement, index, param.id);
        break;
      case Param::Type::Int:
        bound = check(statement.bind_i64(index, param.value));
        break;
    }
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Expects a bound statement that has not been stepped. An error on any row discards the ones
// already read, so the result is either complete or an error.
Result<std::vector<OutboxRow>> collect(Statement& statement) {
  std::vector<OutboxRow> rows;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return rows;
    auto row = outbox_from(statement);
    if (!row) return std::unexpected(SyncError::from_db(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Several rows through the statement cache (these run in every push and listing).
Result<std::vector<OutboxRow>> rows_cached(Connection& connection, const std::string& sql,
                                           std::initializer_list<Param> params) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_all(*statement, params); !bound) return std::unexpected(bound.error());
  return collect(*statement);
}

// At most one row, prepared on each call.
Result<std::optional<OutboxRow>> one_row(Connection& connection, const std::string& sql,
                                         std::initializer_list<Param> params) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_all(*statement, params); !bound) return std::unexpected(bound.error());
  // All rows are read before the first is taken, so the SQL itself should end in LIMIT 1 and carry
  // the ORDER BY that decides which row wins.
  auto rows = collect(*statement);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<OutboxRow>{};
  return std::optional<OutboxRow>{std::move(rows->front())};
}

// A COUNT(*) read as a signed integer, through the statement cache (the per-node questions run once per item
// of a large move).
Result<std::uint64_t> count(Connection& connection, std::string_view sql, std::initializer_list<Param> params) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_all(*statement, params); !bound) return std::unexpected(bound.error());
  // COUNT gives a row even when nothing matches, so NoRows needs no case of its own here and zero
  // is an ordinary answer.
  auto value = query_row(*statement, [](const Statement& row) { return col_u64(row, 0); });
  if (!value) return std::unexpected(SyncError::from_db(value.error()));
  return *value;
}

// The settled creates under the parent still waiting for their nodes row. The full condition is repeated, so
// a row reaches the answer only when it is visible.
const std::string kUnpulledCreatesUnder =
    " FROM outbox o\n"
    "WHERE o.op_id IN (SELECT op_id FROM unpulled_creates WHERE folder_id = ?1 AND parent_id = ?2)\n"
    "AND o.kind IN (1, 2, 7) AND +o.state = 4 AND NOT EXISTS (\n"
    "SELECT 1 FROM nodes n\n"
    "WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id)\n"
    "ORDER BY o.op_id";

}  // namespace

Result<OutboxRows> open_outbox(Connection& connection, const core::Id16& unit) {
  // States 5 and 6 are left out here, unlike in pending_outbox: a folder whose only row is in
  // state 6 gives an empty list here and one row there.
  return rows_cached(connection, select_rows(" FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3) ORDER BY op_id"),
                     {id(unit)});
}

Result<OutboxRows> pending_outbox(Connection& connection, const std::optional<core::Id16>& unit) {
  // Two statements: "?1 IS NULL OR folder_id = ?1" would keep SQLite from using either index.
  if (unit) {
    return rows_cached(connection,
                       select_rows(" FROM outbox WHERE folder_id = ?1 AND state IN (1, 2, 3, 5, 6) ORDER BY op_id"),
                       {id(*unit)});
  }
  return rows_cached(connection, select_rows(" FROM outbox WHERE state IN (1, 2, 3, 5, 6) ORDER BY op_id"), {});
}

Result<OutboxRows> open_ops_of_node(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  // The unary + keeps SQLite from using an index on folder_id or state, which leaves the lookup to
  // the node columns. Without it the planner could walk all the open rows of a folder to find
  // those of one node.
  return rows_cached(connection,
                     select_rows(" FROM outbox WHERE +folder_id = ?1 AND (node_id = ?2 OR effective_node_id = ?2)\n"
                                 "AND +state IN (1, 2, 3, 5, 6) ORDER BY op_id"),
                     {id(unit), id(node)});
}

Result<OutboxRows> outbox_referencing(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  // There is no condition on state, so closed rows come back as well. The parent_id term also
  // brings in operations on other nodes that name this one as their parent.
  return rows_cached(connection,
                     select_rows(" FROM outbox WHERE +folder_id = ?1\n"
                                 "AND (node_id = ?2 OR effective_node_id = ?2 OR parent_id = ?2)\n"
                                 "ORDER BY op_id"),
                     {id(unit), id(node)});
}

Result<std::optional<OutboxRow>> latest_op_of_kind(Connection& connection, const core::Id16& unit,
                                                   const core::Id16& node, std::int64_t kind_code) {
  // Ids are compared, not creation times: the highest op_id wins, whatever state that row is in.
  // Only node_id is matched, so a row that knows the node just as its effective id is not found.
  return one_row(connection,
                 select_rows(" FROM outbox WHERE +folder_id = ?1 AND node_id = ?2 AND kind = ?3\n"
                             "ORDER BY op_id DESC LIMIT 1"),
                 {id(unit), id(node), integer(kind_code)});
}

Result<OutboxRows> open_creates_under(Connection& connection, const core::Id16& unit, const core::Id16& parent) {
  // Only direct children match, since parent_id is compared with this one parent; creates deeper
  // in the tree need a call for each level.
  return rows_cached(connection,
                     select_rows(" FROM outbox WHERE +folder_id = ?1 AND parent_id = ?2 AND kind IN (1, 2, 7)\n"
                                 "AND state IN (1, 2, 3, 5, 6) ORDER BY op_id"),
                     {id(unit), id(parent)});
}

Result<OutboxRows> visible_creates_under(Connection& connection, const core::Id16& unit, const core::Id16& parent) {
  // Two disjoint halves, each through its own index (pending creates: outbox_by_parent; settled ones:
  // unpulled_creates), merged in op_id order. One compound statement ran ten times slower in SQLite.
  auto pending = open_creates_under(connection, unit, parent);
  if (!pending) return pending;
  // This half accepts state 4 alone and the other half 1, 2, 3, 5 and 6, so no row can be in both
  // and the merge needs no check for duplicates.
  auto unpulled = rows_cached(connection, select_rows(kUnpulledCreatesUnder), {id(unit), id(parent)});
  if (!unpulled) return unpulled;
  OutboxRows rows;
  rows.reserve(pending->size() + unpulled->size());
  // merge requires both inputs to be sorted by op_id already, which the ORDER BY in each query
  // provides: 3, 9 and 5 become 3, 5, 9. Dropping either ORDER BY would break the order of the
  // result.
  std::ranges::merge(*pending, *unpulled, std::back_inserter(rows), {}, &OutboxRow::op_id,
                     &OutboxRow::op_id);
  return rows;
}

Result<std::optional<OutboxRow>> visible_create_of(Connection& connection, const core::Id16& unit,
                                                   const core::Id16& node) {
  // A create in state 4 counts only until its nodes row exists, and one in state 7 never does;
  // every other state qualifies. If the node has several such creates, the highest op_id is taken.
  return one_row(connection,
                 select_rows(" FROM outbox o\n"
                             "WHERE +o.folder_id = ?1 AND o.node_id = ?2 AND o.kind IN (1, 2, 7)\n"
                             "AND (o.state NOT IN (4, 7)\n"
                             "OR (o.state = 4 AND NOT EXISTS (\n"
                             "SELECT 1 FROM nodes n\n"
                             "WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id)))\n"
                             "ORDER BY o.op_id DESC LIMIT 1"),
                 {id(unit), id(node)});
}

Result<OutboxRows> done_creates_without_row(Connection& connection) {
  // The same test as for a single parent, but over every folder. unpulled_creates only narrows the
  // candidates; the kind, state and NOT EXISTS conditions decide, so an entry that has since
  // gained its nodes row is left out.
  return rows_cached(connection,
                     select_rows(" FROM outbox o\n"
                                 "WHERE o.op_id IN (SELECT op_id FROM unpulled_creates)\n"
                                 "AND o.kind IN (1, 2, 7) AND +o.state = 4 AND NOT EXISTS (\n"
                                 "SELECT 1 FROM nodes n\n"
                                 "WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id)\n"
                                 "ORDER BY o.op_id"),
                     {});
}

Result<bool> has_unsent_op(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  // State 5 is missing on purpose of the question: a node whose only operation is in state 5 gives
  // false here and true from has_pending_op.
  auto n = count(connection,
                 "SELECT COUNT(*) FROM outbox\n"
                 "WHERE +folder_id = ?1 AND (node_id = ?2 OR effective_node_id = ?2)\n"
                 "AND +state IN (1, 2, 3, 6)",
                 {id(unit), id(node)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> has_pending_op(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  // These are the conditions of open_ops_of_node, so the answer is true exactly when that list
  // would have a row, without decoding any. Keep the two in step.
  auto n = count(connection,
                 "SELECT COUNT(*) FROM outbox\n"
                 "WHERE +folder_id = ?1 AND (node_id = ?2 OR effective_node_id = ?2)\n"
                 "AND +state IN (1, 2, 3, 5, 6)",
                 {id(unit), id(node)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> has_open_create_under(Connection& connection, const core::Id16& unit, const core::Id16& parent) {
  // Mirrors open_creates_under in the same way; a state or kind added to one belongs in the other
  // too.
  auto n = count(connection,
                 "SELECT COUNT(*) FROM outbox\n"
                 "WHERE +folder_id = ?1 AND parent_id = ?2 AND kind IN (1, 2, 7)\n"
                 "AND state IN (1, 2, 3, 5, 6)",
                 {id(unit), id(parent)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<std::optional<std::int64_t>> last_done_delete(Connection& connection, const core::Id16& unit,
                                                     const core::Id16& node) {
  // Kind 5 in state 4 is matched by node_id alone, and the highest op_id wins. Only the id is
  // selected, so the row is read directly instead of through collect.
  auto statement =
      prepare(connection,
              "SELECT op_id FROM outbox WHERE +folder_id = ?1 AND node_id = ?2 AND kind = 5 AND +state = 4\n"
              "ORDER BY op_id DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_all(*statement, {id(unit), id(node)}); !bound) return std::unexpected(bound.error());
  auto op_id = query_row(*statement, [](const Statement& row) { return row.column_i64(0); });
  if (!op_id) {
    // No such delete is an ordinary answer and becomes an empty optional; other errors still reach
    // the caller.
    if (op_id.error().kind == DbError::Kind::NoRows) return std::optional<std::int64_t>{};
    return std::unexpected(SyncError::from_db(op_id.error()));
  }
  return std::optional<std::int64_t>{*op_id};
}

Result<std::uint64_t> count_unsent_outbox(Connection& connection) {
  // Counts over all folders and leaves out state 6, which has_unsent_op does include, so the two
  // can disagree about the same row.
  return count(connection, "SELECT count(*) FROM outbox WHERE state IN (1, 2, 3)", {});
}

Result<std::uint64_t> count_failed_with_spool(Connection& connection) {
  return count(connection, "SELECT count(*) FROM outbox WHERE state = 6 AND spool_name IS NOT NULL", {});
}

// INDEXED BY makes SQLite reject the statement when the named index is missing or unusable, so
// renaming or dropping either index breaks this call outright instead of slowing it down. In state
// 6 kinds 1 and 2 qualify, in state 7 only kind 2.
Result<std::set<core::Id16>> unplaced_create_nodes(Connection& connection, const core::Id16& unit,
                                                   const std::set<core::Id16>& among) {
  // One lookup per id asked about, by node and by effective id: never a walk over every create ever cancelled.
  auto statement = prepare(connection,
                           "SELECT node_id, effective_node_id FROM outbox INDEXED BY outbox_by_node\n"
                           "WHERE node_id = ?2 AND folder_id = ?1 AND ((state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2))\n"
                           "UNION ALL\n"
                           "SELECT node_id, effective_node_id FROM outbox INDEXED BY outbox_by_effective\n"
                           "WHERE effective_node_id = ?2 AND folder_id = ?1 AND ((state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2))");
  if (!statement) return std::unexpected(statement.error());
  std::set<core::Id16> ids;
  for (const auto& asked : among) {
    // One prepared statement serves every id, so it is rewound before new values are bound; on the
    // first pass this has nothing to undo.
    statement->reset();
    if (auto bound = bind_all(*statement, {id(unit), id(asked)}); !bound) return std::unexpected(bound.error());
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
      if (!*has_row) break;
      auto node = col_id(*statement, 0);
      if (!node) return std::unexpected(SyncError::from_db(node.error()));
      auto effective = col_opt_id(*statement, 1);
      if (!effective) return std::unexpected(SyncError::from_db(effective.error()));
      // Both ids of a row go in, whichever one matched, so the answer can hold ids outside among:
      // asking for B finds a row with node A and effective id B and adds both. The set also
      // absorbs a row that UNION ALL returns twice.
      ids.insert(*node);
      if (*effective) ids.insert(**effective);
    }
  }
  return ids;
}

Result<std::vector<std::string>> outbox_spool_names(Connection& connection) {
  // State is not considered, so closed rows that still carry a name are listed too. The order is
  // unspecified and repeated names are kept.
  auto statement = prepare(connection, "SELECT spool_name FROM outbox WHERE spool_name IS NOT NULL");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> names;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return names;
    auto name = statement->column_text(0);
    if (!name) return std::unexpected(SyncError::from_db(name.error()));
    names.push_back(std::move(*name));
  }
}

Result<std::uint64_t> unsent_ops(store::Store& store) {
  // For callers that hold a Store rather than a connection; with_read supplies the connection for
  // the query.
  return store.with_read([](store::Connection& connection) { return count_unsent_outbox(connection); });
}

Result<std::uint64_t> failed_with_spool(store::Store& store) {
  return store.with_read(
      [](store::Connection& connection) { return count_failed_with_spool(connection); });
}

}  // namespace kestrove::sync::outbox
