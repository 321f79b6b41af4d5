// The state database's access layer: one SQLite connection, its prepared statements and a small statement
// cache keyed by SQL text, through which every statement is prepared once and run again. Errors here are DbError values; table functions convert them once with SyncError::from_db.
// Statements bind every value as a parameter: no SQL text is ever built from outside input.
// A Connection is not thread-safe; Store's mutex serialises all use of it (see store.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/sync/store/db_error.h"

// SQLite's handle types; only the sources include <sqlite3.h>.
struct sqlite3;
struct sqlite3_stmt;

namespace kestrove::sync::store {

template <class T>
using DbResult = std::expected<T, DbError>;

class Connection;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// One prepared statement. A statement taken from the connection's cache goes back to it, reset and with its
// bindings cleared, when this object is destroyed.
// Requires: the Connection outlives the Statement.
class Statement {
 public:
  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  [[nodiscard]] DbResult<void> bind_i64(int index, std::int64_t value);
  [[nodiscard]] DbResult<void> bind_bool(int index, bool value) { return bind_i64(index, value ? 1 : 0); }
  [[nodiscard]] DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // Refuses a NUL (NulInText) and anything that is not valid UTF-8 (InvalidUtf8).
  [[nodiscard]] DbResult<void> bind_text(int index, std::string_view value);
  // For a message stored to be shown later (an error text, which may quote outside bytes): each invalid UTF-8
  // sequence and each NUL is stored as U+FFFD instead of refusing the whole text.
  [[nodiscard]] DbResult<void> bind_message(int index, std::string_view value);
  [[nodiscard]] DbResult<void> bind_opt_message(int index, const std::optional<std::string>& value);
  [[nodiscard]] DbResult<void> bind_null(int index);
  [[nodiscard]] DbResult<void> bind_opt_i64(int index, const std::optional<std::int64_t>& value);
  [[nodiscard]] DbResult<void> bind_opt_text(int index, const std::optional<std::string>& value);

  // Back to the start so the statement can run again; bindings stay.
  void reset();
  // Advances to the next row: true when a row is there, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  // Runs a statement that returns no rows; the number of rows it changed.
  [[nodiscard]] DbResult<int> execute();

  sqlite3_stmt* raw() const { return handle_.get(); }

  // Column access on the current row; columns are 0-based.
  int column_count() const;
  [[nodiscard]] DbResult<int> column_type(int column) const;
  [[nodiscard]] DbResult<std::int64_t> column_i64(int column) const;  // INTEGER only
  [[nodiscard]] DbResult<std::optional<std::int64_t>> column_opt_i64(int column) const;
  [[nodiscard]] DbResult<bool> column_bool(int column) const;                       // INTEGER only, non-zero is true
  [[nodiscard]] DbResult<std::vector<std::uint8_t>> column_blob(int column) const;  // BLOB only
  // As column_blob without copying: the bytes stay valid until the statement steps, resets or is destroyed.
  [[nodiscard]] DbResult<std::span<const std::uint8_t>> column_blob_view(int column) const;
  [[nodiscard]] DbResult<std::string> column_text(int column) const;  // TEXT holding valid UTF-8
  [[nodiscard]] DbResult<std::optional<std::string>> column_opt_text(int column) const;

 private:
  friend class Connection;
  Statement(Connection* cache_owner, std::string sql, StatementHandle handle)
      : cache_owner_(cache_owner), sql_(std::move(sql)), handle_(std::move(handle)) {}
  DbResult<void> check_bind(int rc) const;
  DbResult<void> check_column(int column) const;

  Connection* cache_owner_;  // null for an uncached statement
  std::string sql_;
  StatementHandle handle_;
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheSize = 64;

  // Opens (creating when missing) with READWRITE | CREATE | URI | NOMUTEX and extended result codes.
  [[nodiscard]] static DbResult<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares exactly one statement; text after it (other than white space) is refused. Through the cache of the
  // last kStatementCacheSize statement texts given back: a text prepared before is taken from it (reset, no
  // bindings) unless its statement is still in use, and the statement goes back to it when destroyed. Cached
  // statements are finalised when the connection closes.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // Runs a batch of statements that return no rows.
  [[nodiscard]] DbResult<void> execute_batch(const char* sql);
  // True while a transaction is open (SQLite's autocommit flag is off).
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  DbResult<StatementHandle> prepare_handle(std::string_view sql);
  void give_back(std::string sql, StatementHandle handle);

  sqlite3* db_;
  // Most recently used last. Invariant: at most kStatementCacheSize entries, each reset with clear bindings.
  std::vector<std::pair<std::string, StatementHandle>> cache_;
};

// The first row of a statement mapped by `map(const Statement&)`; NoRows when there is none.
template <class Map>
[[nodiscard]] auto query_row(Statement& statement, Map&& map) -> decltype(map(std::as_const(statement))) {
  auto has_row = statement.step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::unexpected(DbError::of(DbError::Kind::NoRows));
  return map(std::as_const(statement));
}

}  // namespace kestrove::sync::store
