// Column codecs of the table layer and the loose values of table `meta`.
// Codecs read identifiers and unsigned numbers out of a result row and report a stored value that does not fit
// as a DbError (the table function converts it to the storage error "onverwachte waarde in een kolom"); they
// never repair or skip a value. Unsigned values bound as parameters must fit a signed 64-bit integer
// (bindable_u64). All functions run inside a transaction the caller opened.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::store::tables {

using Hash32 = std::array<std::uint8_t, 32>;

// A BLOB of exactly 16 bytes; anything else (NULL included) is a conversion error of the column.
[[nodiscard]] DbResult<core::Id16> col_id(const Statement& row, int column);
// NULL, or a BLOB of exactly 16 bytes.
[[nodiscard]] DbResult<std::optional<core::Id16>> col_opt_id(const Statement& row, int column);
// A BLOB of exactly 32 bytes.
[[nodiscard]] DbResult<Hash32> col_hash(const Statement& row, int column);
// An INTEGER that is not negative; a negative one is an out-of-range error with the column and the value.
[[nodiscard]] DbResult<std::uint64_t> col_u64(const Statement& row, int column);
[[nodiscard]] DbResult<std::optional<std::uint64_t>> col_opt_u64(const Statement& row, int column);
// Consecutive 32-byte ids; nothing when the length is not a multiple of 32.
std::optional<std::vector<Hash32>> decode_ids(std::span<const std::uint8_t> bytes);
// The conversion error for a BLOB whose length its format does not allow.
DbError bad_blob(int column);

// The value as a signed SQLite integer, or the storage error "waarde buiten bereik" above 2^63 - 1.
[[nodiscard]] Result<std::int64_t> bindable_u64(std::uint64_t value);

// Loose values of table meta, by key.
[[nodiscard]] Result<std::optional<std::string>> get_meta(Connection& connection, std::string_view key);
[[nodiscard]] Result<void> set_meta(WriteTx& tx, std::string_view key, std::string_view value);
[[nodiscard]] Result<void> delete_meta(WriteTx& tx, std::string_view key);

}  // namespace kestrove::sync::store::tables
