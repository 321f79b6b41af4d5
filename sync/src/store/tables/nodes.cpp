/*
 * Turns rows of the `nodes` and `versions` tables into NodeRow and VersionRow records and back,
 * and answers questions about what a unit holds. Reads paste kNodeColumns or kVersionColumns into
 * a SELECT, and node_from or version_from then picks the values by position; writes bind the same
 * order by parameter number, so column lists, readers, placeholders and binders have to change
 * together. Stored numbers and blobs are checked on the way in, and a value that doesn't fit its
 * field becomes an error instead of being cut down. Bulk writes put full groups of rows into one
 * long statement and pass the rest to the single-row path. Changes take the caller's WriteTx, and
 * a failure part way leaves the earlier statements in that transaction, so the caller decides what
 * becomes of them.
 */
#include "store/tables/nodes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <sqlite3.h>

#include "kestrove/sync/names.h"

#include "store/sql_internal.h"
#include "store/tables/bulk.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::read_all;
using sql::read_first;
using sql::run;

// An INTEGER from 0 to `max`; another value is an out-of-range error of the column.
DbResult<std::int64_t> col_in_range(const Statement& row, int column, std::int64_t max) {
  auto value = row.column_i64(column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > max) return std::unexpected(DbError::out_of_range(column, *value));
  return *value;
}

// Goes through col_in_range so that the cast can't wrap: a stored 256 is an error of the column,
// where a bare cast would read it as 0.
DbResult<std::uint8_t> col_u8(const Statement& row, int column) {
  auto value = col_in_range(row, column, 255);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint8_t>(*value);
}

DbResult<std::uint32_t> col_u32(const Statement& row, int column) {
  // The largest 32-bit value, 4294967295, fits in the signed 64-bit bound of col_in_range, so the
  // comparison there is exact.
  auto value = col_in_range(row, column, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

// Looks at the column's type before its value, because NULL (no value) must stay distinct from a
// stored 0. A value that is present still has to pass the 0 to 255 check.
DbResult<std::optional<std::uint8_t>> col_opt_u8(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::uint8_t>{};
  auto value = col_u8(row, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint8_t>{*value};
}

// Whole units and child sets are read row by row, so the fixed-size columns are read in place rather than
// through a copied vector: the same checks as col_id, col_opt_id and col_hash, without an allocation each.
template <std::size_t N>
DbResult<std::array<std::uint8_t, N>> fixed_blob(const Statement& row, int column) {
  auto blob = row.column_blob_view(column);
  if (!blob) return std::unexpected(blob.error());
  // The exact length is needed before the copy: a longer blob would write past the end of `out`, a
  // shorter one would leave part of it unset. A 15-byte or 17-byte blob read as an id is therefore
  // a bad blob, not a padded or cut one.
  if (blob->size() != N) return std::unexpected(bad_blob(column));
  std::array<std::uint8_t, N> out;
  std::copy(blob->begin(), blob->end(), out.begin());
  return out;
}

DbResult<core::Id16> row_id(const Statement& row, int column) {
  auto bytes = fixed_blob<16>(row, column);
  if (!bytes) return std::unexpected(bytes.error());
  return core::Id16{*bytes};
}

// Only NULL means "none". An empty blob isn't NULL, so it goes on to row_id and fails its 16-byte
// check.
DbResult<std::optional<core::Id16>> row_opt_id(const Statement& row, int column) {
  auto type = row.column_type(column);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<core::Id16>{};
  auto id = row_id(row, column);
  if (!id) return std::unexpected(id.error());
  return std::optional<core::Id16>{*id};
}

// decode_chunks knows nothing of columns and reports a bad length as nullopt; this adds the column
// number to the error. An empty blob gives an empty list.
DbResult<std::vector<Chunk>> col_chunks(const Statement& row, int column) {
  auto blob = row.column_blob_view(column);
  if (!blob) return std::unexpected(blob.error());
  auto chunks = decode_chunks(*blob);
  if (!chunks) return std::unexpected(bad_blob(column));
  return std::move(*chunks);
}

DbResult<std::vector<Hash32>> col_ids(const Statement& row, int column) {
  auto blob = row.column_blob_view(column);
  if (!blob) return std::unexpected(blob.error());
  auto ids = decode_ids(*blob);
  if (!ids) return std::unexpected(bad_blob(column));
  return std::move(*ids);
}

// Joins the ids in order with no count or separator, so the number of ids follows from the length
// alone: 3 ids make 96 bytes. The result goes into versions.chunk_ids, which col_ids reads back.
std::vector<std::uint8_t> concat_ids(std::span<const Hash32> ids) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 32);
  for (const auto& id : ids) bytes.insert(bytes.end(), id.begin(), id.end());
  return bytes;
}

// The 24 columns of kNodeColumns are ?1 to ?24 and name_key is ?25. The two key columns are the
// conflict target and so are absent from the SET list; every other column has to appear there, or
// a second write of the same node would keep its old value. upsert_nodes_sql reuses the text from
// the line break before ON CONFLICT on, so that break is part of the contract.
const std::string& upsert_node_sql() {
  static const std::string sql =
      std::string("INSERT INTO nodes (") + kNodeColumns +
      ", name_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25)\n"
      "ON CONFLICT (folder_id, node_id) DO UPDATE SET\n"
      "version = excluded.version, parent_id = excluded.parent_id, name = excluded.name, kind = excluded.kind,\n"
      "size = excluded.size, modified_ms = excluded.modified_ms, content_hash = excluded.content_hash,\n"
      "flags = excluded.flags, chunk_size = excluded.chunk_size, chunks = excluded.chunks, extra = excluded.extra,\n"
      "mount = excluded.mount, wrapped_node_key = excluded.wrapped_node_key,\n"
      "wrap_generation = excluded.wrap_generation, key_generation = excluded.key_generation,\n"
      "appended = excluded.appended, timestamp_ms = excluded.timestamp_ms, trashed = excluded.trashed,\n"
      "corrupt = excluded.corrupt, policy = excluded.policy, materialized = excluded.materialized,\n"
      "meta_version = excluded.meta_version, name_key = excluded.name_key";
  return sql;
}

// A row with the same unit, node and seq makes the insert a silent no-op, which is what keeps
// recorded versions unchanged. The column corrupt_unreported isn't listed, so a new row gets the
// table's default for it.
const std::string& put_version_sql() {
  static const std::string sql = std::string("INSERT INTO versions (") + kVersionColumns +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)\n"
                                 "ON CONFLICT (folder_id, node_id, seq) DO NOTHING";
  return sql;
}

