/*
 * Turns SQLite's C calls into typed results: a caller prepares a statement, binds its parameters,
 * then steps or executes it and reads columns, and a failing call comes back as a DbError. A
 * Statement carries its SQL text along with its handle, because the text is the key under which
 * its destructor returns the handle to the connection's cache. While a statement is in use its
 * entry is out of the cache, so two users of the same text never share one handle. Column reads
 * check the stored type first, since SQLite would otherwise convert the value silently.
 */
#include "store/connection.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include <sqlite3.h>

#include "kestrove/core/utf8.h"

namespace kestrove::sync::store {
namespace {

// Each maximal invalid subpart, and each NUL, becomes U+FFFD.
std::string sanitised(std::string_view text) {
  // The reserve is only a first estimate: U+FFFD takes three bytes in UTF-8, so "a", NUL, "b"
  // grows from three bytes to five.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const core::utf8::Sequence s = core::utf8::next(text);
    // NUL is well-formed UTF-8, so it needs its own test; bind_text would refuse it afterwards.
    if (s.well_formed && s.value != 0) {
      out.append(text.substr(0, s.length));
    } else {
      core::utf8::append(out, core::utf8::kReplacement);
    }
    text.remove_prefix(s.length);
  }
  return out;
}

// After "SELECT 1; SELECT 2" the tail is " SELECT 2" and fails at the S. An SQL comment after the
// semicolon fails too.
bool only_white_space(const char* tail) {
  for (; *tail != '\0'; ++tail) {
    if (std::strchr(" \t\r\n\f\v", *tail) == nullptr) return false;
  }
  return true;
}

}  // namespace

// Moving a statement copies cache_owner_ but empties handle_, so the null test keeps a moved-from
// object from giving anything back. Without an owner, the handle's deleter finalises the
// statement.
Statement::~Statement() {
  if (handle_ != nullptr && cache_owner_ != nullptr) cache_owner_->give_back(std::move(sql_), std::move(handle_));
}

void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

DbResult<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return std::unexpected(DbError::of(DbError::Kind::UnknownParameter));
  return std::unexpected(DbError::sqlite(rc));
}

DbResult<void> Statement::bind_i64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(handle_.get(), index, value));
}

DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a BLOB, not as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  // An empty span may have a null data(), and SQLite binds a null pointer as NULL whatever the
  // length; column_blob would then refuse the stored value.
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(
      sqlite3_bind_blob64(handle_.get(), index, data, static_cast<sqlite3_uint64>(value.size()), SQLITE_TRANSIENT));
}

DbResult<void> Statement::bind_text(int index, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return std::unexpected(DbError::of(DbError::Kind::NulInText));
  // column_text refuses what is not UTF-8, so a text column never receives it: what is stored can be read.
  if (!core::utf8::is_valid(value)) return std::unexpected(DbError::of(DbError::Kind::InvalidUtf8));
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go at
  // once. The explicit length means the view needs no terminator.
  return check_bind(sqlite3_bind_text64(handle_.get(), index, value.data(), static_cast<sqlite3_uint64>(value.size()),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind_message(int index, std::string_view value) {
  if (value.find('\0') == std::string_view::npos && core::utf8::is_valid(value)) return bind_text(index, value);
  return bind_text(index, sanitised(value));
}

// An absent value is bound as NULL rather than skipped, because reset keeps bindings: a rerun
// would otherwise store the previous row's value again.
DbResult<void> Statement::bind_opt_message(int index, const std::optional<std::string>& value) {
  return value ? bind_message(index, *value) : bind_null(index);
}

DbResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(handle_.get(), index)); }

DbResult<void> Statement::bind_opt_i64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_i64(index, *value) : bind_null(index);
}

DbResult<void> Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

// The return code is ignored because sqlite3_reset only repeats the failure that the last step
// already reported.
void Statement::reset() { sqlite3_reset(handle_.get()); }

// Stepping again after false runs the statement anew, since SQLite resets a finished statement by
// itself. The error code is read from the connection at once, before another call can overwrite
// it.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(handle_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(sqlite3_db_handle(handle_.get()))));
}

DbResult<int> Statement::execute() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    // The reset ends the half-run statement, so it does not stay active while the caller handles
    // the error.
    sqlite3_reset(handle_.get());
    return std::unexpected(DbError::of(DbError::Kind::UnexpectedOutcome));
  }
  // SQLite counts only INSERT, UPDATE and DELETE here: a DELETE that matches nothing gives 0, but
  // after a CREATE TABLE the number is still that of an earlier change.
  return sqlite3_changes(sqlite3_db_handle(handle_.get()));
}

int Statement::column_count() const { return sqlite3_column_count(handle_.get()); }

