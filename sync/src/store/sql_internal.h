// The statement helpers every module that reads or writes tables shares (the table modules, the outbox, the
// refresh lease): preparing, binding, running and reading statements, with every database failure converted
// once, here, with SyncError::from_db, into the SyncError the table functions return.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"

// Stores one mapped field or returns the first column error from the enclosing mapping function; keeps a row
// mapping a flat list of steps, one per column.
#define KESTROVE_READ_INTO(target, expression)                      \
  do {                                                              \
    auto taken_ = (expression);                                     \
    if (!taken_) return std::unexpected(std::move(taken_.error())); \
    (target) = std::move(*taken_);                                  \
  } while (false)

namespace kestrove::sync::store::sql {

[[nodiscard]] inline Result<Statement> prepare(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return std::move(*statement);
}

// One binding's failure as a SyncError.
[[nodiscard]] inline Result<void> check(const DbResult<void>& bound) {
  if (!bound) return std::unexpected(SyncError::from_db(bound.error()));
  return {};
}

// The first failed binding of a list evaluated in parameter order.
[[nodiscard]] inline Result<void> all_bound(std::initializer_list<DbResult<void>> bindings) {
  for (const auto& bound : bindings) {
    if (!bound) return std::unexpected(SyncError::from_db(bound.error()));
  }
  return {};
}

[[nodiscard]] inline Result<void> bind_id(Statement& statement, int index, const core::Id16& id) {
  return check(statement.bind_blob(index, id.bytes));
}

[[nodiscard]] inline Result<void> bind_opt_id(Statement& statement, int index, const std::optional<core::Id16>& id) {
  return id ? bind_id(statement, index, *id) : check(statement.bind_null(index));
}

// Binds from parameter 1 on: the integer key when given, then each id in order.
[[nodiscard]] inline Result<void> bind_key_and_ids(Statement& statement, std::optional<std::int64_t> key,
                                                   std::initializer_list<const core::Id16*> ids) {
  int index = 1;
  if (key) {
    if (auto bound = check(statement.bind_i64(index++, *key)); !bound) return bound;
  }
  for (const auto* id : ids) {
    if (auto bound = bind_id(statement, index++, *id); !bound) return bound;
  }
  return {};
}

template <class Bytes>
[[nodiscard]] Result<void> bind_opt_blob(Statement& statement, int index, const std::optional<Bytes>& bytes) {
  return bytes ? check(statement.bind_blob(index, std::span<const std::uint8_t>(*bytes)))
               : check(statement.bind_null(index));
}

// Runs a statement that returns no rows; the number of rows it changed.
[[nodiscard]] inline Result<int> run(Statement& statement) {
  auto changed = statement.execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  return *changed;
}

// Every row of the statement mapped by `map(const Statement&) -> DbResult<T>`; one row that does not map fails
// the whole list and no partial list is returned.
template <class Map>
[[nodiscard]] auto read_all(Statement& statement, Map&& map)
    -> Result<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type> rows;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return rows;
    auto row = map(std::as_const(statement));
    if (!row) return std::unexpected(SyncError::from_db(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The first row mapped by `map`, or none when the statement yields no row.
template <class Map>
[[nodiscard]] auto read_first(Statement& statement, Map&& map)
    -> Result<std::optional<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  auto row = query_row(statement, map);
  if (!row) {
    if (row.error().kind == DbError::Kind::NoRows) return std::optional<Row>{};
    return std::unexpected(SyncError::from_db(row.error()));
  }
  return std::optional<Row>{std::move(*row)};
}

// A count of changed rows as an unsigned 32-bit value, held at 0 and at the largest value.
[[nodiscard]] inline std::uint32_t count32(std::int64_t count) {
  return count > 0xFFFF'FFFF ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

}  // namespace kestrove::sync::store::sql