// The node rows of one unit selected by `where` (which binds the unit as ?1 and may bind a parent as ?2).
Result<std::vector<NodeRow>> node_list(Connection& connection, const char* where, const core::Id16& unit,
                                       const core::Id16* parent) {
  // `where` is pasted directly after the table name, which is why callers can start it with
  // INDEXED BY. It becomes part of the SQL text, so it has to be a fixed string, with values
  // passed as parameters.
  auto statement = connection.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes\n" + where);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  // `parent` must be given exactly when the text uses ?2: binding a parameter the statement lacks
  // is an error in SQLite, and an unbound one counts as NULL and would match no row.
  if (parent != nullptr) {
    if (auto bound = all_bound({statement->bind_blob(2, parent->bytes)}); !bound) {
      return std::unexpected(bound.error());
    }
  }
  return read_all(*statement, node_from);
}

// `sql` has to take the unit as ?1 and the node as ?2. The number of rows deleted isn't looked at,
// so a node without such rows is a success, unlike in update_node.
Result<void> delete_row_of(WriteTx& tx, const char* sql, const core::Id16& unit, const core::Id16& node) {
  auto statement = tx.connection().prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_chunks(std::span<const Chunk> chunks) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(chunks.size() * kChunkEntrySize);
  for (const auto& chunk : chunks) {
    bytes.insert(bytes.end(), chunk.id.begin(), chunk.id.end());
    // Writes the lowest byte first, and the cast keeps just the low 8 bits of each shifted value.
    // A length of 65536 gives the bytes 0, 0, 1, 0.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(chunk.length >> shift));
  }
  return bytes;
}

std::optional<std::vector<Chunk>> decode_chunks(std::span<const std::uint8_t> bytes) {
  // A remainder means a cut or foreign blob, and the whole blob is refused rather than its
  // complete entries being returned. With the check passed, each subspan below lies inside
  // `bytes`: 72 bytes give two entries, the second starting at byte 36.
  if (bytes.size() % kChunkEntrySize != 0) return std::nullopt;
  std::vector<Chunk> chunks(bytes.size() / kChunkEntrySize);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto entry = bytes.subspan(i * kChunkEntrySize, kChunkEntrySize);
    std::copy_n(entry.begin(), 32, chunks[i].id.begin());
    // Each byte is widened to unsigned 32 bits before its shift; otherwise it would be promoted to
    // a signed int, and a top byte of 128 or more would land in the sign bit. The bytes 0, 0, 16,
    // 0 give 16 << 16 = 1048576.
    chunks[i].length = static_cast<std::uint32_t>(entry[32]) | static_cast<std::uint32_t>(entry[33]) << 8 |
                       static_cast<std::uint32_t>(entry[34]) << 16 | static_cast<std::uint32_t>(entry[35]) << 24;
  }
  return chunks;
}

