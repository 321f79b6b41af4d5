// Small helpers the table modules share for binding parameter lists and reading whole result lists. Every
// failure is converted once, here, with SyncError::from_db.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove/sync/error.h"
#include "kestrove/sync/store/connection.h"

namespace kestrove::sync::store::tables::internal {

// The first failed binding of a list evaluated in parameter order.
[[nodiscard]] inline Result<void> all_bound(std::initializer_list<DbResult<void>> bindings) {
  for (const auto& bound : bindings) {
    if (!bound) return std::unexpected(SyncError::from_db(bound.error()));
  }
  return {};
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

// Runs a statement that returns no rows; the number of rows it changed.
[[nodiscard]] inline Result<int> run(Statement& statement) {
  auto changed = statement.execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  return *changed;
}

}  // namespace kestrove::sync::store::tables::internal
