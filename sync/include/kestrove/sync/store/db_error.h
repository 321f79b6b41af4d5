// The failure of one call into the state database's access layer, before it becomes a SyncError. Row mappers
// and column codecs return it so that a table function can convert it once (SyncError::from_db); nothing of
// SQLite's own message text is kept, only what the storage detail needs.
#pragma once

#include <cstdint>

namespace kestrove::sync::store {

struct DbError {
  enum class Kind : std::uint8_t {
    Sqlite,             // an SQLite call returned an error result code (`code`, extended)
    SqlInput,           // SQL text refused with a position (`code`, extended)
    NoRows,             // a single-row query found no row
    MoreRows,           // a single-row query found more than one row
    Conversion,         // a column value of the wrong type or form (`column`)
    OutOfRange,         // an integer column out of range (`column`, `value`)
    UnknownColumn,      // a column index the statement does not have
    UnknownParameter,   // a parameter index or count that does not fit the statement
    UnexpectedOutcome,  // a statement that changed rows returned rows, or changed another number than required
    Unbindable,         // a value that cannot be bound
    NulInText,          // a text or path holding a NUL character
    InvalidUtf8,        // a text to be bound that is not valid UTF-8
    InvalidPath,        // a database path that is not valid text
    InvalidStatement,   // no statement, or more than one, in a text meant to hold exactly one
    Other,
  };

  Kind kind = Kind::Other;
  int code = 0;
  int column = -1;
  std::int64_t value = 0;

  static DbError sqlite(int extended_code) { return {Kind::Sqlite, extended_code}; }
  static DbError of(Kind kind) { return {kind}; }
  static DbError conversion(int column) { return {Kind::Conversion, 0, column}; }
  static DbError out_of_range(int column, std::int64_t value) { return {Kind::OutOfRange, 0, column, value}; }

  bool operator==(const DbError&) const = default;
};

}  // namespace kestrove::sync::store