// The row must come from a SELECT of exactly kNodeColumns, since names aren't checked. Positions
// here count from 0 while parameters count from 1, so meta_version is read at 23 but bound as ?24.
// name_key isn't selected and has no field in the record.
DbResult<NodeRow> node_from(const Statement& row) {
  NodeRow out;
  KESTROVE_READ_INTO(out.folder_id, row_id(row, 0));
  KESTROVE_READ_INTO(out.node_id, row_id(row, 1));
  KESTROVE_READ_INTO(out.version, col_u64(row, 2));
  KESTROVE_READ_INTO(out.parent_id, row_opt_id(row, 3));
  KESTROVE_READ_INTO(out.name, row.column_blob(4));
  KESTROVE_READ_INTO(out.kind, col_u8(row, 5));
  KESTROVE_READ_INTO(out.size, col_u64(row, 6));
  KESTROVE_READ_INTO(out.modified_ms, row.column_i64(7));
  KESTROVE_READ_INTO(out.content_hash, fixed_blob<32>(row, 8));
  KESTROVE_READ_INTO(out.flags, col_u32(row, 9));
  KESTROVE_READ_INTO(out.chunk_size, col_u32(row, 10));
  KESTROVE_READ_INTO(out.chunks, col_chunks(row, 11));
  KESTROVE_READ_INTO(out.extra, row.column_blob(12));
  KESTROVE_READ_INTO(out.mount, row_opt_id(row, 13));
  KESTROVE_READ_INTO(out.wrapped_node_key, row.column_blob(14));
  KESTROVE_READ_INTO(out.wrap_generation, col_u32(row, 15));
  KESTROVE_READ_INTO(out.key_generation, col_u32(row, 16));
  KESTROVE_READ_INTO(out.appended, row.column_bool(17));
  KESTROVE_READ_INTO(out.timestamp_ms, row.column_i64(18));
  KESTROVE_READ_INTO(out.trashed, row.column_bool(19));
  KESTROVE_READ_INTO(out.corrupt, row.column_bool(20));
  KESTROVE_READ_INTO(out.policy, col_opt_u8(row, 21));
  KESTROVE_READ_INTO(out.materialized, row.column_bool(22));
  KESTROVE_READ_INTO(out.meta_version, col_u64(row, 23));
  return out;
}

// Needs a SELECT of exactly kVersionColumns, read from position 0. Two neighbours of the same
// type, such as author and author_writer or the last three flags, could be swapped without an
// error, so check the order by hand when the list changes.
DbResult<VersionRow> version_from(const Statement& row) {
  VersionRow out;
  KESTROVE_READ_INTO(out.folder_id, row_id(row, 0));
  KESTROVE_READ_INTO(out.node_id, row_id(row, 1));
  KESTROVE_READ_INTO(out.seq, col_u64(row, 2));
  KESTROVE_READ_INTO(out.meta_blob, row.column_blob(3));
  KESTROVE_READ_INTO(out.wrapped_node_key, row.column_blob(4));
  KESTROVE_READ_INTO(out.wrap_generation, col_u32(row, 5));
  KESTROVE_READ_INTO(out.chunk_ids, col_ids(row, 6));
  KESTROVE_READ_INTO(out.appended, row.column_bool(7));
  KESTROVE_READ_INTO(out.author, row_id(row, 8));
  KESTROVE_READ_INTO(out.author_writer, row_id(row, 9));
  KESTROVE_READ_INTO(out.timestamp_ms, row.column_i64(10));
  KESTROVE_READ_INTO(out.purged, row.column_bool(11));
  KESTROVE_READ_INTO(out.corrupt, row.column_bool(12));
  KESTROVE_READ_INTO(out.content_corrupt, row.column_bool(13));
  return out;
}

// The two ids are the conflict key of `nodes`, so at most one row matches. A missing node is an
// empty optional, not an error; a row that doesn't map is an error.
Result<std::optional<NodeRow>> get_node(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  auto statement =
      connection.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE folder_id = ?1 AND node_id = ?2");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_first(*statement, node_from);
}

namespace {

// The 24 columns of kNodeColumns plus name_key. It is also the distance between the first
// parameters of two rows, so the text built below and the binding in upsert_nodes both depend on
// it. A larger value also calls for a new look at kNodesPerStatement.
constexpr int kNodeParameters = 25;
// Rows per statement of upsert_nodes: 32 × 25 = 800 parameters, under the smallest limit SQLite was ever built
// with (999).
constexpr std::size_t kNodesPerStatement = 32;

// The statement of upsert_node_sql for `rows` rows: row r binds parameters r × 25 + 1 to r × 25 + 25.
std::string upsert_nodes_sql(std::size_t rows) {
  std::string sql = std::string("INSERT INTO nodes (") + kNodeColumns + ", name_key) VALUES\n";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",\n(";
    for (int c = 1; c <= kNodeParameters; ++c) {
      if (c != 1) sql += ", ";
      // Numbers are written out rather than left as bare question marks, so that they match what
      // bind_node computes. Row 0 gets ?1 to ?25, row 1 gets ?26 to ?50.
      sql += '?' + std::to_string(static_cast<int>(r) * kNodeParameters + c);
    }
    sql += ')';
  }
  const std::string& one = upsert_node_sql();
  // Takes the conflict clause from the single-row statement so that both ways of writing update
  // the same columns. If the searched text were missing, find would give npos and substr would
  // throw.
  sql += one.substr(one.find("\nON CONFLICT"));
  return sql;
}