// SQLite leaves an out-of-range column undefined, so the index is checked first: with three result
// columns, 0 to 2 pass.
DbResult<void> Statement::check_column(int column) const {
  if (column < 0 || column >= column_count()) return std::unexpected(DbError::of(DbError::Kind::UnknownColumn));
  return {};
}

DbResult<int> Statement::column_type(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(ok.error());
  return sqlite3_column_type(handle_.get(), column);
}

DbResult<std::int64_t> Statement::column_i64(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  // Without this test SQLite would read NULL as 0 and the text "12abc" as 12.
  if (*type != SQLITE_INTEGER) return std::unexpected(DbError::conversion(column));
  return sqlite3_column_int64(handle_.get(), column);
}

DbResult<std::optional<std::int64_t>> Statement::column_opt_i64(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto value = column_i64(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>{*value};
}

DbResult<bool> Statement::column_bool(int column) const {
  auto value = column_i64(column);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

DbResult<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_BLOB) return std::unexpected(DbError::conversion(column));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_.get(), column));
  const int size = sqlite3_column_bytes(handle_.get(), column);
  // SQLite returns a null pointer for a zero-length BLOB, so null here means empty, not an error.
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

DbResult<std::span<const std::uint8_t>> Statement::column_blob_view(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_BLOB) return std::unexpected(DbError::conversion(column));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_.get(), column));
  const int size = sqlite3_column_bytes(handle_.get(), column);
  if (data == nullptr || size <= 0) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

DbResult<std::string> Statement::column_text(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_TEXT) return std::unexpected(DbError::conversion(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  // Must follow sqlite3_column_text: that call may convert the value to UTF-8, and the size has to
  // be that of the converted text.
  const int size = sqlite3_column_bytes(handle_.get(), column);
  std::string text = (data == nullptr || size <= 0) ? std::string{} : std::string(data, static_cast<std::size_t>(size));
  if (!core::utf8::is_valid(text)) return std::unexpected(DbError::conversion(column));
  return text;
}

DbResult<std::optional<std::string>> Statement::column_opt_text(int column) const {
  auto type = column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return std::unexpected(DbError::of(DbError::Kind::NulInText));
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed code and must be
    // closed; the code is read before the close. The handle is null only when memory ran out, and
    // closing null does nothing.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return std::unexpected(DbError::sqlite(code));
  }
  // check_bind passes on the plain return code, so it depends on this setting for the extended
  // detail.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  cache_.clear();  // finalise every cached statement before closing
  sqlite3_close_v2(db_);
}

DbResult<StatementHandle> Connection::prepare_handle(std::string_view sql) {
  sqlite3_stmt* raw_statement = nullptr;
  const char* tail = nullptr;
  const std::string text(sql);
  // Persistent: the statement is kept in the cache and run many times.
  const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size() + 1), SQLITE_PREPARE_PERSISTENT,
                                    &raw_statement, &tail);
  StatementHandle handle(raw_statement);
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_);
    // An offset of 0 or more points at a place in the SQL text, such as an unknown column name; -1
    // means the failure is not tied to the text.
    if (sqlite3_error_offset(db_) >= 0) return std::unexpected(DbError{DbError::Kind::SqlInput, code});
    return std::unexpected(DbError::sqlite(code));
  }
  // Empty or comment-only text prepares without error but yields a null handle. On either refusal
  // the handle's destructor finalises whatever was prepared.
  if (handle == nullptr || (tail != nullptr && !only_white_space(tail))) {
    return std::unexpected(DbError::of(DbError::Kind::InvalidStatement));
  }
  return handle;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  // Most recently used last: the search starts there.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->first != sql) continue;
    Statement statement(this, std::move(it->first), std::move(it->second));
    // A reverse iterator's base() lies one element further on. With three entries and a match on
    // the last, it.base() is the end and next(it).base() is index 2, the entry to erase.
    cache_.erase(std::next(it).base());
    return statement;
  }
  auto handle = prepare_handle(sql);
  if (!handle) return std::unexpected(handle.error());
  return Statement(this, std::string(sql), std::move(*handle));
}

void Connection::give_back(std::string sql, StatementHandle handle) {
  sqlite3_reset(handle.get());
  sqlite3_clear_bindings(handle.get());
  // The front entry was given back longest ago. If one text was in use twice at once, both handles
  // return and take a place each.
  if (cache_.size() >= kStatementCacheSize) cache_.erase(cache_.begin());
  cache_.emplace_back(std::move(sql), std::move(handle));
}

// Execution stops at the first failure; statements before it keep their effect unless the caller's
// transaction is rolled back.
DbResult<void> Connection::execute_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db_)));
  }
  return {};
}

// SQLite can roll back by itself after some errors, such as a full disk, so this also tells
// whether a ROLLBACK is still needed.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace kestrove::sync::store
