// Small helpers the outbox table files share: preparing, binding and running statements with every database
// failure converted once, at the point it happens, into the SyncError the table functions return.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/store/connection.h"

namespace kestrove::sync::store::tables::outbox_sql {

inline Result<Statement> prepare(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return std::move(*statement);
}

inline Result<Statement> prepare_cached(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return std::move(*statement);
}

inline Result<void> check(const DbResult<void>& bound) {
  if (!bound) return std::unexpected(SyncError::from_db(bound.error()));
  return {};
}

inline Result<void> bind_id(Statement& statement, int index, const core::Id16& id) {
  return check(statement.bind_blob(index, id.bytes));
}

inline Result<void> bind_opt_id(Statement& statement, int index, const std::optional<core::Id16>& id) {
  return id ? bind_id(statement, index, *id) : check(statement.bind_null(index));
}

template <class Bytes>
Result<void> bind_opt_blob(Statement& statement, int index, const std::optional<Bytes>& bytes) {
  return bytes ? check(statement.bind_blob(index, std::span<const std::uint8_t>(*bytes)))
               : check(statement.bind_null(index));
}

// Runs a statement that returns no rows; the number of rows it changed.
inline Result<int> execute(Statement& statement) {
  auto changed = statement.execute();
  if (!changed) return std::unexpected(SyncError::from_db(changed.error()));
  return *changed;
}

// A count of changed rows as an unsigned 32-bit value.
inline std::uint32_t count32(std::int64_t count) {
  return count > 0xFFFF'FFFF ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

}  // namespace kestrove::sync::store::tables::outbox_sql