// Binds one row's 25 parameters from parameter `first` on, in the order of upsert_node_sql.
Result<void> bind_node(Statement& s, int first, const NodeRow& row, std::string_view name_key) {
  // SQLite integers are signed 64-bit, so the three unsigned fields are checked before the first
  // bind. In a batch, one refused row stops the whole statement from running, but earlier batches
  // have already run.
  auto version = bindable_u64(row.version);
  if (!version) return std::unexpected(version.error());
  auto size = bindable_u64(row.size);
  if (!size) return std::unexpected(size.error());
  auto meta_version = bindable_u64(row.meta_version);
  if (!meta_version) return std::unexpected(meta_version.error());
  const auto chunks = encode_chunks(row.chunks);
  // Lets `at + n` below read as parameter ?n of the single-row statement. For the second row of a
  // batch `first` is 26 and `at` is 25, so name_key lands on 50.
  const int at = first - 1;
  // The binds run in the order listed, and all_bound then looks at their results together. An
  // absent parent, mount or policy is bound as NULL, which the readers turn back into an empty
  // optional.
  return all_bound({
      s.bind_blob(at + 1, row.folder_id.bytes),
      s.bind_blob(at + 2, row.node_id.bytes),
      s.bind_i64(at + 3, *version),
      row.parent_id ? s.bind_blob(at + 4, row.parent_id->bytes) : s.bind_null(at + 4),
      s.bind_blob(at + 5, row.name),
      s.bind_i64(at + 6, row.kind),
      s.bind_i64(at + 7, *size),
      s.bind_i64(at + 8, row.modified_ms),
      s.bind_blob(at + 9, row.content_hash),
      s.bind_i64(at + 10, row.flags),
      s.bind_i64(at + 11, row.chunk_size),
      s.bind_blob(at + 12, chunks),
      s.bind_blob(at + 13, row.extra),
      row.mount ? s.bind_blob(at + 14, row.mount->bytes) : s.bind_null(at + 14),
      s.bind_blob(at + 15, row.wrapped_node_key),
      s.bind_i64(at + 16, row.wrap_generation),
      s.bind_i64(at + 17, row.key_generation),
      s.bind_bool(at + 18, row.appended),
      s.bind_i64(at + 19, row.timestamp_ms),
      s.bind_bool(at + 20, row.trashed),
      s.bind_bool(at + 21, row.corrupt),
      row.policy ? s.bind_i64(at + 22, *row.policy) : s.bind_null(at + 22),
      s.bind_bool(at + 23, row.materialized),
      s.bind_i64(at + 24, *meta_version),
      s.bind_text(at + 25, name_key),
  });
}

// The name is raw bytes and may not be valid UTF-8, so it is only viewed as characters, without a
// conversion or a check here.
std::string derived_key(const NodeRow& row) {
  return names::name_key(std::string_view(reinterpret_cast<const char*>(row.name.data()), row.name.size()));
}

// The known key when it is the key of the row's name, else none.
const std::string* known_key(const NodeRow& row, const NameKey* known) {
  if (known == nullptr) return nullptr;
  // The bytes are compared instead of relying on the position in the list. A key derived for an
  // older name of the node then goes unused, and the row can't be stored under a key that belongs
  // to another name.
  const std::string_view name(reinterpret_cast<const char*>(row.name.data()), row.name.size());
  return name == known->name ? &known->key : nullptr;
}

// Stores `name_key` as given. The caller has to make sure that it belongs to the row's name,
// either through derived_key or through the comparison in known_key.
Result<void> upsert_with_key(WriteTx& tx, const NodeRow& row, std::string_view name_key) {
  auto statement = tx.connection().prepare(upsert_node_sql());
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = bind_node(*statement, 1, row, name_key); !bound) return std::unexpected(bound.error());
  if (auto done = run(*statement); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

Result<void> upsert_node(WriteTx& tx, const NodeRow& row) { return upsert_with_key(tx, row, derived_key(row)); }

// Full groups of 32 rows go out as one statement each and the remainder row by row: 70 rows make
// two batches and six single upserts. SQLite settles conflicts row by row inside one INSERT, so
// when a node occurs twice the later row wins, as it would with separate calls.
Result<void> upsert_nodes(WriteTx& tx, std::span<const NodeRow> rows, std::span<const NameKey* const> known) {
  static const std::string full_batch = upsert_nodes_sql(kNodesPerStatement);
  // Returns a view into either the known NameKey or the caller's `derived`, so `derived` has to
  // outlive the use of the view. Both callers declare it in the loop body, next to the bind. A
  // `known` list shorter than `rows` is fine: the rows past its end count as having no key.
  const auto key_of = [&](std::size_t at, std::string& derived) -> std::string_view {
    if (const auto* key = known_key(rows[at], at < known.size() ? known[at] : nullptr)) return *key;
    derived = derived_key(rows[at]);
    return derived;
  };
  std::size_t at = 0;
  // `at` never passes rows.size(), so the unsigned subtraction can't wrap, and an empty span skips
  // both loops.
  for (; rows.size() - at >= kNodesPerStatement; at += kNodesPerStatement) {
    auto statement = tx.connection().prepare(full_batch);
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    for (std::size_t r = 0; r < kNodesPerStatement; ++r) {
      std::string derived;
      const int first = static_cast<int>(r) * kNodeParameters + 1;
      auto bound = bind_node(*statement, first, rows[at + r], key_of(at + r, derived));
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = run(*statement); !done) return std::unexpected(done.error());
  }
  // Continues where the batches stopped. `at` is shared between the two loops, so no row is
  // written twice or left out.
  for (; at < rows.size(); ++at) {
    std::string derived;
    if (auto put = upsert_with_key(tx, rows[at], key_of(at, derived)); !put) return std::unexpected(put.error());
  }
  return {};
}

// Returns trashed nodes too; live_nodes_in_folder and trashed_nodes_in_folder split the same rows
// by the trashed flag.
Result<std::vector<NodeRow>> nodes_in_folder(Connection& connection, const core::Id16& unit) {
  return node_list(connection, "WHERE folder_id = ?1 ORDER BY node_id", unit, nullptr);
}

Result<std::vector<NodeRow>> live_nodes_in_folder(Connection& connection, const core::Id16& unit) {
  return node_list(connection, "WHERE folder_id = ?1 AND trashed = 0 ORDER BY node_id", unit, nullptr);
}

// INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement when
// nodes_by_mount doesn't exist or can't serve the query. The index and this WHERE clause therefore
// have to change together.
Result<std::vector<NodeRow>> mount_nodes_in_folder(Connection& connection, const core::Id16& unit) {
  // Without the index named, the planner takes the unit's primary key range and reads every row of the unit.
  return node_list(connection,
                   "INDEXED BY nodes_by_mount WHERE folder_id = ?1 AND mount IS NOT NULL ORDER BY node_id", unit,
                   nullptr);
}

// Depends on the index nodes_trashed in the same strict way as mount_nodes_in_folder does on its
// own: without a usable index this is an error, not a slower read.
Result<std::vector<NodeRow>> trashed_nodes_in_folder(Connection& connection, const core::Id16& unit) {
  // Named like the mount index: the planner would otherwise take the unit's primary key range.
  return node_list(connection, "INDEXED BY nodes_trashed WHERE folder_id = ?1 AND trashed = 1 ORDER BY node_id", unit,
                   nullptr);
}

// An SQL comparison with NULL is never true, so a node without a parent can't match ?2. Different
// names can share a name_key, and node_id then settles their order, which keeps the list stable
// between calls.
Result<std::vector<NodeRow>> live_children(Connection& connection, const core::Id16& unit, const core::Id16& parent) {
  return node_list(connection, "WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 ORDER BY name_key, node_id",
                   unit, &parent);
}

// The set is captured by reference, which is enough because the callback is used only during this
// call. An empty set keeps nothing and so removes every node of the unit.
Result<std::vector<core::Id16>> delete_nodes_except(WriteTx& tx, const core::Id16& unit,
                                                    const std::set<core::Id16>& keep) {
  return delete_nodes_not_kept(tx, unit, [&](const core::Id16& node) { return keep.contains(node); });
}

Result<std::vector<core::Id16>> delete_nodes_not_kept(WriteTx& tx, const core::Id16& unit,
                                                      const std::function<bool(const core::Id16&)>& keep) {
  // The ids are read to the end before the first delete, and the block closes the SELECT. Deleting
  // from `nodes` while a query still walks it would leave open which rows that query goes on to
  // return.
  std::vector<core::Id16> stored;
  {
    auto statement = tx.connection().prepare("SELECT node_id FROM nodes WHERE folder_id = ?1");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
    auto ids = read_all(*statement, [](const Statement& row) { return col_id(row, 0); });
    if (!ids) return std::unexpected(ids.error());
    stored = std::move(*ids);
  }
  std::vector<core::Id16> removed;
  for (const auto& node : stored) {
    if (keep(node)) continue;
    // The three tables are cleared per node, and finding no versions or no trash-removal row is
    // fine. A failure returns at once without the list of removed ids, while the deletes made so
    // far remain in the open transaction.
    for (const char* sql : {"DELETE FROM versions WHERE folder_id = ?1 AND node_id = ?2",
                            "DELETE FROM nodes WHERE folder_id = ?1 AND node_id = ?2",
                            "DELETE FROM trash_removals WHERE folder_id = ?1 AND node_id = ?2"}) {
      if (auto done = delete_row_of(tx, sql, unit, node); !done) return std::unexpected(done.error());
    }
    removed.push_back(node);
  }
  return removed;
}

Result<std::optional<VersionRow>> get_version(Connection& connection, const core::Id16& unit, const core::Id16& node,
                                              std::uint64_t seq) {
  // Checked first, because a seq beyond the signed 64-bit range can't be stored and so can't be
  // looked up either.
  auto bindable = bindable_u64(seq);
  if (!bindable) return std::unexpected(bindable.error());
  auto statement = connection.prepare(std::string("SELECT ") + kVersionColumns +
                                      " FROM versions\nWHERE folder_id = ?1 AND node_id = ?2 AND seq = ?3");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto bound = all_bound(
      {statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes), statement->bind_i64(3, *bindable)});
  if (!bound) return std::unexpected(bound.error());
  return read_first(*statement, version_from);
}

// Success means that a row with this key now exists, not that it holds the values passed in: when
// one was already there, the call changes nothing and doesn't say so. The binds follow the order
// of kVersionColumns, with chunk_ids flattened by concat_ids.
Result<void> put_version(WriteTx& tx, const VersionRow& row) {
  auto seq = bindable_u64(row.seq);
  if (!seq) return std::unexpected(seq.error());
  const auto chunk_ids = concat_ids(row.chunk_ids);
  auto statement = tx.connection().prepare(put_version_sql());
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  Statement& s = *statement;
  auto bound = all_bound({
      s.bind_blob(1, row.folder_id.bytes),
      s.bind_blob(2, row.node_id.bytes),
      s.bind_i64(3, *seq),
      s.bind_blob(4, row.meta_blob),
      s.bind_blob(5, row.wrapped_node_key),
      s.bind_i64(6, row.wrap_generation),
      s.bind_blob(7, chunk_ids),
      s.bind_bool(8, row.appended),
      s.bind_blob(9, row.author.bytes),
      s.bind_blob(10, row.author_writer.bytes),
      s.bind_i64(11, row.timestamp_ms),
      s.bind_bool(12, row.purged),
      s.bind_bool(13, row.corrupt),
      s.bind_bool(14, row.content_corrupt),
  });
  if (!bound) return std::unexpected(bound.error());
  if (auto done = run(s); !done) return std::unexpected(done.error());
  return {};
}

namespace {

// Equals the number of columns in kVersionColumns, and is the distance between the first
// parameters of two rows in put_versions. The same 14 columns are bound by hand in put_version and
// bind_version, so a new column has to go into both.
constexpr int kVersionParameters = 14;
// Rows per statement of put_versions: 64 × 14 = 896 parameters, under the smallest limit SQLite was ever built
// with (999).

std::string put_versions_sql(std::size_t rows) {
  std::string sql = std::string("INSERT INTO versions (") + kVersionColumns + ") VALUES\n";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",\n(";
    for (int c = 1; c <= kVersionParameters; ++c) {
      if (c != 1) sql += ", ";
      sql += '?' + std::to_string(static_cast<int>(r) * kVersionParameters + c);
    }
    sql += ')';
  }
  // This clause is written out a second time, so it has to stay the same as in put_version_sql. If
  // they differed, a repeated version would be treated differently in a full batch than in the
  // remainder.
  sql += "\nON CONFLICT (folder_id, node_id, seq) DO NOTHING";
  return sql;
}

// Binds one row's 14 columns from parameter `first` on, in the order of put_version.
Result<void> bind_version(Statement& s, int first, const VersionRow& row) {
  auto seq = bindable_u64(row.seq);
  if (!seq) return std::unexpected(seq.error());
  const auto chunk_ids = concat_ids(row.chunk_ids);
  // Offsets count from 0 here, unlike in bind_node: the column bound as ?n in put_version sits at
  // first + n - 1. For the second row `first` is 15, so seq goes to 17 and content_corrupt to 28.
  return all_bound({
      s.bind_blob(first, row.folder_id.bytes),
      s.bind_blob(first + 1, row.node_id.bytes),
      s.bind_i64(first + 2, *seq),
      s.bind_blob(first + 3, row.meta_blob),
      s.bind_blob(first + 4, row.wrapped_node_key),
      s.bind_i64(first + 5, row.wrap_generation),
      s.bind_blob(first + 6, chunk_ids),
      s.bind_bool(first + 7, row.appended),
      s.bind_blob(first + 8, row.author.bytes),
      s.bind_blob(first + 9, row.author_writer.bytes),
      s.bind_i64(first + 10, row.timestamp_ms),
      s.bind_bool(first + 11, row.purged),
      s.bind_bool(first + 12, row.corrupt),
      s.bind_bool(first + 13, row.content_corrupt),
  });
}

}  // namespace

// Full batches run first and the rest goes through put_version. A version already stored, or
// repeated within `rows`, is skipped without an error, so the first one written stays. As with
// upsert_nodes, an error leaves the earlier batches in the transaction.
Result<void> put_versions(WriteTx& tx, std::span<const VersionRow> rows) {
  static const std::string full_batch = put_versions_sql(kVersionsPerStatement);
  while (rows.size() >= kVersionsPerStatement) {
    auto statement = tx.connection().prepare(full_batch);
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    for (std::size_t r = 0; r < kVersionsPerStatement; ++r) {
      auto bound = bind_version(*statement, static_cast<int>(r) * kVersionParameters + 1, rows[r]);
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = run(*statement); !done) return std::unexpected(done.error());
    // Moves the span past the rows just written, so the loop ends with fewer than one batch left,
    // and those are what the loop below writes.
    rows = rows.subspan(kVersionsPerStatement);
  }
  for (const auto& row : rows) {
    if (auto put = put_version(tx, row); !put) return std::unexpected(put.error());
  }
  return {};
}

Result<std::vector<VersionRow>> versions_of(Connection& connection, const core::Id16& unit, const core::Id16& node) {
  auto statement = connection.prepare(std::string("SELECT ") + kVersionColumns +
                                             " FROM versions WHERE folder_id = ?1 AND node_id = ?2 ORDER BY seq");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, node.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_all(*statement, version_from);
}

// Collects what each_version_in_folder hands out, so both share one query and one order. If a row
// fails, the rows gathered so far are dropped and only the error is returned.
Result<std::vector<VersionRow>> versions_in_folder(Connection& connection, const core::Id16& unit) {
  std::vector<VersionRow> rows;
  auto walked = each_version_in_folder(connection, unit, [&](VersionRow row) -> Result<void> {
    rows.push_back(std::move(row));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

// Hands over one mapped row at a time, so a long history needn't be in memory at once. The order
// is by node and then by seq, so the versions of a node arrive together and oldest first.
Result<void> each_version_in_folder(Connection& connection, const core::Id16& unit,
                                    const std::function<Result<void>(VersionRow)>& take) {
  auto statement = connection.prepare(std::string("SELECT ") + kVersionColumns +
                                      " FROM versions WHERE folder_id = ?1 ORDER BY node_id, seq");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return {};
    auto row = version_from(std::as_const(*statement));
    // Rows before the bad one have already gone to `take`, so a caller that acts on rows as they
    // come must be ready for an error after some of them.
    if (!row) return std::unexpected(SyncError::from_db(row.error()));
    // An error from `take` ends the walk and is returned unchanged, which also makes it the way to
    // stop early. The SELECT is still open while `take` runs.
    if (auto taken = take(std::move(*row)); !taken) return taken;
  }
}

Result<bool> id_in_other_unit(Connection& connection, const core::Id16& unit, const core::Id16& node,
                              const std::optional<core::Id16>& second_unit) {
  auto statement = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM nodes WHERE node_id = ?1 AND folder_id NOT IN (?2, ?3))\n"
      "OR EXISTS (SELECT 1 FROM versions WHERE node_id = ?1 AND folder_id NOT IN (?2, ?3))\n"
      "OR EXISTS (SELECT 1 FROM outbox WHERE node_id = ?1 AND folder_id NOT IN (?2, ?3))");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  // Without a second unit the first one is bound twice instead of NULL. With a NULL in the list,
  // NOT IN is never true in SQL, so all three lookups would find nothing and the answer would be a
  // false "no".
  const core::Id16& second = second_unit ? *second_unit : unit;
  auto bound = all_bound({statement->bind_blob(1, node.bytes), statement->bind_blob(2, unit.bytes),
                          statement->bind_blob(3, second.bytes)});
  if (!bound) return std::unexpected(bound.error());
  // A SELECT of EXISTS without a FROM clause gives exactly one row, so "not found" arrives as
  // false in that row and not as a missing row.
  auto found = query_row(*statement, [](const Statement& row) { return row.column_bool(0); });
  if (!found) return std::unexpected(SyncError::from_db(found.error()));
  return *found;
}

// The three SELECTs share one column layout, with NULL in the second place where a table has no
// effective id to offer. UNION ALL keeps repeats, so a unit that holds the node and several of its
// versions yields an entry for each. Outbox rows without a wrapped key are left out, since there
// would be nothing to unwrap.
Result<std::vector<KeyElsewhere>> keys_in_other_units(Connection& connection, const core::Id16& unit,
                                                      const core::Id16& node) {
  auto statement = connection.prepare(
      "SELECT folder_id, NULL, wrapped_node_key FROM nodes\n"
      "WHERE node_id = ?1 AND folder_id != ?2\n"
      "UNION ALL\n"
      "SELECT folder_id, NULL, wrapped_node_key FROM versions\n"
      "WHERE node_id = ?1 AND folder_id != ?2\n"
      "UNION ALL\n"
      "SELECT folder_id, effective_node_id, wrapped_node_key FROM outbox\n"
      "WHERE node_id = ?1 AND folder_id != ?2 AND wrapped_node_key IS NOT NULL");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, node.bytes), statement->bind_blob(2, unit.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_all(*statement, [&node](const Statement& row) -> DbResult<KeyElsewhere> {
    KeyElsewhere out;
    auto folder = col_id(row, 0);
    if (!folder) return std::unexpected(folder.error());
    out.folder_id = *folder;
    // An effective id that is not a 16-byte blob is no candidate, but no reason to drop the other one.
    auto type = row.column_type(1);
    if (!type) return std::unexpected(type.error());
    // The NULL from the `nodes` and `versions` parts also fails this test, so those entries end up
    // with the node id as their one candidate.
    if (*type == SQLITE_BLOB) {
      auto effective = row.column_blob(1);
      if (!effective) return std::unexpected(effective.error());
      if (effective->size() == 16) {
        out.candidates.push_back(core::Id16::from(std::span<const std::uint8_t, 16>(effective->data(), 16)));
      }
    }
    // Added last and without a condition, so the list is never empty and an effective id, when
    // there is one, is tried first. If both ids are equal, the id stands in the list twice.
    out.candidates.push_back(node);
    auto key = row.column_blob(2);
    if (!key) return std::unexpected(key.error());
    out.wrapped_node_key = std::move(*key);
    return out;
  });
}

namespace {

// Changes one column of one node row; NotFound when no row changed.
Result<void> update_node(WriteTx& tx, std::string_view text, const core::Id16& unit, const core::Id16& node,
                         std::optional<std::int64_t> value) {
  // `text` has to use ?1 for the unit, ?2 for the node and ?3 for the new value. The helpers of
  // `sql` used here already return the outer error type, so their errors pass on without from_db.
  auto statement = sql::prepare(tx, text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql::bind_id(*statement, 1, unit); !bound) return bound;
  if (auto bound = sql::bind_id(*statement, 2, node); !bound) return bound;
  if (auto bound = sql::check(statement->bind_opt_i64(3, value)); !bound) return bound;
  auto changed = sql::run(*statement);
  if (!changed) return std::unexpected(changed.error());
  // An UPDATE that matches nothing is no error for SQLite, so the count is what tells the caller
  // that the node doesn't exist in this unit.
  if (*changed == 0) return std::unexpected(SyncError::not_found());
  return {};
}

}  // namespace

// An empty `code` stores NULL, which means inherited. Codes need to lie within 0 to 255: node_from
// reads the column back through col_opt_u8, and one value outside that range would fail every list
// containing the node.
Result<void> set_node_policy(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                             std::optional<std::int64_t> code) {
  return update_node(tx, "UPDATE nodes SET policy = ?3 WHERE folder_id = ?1 AND node_id = ?2", unit, node, code);
}

// The flag is stored as 1 or 0, the integer form that column_bool reads back in node_from. The
// other columns of the row stay as they are, so no prior read of the row is needed.
Result<void> set_node_materialized(WriteTx& tx, const core::Id16& unit, const core::Id16& node, bool present) {
  return update_node(tx, "UPDATE nodes SET materialized = ?3 WHERE folder_id = ?1 AND node_id = ?2", unit, node,
                     present ? 1 : 0);
}

// Asks all three questions in one statement. EXISTS can stop at the first match, so the cost
// doesn't grow with the number of rows the unit holds. The answer describes the moment of the
// read: rows written later make a false flag out of date.
Result<UnitRowsHeld> unit_rows_held(Connection& connection, const core::Id16& unit) {
  auto statement = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM nodes WHERE folder_id = ?1), EXISTS (SELECT 1 FROM versions WHERE folder_id = ?1),"
      " EXISTS (SELECT 1 FROM trash_removals WHERE folder_id = ?1)");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  auto held = read_first(*statement, [](const Statement& row) -> DbResult<UnitRowsHeld> {
    UnitRowsHeld out;
    KESTROVE_READ_INTO(out.nodes, row.column_bool(0));
    KESTROVE_READ_INTO(out.versions, row.column_bool(1));
    KESTROVE_READ_INTO(out.trash_removals, row.column_bool(2));
    return out;
  });
  if (!held) return std::unexpected(held.error());
  // The SELECT has no FROM clause and so yields one row; the default with all flags false merely
  // gives the empty optional a value.
  return held->value_or(UnitRowsHeld{});
}

// Touches no database, so it can run before the write lock is taken. The name is copied next to
// its key because known_key later compares those bytes with the row's name before it uses the key.
NameKey name_key_of(std::span<const std::uint8_t> name) {
  NameKey out;
  out.name.assign(name.begin(), name.end());
  out.key = names::name_key(out.name);
  return out;
}


}  // namespace kestrove::sync::store::tables
