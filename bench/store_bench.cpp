// Three benchmarks of the state database.
//
// BM_PulledUnitWriteAndList: writing a pulled unit of 100,000 nodes (upsert_node plus one feed row each, in one
// write transaction) and reading every parent's children back, through the store's table functions against the
// same statements run on bare prepared SQLite handles, each on a fresh database in the same run. Reported: rows
// per second of each, for writing and for reading, and their ratios (target: the tables at least 0.7 of bare).
//
// BM_FrequentQueriesAtSize: the questions the engine asks per item, per push claim and per pull write, on a
// database of 60,000 nodes, 180,000 versions and 150,000 outbox rows whose history is mostly settled, as a
// unit looks after long use. Reported: microseconds per call of each (target: each below 1,000).
//
// BM_FolderListing: listing a folder of 100, 1,000 and 10,000 children (live_children, as a folder view does)
// in a unit of 50,000 nodes, repeated as a view is redrawn, with the connection as the store opens it against
// SQLite's defaults (a 2 MB page cache, no memory-mapped reads) and against each of the two settings alone.
// Reported: microseconds per listing (median of the repetitions) of each, and "opened_to_default" per size
// (the default's time over the store's: above 1 is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kestrove/sync/names.h"

#include "programs.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/store.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/marks.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"
#include "store/tables/remaps.h"
#include "store/test_access.h"
#include "target_line.h"

namespace store_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

namespace fs = std::filesystem;
namespace outbox = kestrove::sync::outbox;
namespace tables = kestrove::sync::store::tables;
using kestrove::core::Id16;
using kestrove::sync::store::Connection;
using kestrove::sync::store::Store;
using kestrove::sync::store::WriteTx;

// With 100 parents this makes 1,000 children each. Both sides compare the number of rows they read
// back with this count, so rows has to hold exactly kNodes entries.
constexpr int kNodes = 100'000;
constexpr int kParents = 100;

// What the last run of each benchmark measured against a target, for the target lines.
struct Measured {
  // The ratios stay empty, and the list below without entries, for a benchmark that a filter left
  // out; bench_main then prints no target line for it.
  std::optional<double> write_tables_to_bare;
  std::optional<double> read_tables_to_bare;
  std::vector<std::pair<std::string, double>> query_micros;
};
Measured g_measured;

// The tag in the first byte keeps the groups of ids apart, so node 5 and parent 5 never collide.
// The number sits in the last four bytes with the highest byte first: n = 258 ends in 00 00 01 02,
// and ids of one tag sort in the order of their numbers.
Id16 numbered(std::uint8_t tag, std::uint32_t n) {
  Id16 id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

const Id16 kUnit = numbered(1, 0);

// Builds the rows once, outside the timed parts, so both sides write identical data. The parents,
// which have tag 3, get no node rows of their own; listing needs only their ids.
std::vector<tables::NodeRow> pulled_unit() {
  std::vector<tables::NodeRow> rows(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    auto& row = rows[static_cast<std::size_t>(i)];
    row.folder_id = kUnit;
    row.node_id = numbered(2, static_cast<std::uint32_t>(i));
    row.version = static_cast<std::uint64_t>(i + 1);
    row.parent_id = numbered(3, static_cast<std::uint32_t>(i % kParents));
    // The numbers run down while the ids run up: row 0 is "Bestand 100000.txt" and the last row
    // "Bestand 1.txt". Rows thus do not arrive in name order, and the listing's ORDER BY has to be
    // met by an index or a sort.
    const std::string name = "Bestand " + std::to_string(kNodes - i) + ".txt";
    row.name.assign(name.begin(), name.end());
    row.size = 5'000'000;
    row.modified_ms = 1'700'000'000'000;
    row.content_hash.fill(0x5A);
    row.chunk_size = 4'194'304;
    // The two chunk sizes add up to the file size set above: 4,194,304 + 805,696 = 5,000,000.
    row.chunks = {{{}, 4'194'304}, {{}, 805'696}};
    row.wrapped_node_key.assign(72, 0x33);
    row.timestamp_ms = 1'700'000'000'000;
    row.meta_version = row.version;
  }
  return rows;
}

// Gives an empty database that holds only the row of kUnit, or nullptr on failure. The store that
// used this path before must be closed first, because its files are deleted here. Opening goes
// through Store for the bare side too, so both sides work on the same schema and connection
// settings.
std::shared_ptr<Store> fresh_store(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(Store::spool_dir_for(path), ignored);
  // In WAL mode SQLite keeps recent pages in the -wal file and their index in -shm, so these have
  // to go together with the database. A file that is not there is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
  auto store = Store::open(path);
  if (!store) return nullptr;
  auto unit =
      (*store)->with_tx([](WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(kUnit, false)); });
  return unit ? *store : nullptr;
}

struct Rates {
  double write = 0;
  double read = 0;
};

// The clock is read at the call, so it has to come directly after the work: 100,000 rows in 0.5 s
// give 200,000 per second.
double per_second(int rows, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return rows / elapsed.count();
}

// Times two phases apart: all rows in one write transaction, then all parents in one read. The
// first failing row ends the transaction function with its error, and the run counts as failed.
// Neither rate is set unless its phase succeeded.
bool run_tables(Store& store, const std::vector<tables::NodeRow>& rows, Rates& rates) {
  auto start = std::chrono::steady_clock::now();
  auto written = store.with_tx([&](WriteTx& tx) -> kestrove::sync::Result<void> {
    for (const auto& row : rows) {
      if (auto done = tables::upsert_node(tx, row); !done) return done;
      // The feed row follows its node within the same transaction, in the same order as in
      // run_bare, so both sides make the same sequence of 200,000 inserts.
      auto cursor = tables::append_feed(tx, row.folder_id, row.node_id, tables::kFeedUpdated, row.version);
      if (!cursor) return std::unexpected(cursor.error());
    }
    return {};
  });
  if (!written) return false;
  rates.write = per_second(kNodes, start);

  start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  auto listed = store.with_read([&](Connection& connection) -> kestrove::sync::Result<void> {
    for (std::uint32_t p = 0; p < kParents; ++p) {
      auto children = tables::live_children(connection, kUnit, numbered(3, p));
      if (!children) return std::unexpected(children.error());
      seen += children->size();
      benchmark::DoNotOptimize(children->data());
    }
    return {};
  });
  // Checking the row count keeps a listing that missed rows from passing as a fast one: the 100
  // parents must give 100,000 children together.
  if (!listed || seen != kNodes) return false;
  rates.read = per_second(kNodes, start);
  return true;
}

// The same statements on bare handles: prepared once, bound, stepped and reset by hand; rows read back into the
// same record with the same blob decoding, but without the column checks.
bool run_bare(Store& store, const std::vector<tables::NodeRow>& rows, Rates& rates) {
  // The guard lives until the function returns, so the raw handle stays locked to this run through
  // both phases.
  auto guard = kestrove::sync::store::StoreTestAccess::lock(store);
  sqlite3* db = guard.connection().raw();
  // The parameter numbers rely on the order of kNodeColumns: it has to name 24 columns in the
  // order of binds 1 to 24, with name_key added as the 25th. Another number of columns makes the
  // prepare fail; another order would put values into the wrong columns.
  const std::string upsert =
      std::string("INSERT INTO nodes (") + tables::kNodeColumns +
      ", name_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT (folder_id, node_id) DO UPDATE SET version = excluded.version, "
      "parent_id = excluded.parent_id, name = excluded.name, kind = excluded.kind, size = excluded.size, "
      "modified_ms = excluded.modified_ms, content_hash = excluded.content_hash, flags = excluded.flags, "
      "chunk_size = excluded.chunk_size, chunks = excluded.chunks, extra = excluded.extra, mount = excluded.mount, "
      "wrapped_node_key = excluded.wrapped_node_key, wrap_generation = excluded.wrap_generation, "
      "key_generation = excluded.key_generation, appended = excluded.appended, timestamp_ms = excluded.timestamp_ms, "
      "trashed = excluded.trashed, corrupt = excluded.corrupt, policy = excluded.policy, "
      "materialized = excluded.materialized, meta_version = excluded.meta_version, name_key = excluded.name_key";
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* feed = nullptr;
  sqlite3_stmt* children = nullptr;
  sqlite3_prepare_v2(db, upsert.c_str(), -1, &node, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?2, ?3, ?4)", -1, &feed,
                     nullptr);
  const std::string select = std::string("SELECT ") + tables::kNodeColumns +
                             " FROM nodes WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 "
                             "ORDER BY name_key, node_id";
  sqlite3_prepare_v2(db, select.c_str(), -1, &children, nullptr);
  // A failed prepare leaves its statement null, so this one check stands in for the three return
  // codes. From here on ok gates each phase, and a failure skips the remaining work.
  bool ok = node != nullptr && feed != nullptr && children != nullptr;

  auto start = std::chrono::steady_clock::now();
  // One transaction around all rows, as in run_tables. Without it each insert would commit on its
  // own, and the run would mostly measure commits.
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < rows.size(); ++i) {
    const auto& row = rows[i];
    // The chunk list is encoded and the name key computed inside the timed loop, so the bare rate
    // pays for this preparation as well and not for SQLite alone.
    const auto chunks = tables::encode_chunks(row.chunks);
    const std::string key = kestrove::sync::names::name_key(
        std::string_view(reinterpret_cast<const char*>(row.name.data()), row.name.size()));
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind. That matters for chunks and
    // key, which live for one turn of the loop, while the statement keeps its bindings across
    // resets.
    sqlite3_bind_blob(node, 1, row.folder_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(node, 2, row.node_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 3, static_cast<sqlite3_int64>(row.version));
    // The parent is read without a check, which holds because pulled_unit gives every row one.
    sqlite3_bind_blob(node, 4, row.parent_id->bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(node, 5, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 6, row.kind);
    sqlite3_bind_int64(node, 7, static_cast<sqlite3_int64>(row.size));
    sqlite3_bind_int64(node, 8, row.modified_ms);
    sqlite3_bind_blob(node, 9, row.content_hash.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 10, row.flags);
    sqlite3_bind_int64(node, 11, row.chunk_size);
    sqlite3_bind_blob(node, 12, chunks.data(), static_cast<int>(chunks.size()), SQLITE_TRANSIENT);
    // Columns 13, 14 and 22 (extra, mount and policy) get fixed empty or null values, because
    // pulled_unit sets none of these fields. Rows that did fill them would need real binds here,
    // or the two sides would store different data.
    sqlite3_bind_zeroblob(node, 13, 0);
    sqlite3_bind_null(node, 14);
    sqlite3_bind_blob(node, 15, row.wrapped_node_key.data(), static_cast<int>(row.wrapped_node_key.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 16, row.wrap_generation);
    sqlite3_bind_int64(node, 17, row.key_generation);
    sqlite3_bind_int64(node, 18, row.appended);
    sqlite3_bind_int64(node, 19, row.timestamp_ms);
    sqlite3_bind_int64(node, 20, row.trashed);
    sqlite3_bind_int64(node, 21, row.corrupt);
    sqlite3_bind_null(node, 22);
    sqlite3_bind_int64(node, 23, row.materialized);
    sqlite3_bind_int64(node, 24, static_cast<sqlite3_int64>(row.meta_version));
    sqlite3_bind_text(node, 25, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // A finished insert returns SQLITE_DONE. The reset has to come before the next turn's binds,
    // because SQLite refuses to bind to a statement that was stepped and not reset.
    ok = sqlite3_step(node) == SQLITE_DONE;
    sqlite3_reset(node);
    sqlite3_bind_blob(feed, 1, row.folder_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(feed, 2, row.node_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(feed, 3, tables::kFeedUpdated);
    sqlite3_bind_int64(feed, 4, static_cast<sqlite3_int64>(row.version));
    ok = ok && sqlite3_step(feed) == SQLITE_DONE;
    sqlite3_reset(feed);
  }
  // The commit falls inside the timed part, so the write rate includes bringing the transaction to
  // the database.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  rates.write = per_second(kNodes, start);

  start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  // One deferred transaction gives all 100 listings the same snapshot and spares each of them from
  // starting and ending a read of its own.
  ok = ok && sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Copies the bytes out, since SQLite's pointer holds only until the next step or reset. For a
  // blob of length zero, as in the extra column, the pointer is null and the length 0, which gives
  // an empty vector.
  auto blob = [&](int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(children, column));
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(children, column));
  };
  // Copies 16 bytes without asking for the length, so it may be used only on columns that hold a
  // full id. The write loop above bound exactly 16 bytes for columns 0, 1 and 3.
  auto id_at = [&](int column) {
    Id16 id;
    std::memcpy(id.bytes.data(), sqlite3_column_blob(children, column), 16);
    return id;
  };
  for (std::uint32_t p = 0; ok && p < kParents; ++p) {
    const Id16 parent = numbered(3, p);
    sqlite3_bind_blob(children, 1, kUnit.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(children, 2, parent.bytes.data(), 16, SQLITE_TRANSIENT);
    // Whole records are collected per parent, so the bare side also pays for allocating and
    // filling them, not just for stepping through the result.
    std::vector<tables::NodeRow> list;
    while (sqlite3_step(children) == SQLITE_ROW) {
      tables::NodeRow row;
      // Result columns count from 0 and parameters from 1, so each index here is one below its
      // bind: the wrapped key is bind 15 and column 14. Columns 13 and 21, mount and policy, are
      // skipped, as this run wrote null in both.
      row.folder_id = id_at(0);
      row.node_id = id_at(1);
      row.version = static_cast<std::uint64_t>(sqlite3_column_int64(children, 2));
      row.parent_id = id_at(3);
      row.name = blob(4);
      row.kind = static_cast<std::uint8_t>(sqlite3_column_int64(children, 5));
      row.size = static_cast<std::uint64_t>(sqlite3_column_int64(children, 6));
      row.modified_ms = sqlite3_column_int64(children, 7);
      std::memcpy(row.content_hash.data(), sqlite3_column_blob(children, 8), 32);
      row.flags = static_cast<std::uint32_t>(sqlite3_column_int64(children, 9));
      row.chunk_size = static_cast<std::uint32_t>(sqlite3_column_int64(children, 10));
      // The result is used without a check, because these bytes came from encode_chunks in the
      // write phase of this same run.
      row.chunks = *tables::decode_chunks(blob(11));
      row.extra = blob(12);
      row.wrapped_node_key = blob(14);
      row.wrap_generation = static_cast<std::uint32_t>(sqlite3_column_int64(children, 15));
      row.key_generation = static_cast<std::uint32_t>(sqlite3_column_int64(children, 16));
      row.appended = sqlite3_column_int64(children, 17) != 0;
      row.timestamp_ms = sqlite3_column_int64(children, 18);
      row.trashed = sqlite3_column_int64(children, 19) != 0;
      row.corrupt = sqlite3_column_int64(children, 20) != 0;
      row.materialized = sqlite3_column_int64(children, 22) != 0;
      row.meta_version = static_cast<std::uint64_t>(sqlite3_column_int64(children, 23));
      list.push_back(std::move(row));
    }
    sqlite3_reset(children);
    seen += list.size();
    benchmark::DoNotOptimize(list.data());
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  rates.read = per_second(kNodes, start);
  // The statements are finalized while the guard still holds the connection, and before the store
  // can close it. On a statement that was never prepared, finalizing null does nothing.
  sqlite3_finalize(node);
  sqlite3_finalize(feed);
  sqlite3_finalize(children);
  return ok && seen == kNodes;
}

// Runs four rounds of one bare and one tables run, eight fresh databases in all. The best write
// rate and the best read rate are kept separately, so they may come from different rounds.
void BM_PulledUnitWriteAndList(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kestrove-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto rows = pulled_unit();
  Rates tables_best;
  Rates bare_best;
  for (auto _ : state) {
    // Each run gets a fresh database opened just before it; the order alternates between rounds and the best
    // of each side is kept, so neither the order nor a slow moment of the machine decides the ratio.
    bool failed = false;
    for (int round = 0; round < 4 && !failed; ++round) {
      for (int turn = 0; turn < 2 && !failed; ++turn) {
        // Round 0 runs bare and then tables, round 1 tables and then bare, and so on, so each side
        // goes first twice.
        const bool bare_turn = (round + turn) % 2 == 0;
        Rates rates;
        // The store belongs to this turn and closes at its end, before a later round deletes the
        // files at the same path.
        auto store = fresh_store(dir / (bare_turn ? "bare.sqlite" : "tables.sqlite"));
        failed = store == nullptr || !(bare_turn ? run_bare(*store, rows, rates) : run_tables(*store, rows, rates));
        Rates& best = bare_turn ? bare_best : tables_best;
        best.write = std::max(best.write, rates.write);
        best.read = std::max(best.read, rates.read);
      }
    }
    if (failed) state.SkipWithError("a run failed");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  state.counters["tables_write_rows_per_s"] = tables_best.write;
  state.counters["bare_write_rows_per_s"] = bare_best.write;
  // Tables at 160,000 rows per second against 200,000 bare give 0.8. A bare rate of 0, when no
  // bare run got that far, gives 0 instead of a division by zero.
  state.counters["write_tables_to_bare"] = bare_best.write > 0 ? tables_best.write / bare_best.write : 0;
  state.counters["tables_read_rows_per_s"] = tables_best.read;
  state.counters["bare_read_rows_per_s"] = bare_best.read;
  state.counters["read_tables_to_bare"] = bare_best.read > 0 ? tables_best.read / bare_best.read : 0;
  g_measured.write_tables_to_bare = bare_best.write > 0 ? tables_best.write / bare_best.write : 0;
  g_measured.read_tables_to_bare = bare_best.read > 0 ? tables_best.read / bare_best.read : 0;
}
// A single iteration is enough, because the function itself repeats both sides and picks the best.
[[maybe_unused]] const bool BM_PulledUnitWriteAndList_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_PulledUnitWriteAndList", BM_PulledUnitWriteAndList)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
});

// ---- Frequent queries at size ----

// The unit: 600 folders under the root, 59,400 files spread over them, three versions of each node. Its
// outbox: a settled create of every node, 89,400 settled modifies, renames and deletes of random nodes (3 % of
// them cancelled instead, folder creates among them), and the open work of the moment: 100 queued creates, 50
// modifies in flight, 30 failed creates, 10 conflicts and 10 creates settled but not yet pulled.
constexpr int kSizeFolders = 600;
// The first kSizeFolders of these nodes are the folders and the others files. The same split by
// index decides the parent, the node kind and the kind of create, so the three have to agree.
constexpr int kSizeNodes = 60'000;
constexpr int kSizeVersionsPerNode = 3;
// These 200 rows come out of kSizeOutboxRows. After the 60,000 creates, 150,000 - 60,000 - 200
// leaves 89,800 settled later operations, and the total ends at exactly 150,000.
constexpr int kSizeOpenRows = 100 + 50 + 30 + 10 + 10;
constexpr int kSizeOutboxRows = 150'000;

const Id16 kSizeUnit = numbered(1, 7);
const Id16 kSizeRoot = numbered(4, 0);
Id16 size_node(std::uint32_t n) { return numbered(5, n); }
// Folders hang under the root and files go by remainder: node 1,250 lands in folder 50, as 1,250 %
// 600 = 50. The 59,400 files fill the 600 folders evenly with 99 each.
Id16 size_folder_of(std::uint32_t n) { return n < kSizeFolders ? kSizeRoot : size_node(n % kSizeFolders); }
// Ids with their own tag for nodes that exist only in the outbox; no node row is ever written for
// them.
Id16 size_new_node(std::uint32_t n) { return numbered(6, n); }

using kestrove::sync::outbox::OpKind;
using kestrove::sync::outbox::OpState;
using kestrove::sync::outbox::OutboxRow;

// Makes one outbox row. The node number picks the parent and id says which node the operation is
// about; they differ in origin for new nodes, whose id comes from size_new_node. Creates and
// renames carry a parent and a name, modifies and deletes neither.
OutboxRow size_op(std::uint32_t node, OpKind kind, OpState state, const Id16& id) {
  OutboxRow row = OutboxRow::make(kSizeUnit, id, kind, 1'700'000'000'000);
  row.state = state;
  if (kind == OpKind::CreateFile || kind == OpKind::CreateFolder || kind == OpKind::Rename) {
    row.parent_id = size_folder_of(node);
    row.name = std::vector<std::uint8_t>{'n'};
  }
  // Every kind except a folder create names the node it works on here.
  if (kind != OpKind::CreateFolder) row.effective_node_id = id;
  return row;
}

// Fills everything in the caller's one transaction and stops at the first error. The order counts:
// nodes and versions come first, as the marks at the end need the version rows to be there, and
// the settled history goes into the outbox before the open work.
kestrove::sync::Result<void> fill_at_size(WriteTx& tx) {
  using kestrove::sync::Result;
  if (auto done = tables::upsert_folder(tx, tables::FolderRow::fresh(kSizeUnit, false)); !done) return done;
  for (std::uint32_t n = 0; n < kSizeNodes; ++n) {
    tables::NodeRow row;
    row.folder_id = kSizeUnit;
    row.node_id = size_node(n);
    // The node stands at version 3, the same as the last seq written in the loop below, so its
    // newest version row exists.
    row.version = kSizeVersionsPerNode;
    row.parent_id = size_folder_of(n);
    const std::string name = "n" + std::to_string(n);
    row.name.assign(name.begin(), name.end());
    row.kind = n < kSizeFolders ? 2 : 1;
    row.wrapped_node_key.assign(72, 0x33);
    if (auto done = tables::upsert_node(tx, row); !done) return done;
    for (std::uint64_t seq = 1; seq <= kSizeVersionsPerNode; ++seq) {
      tables::VersionRow version;
      version.folder_id = kSizeUnit;
      version.node_id = row.node_id;
      version.seq = seq;
      version.meta_blob.assign(100, 0x11);
      version.wrapped_node_key.assign(72, 0x33);
      version.chunk_ids.resize(2);
      if (auto done = tables::put_version(tx, version); !done) return done;
    }
  }
  auto insert = [&](const OutboxRow& row) -> Result<void> {
    auto op_id = outbox::insert_outbox(tx, row);
    if (!op_id) return std::unexpected(op_id.error());
    return {};
  };
  // The fixed seed makes the history the same in each run, so timings can be compared. Each turn
  // draws the node, the cancellation and the kind in separate statements, in that order; adding or
  // moving a draw changes all rows after it.
  std::mt19937 random(20'251'217);
  for (std::uint32_t n = 0; n < kSizeNodes; ++n) {
    const auto kind = n < kSizeFolders ? OpKind::CreateFolder : OpKind::CreateFile;
    if (auto done = insert(size_op(n, kind, OpState::Done, size_node(n))); !done) return done;
  }
  // Modify is listed three times, so a random pick gives about 60 % modifies, 20 % renames and 20
  // % deletes. A settled delete is just an outbox row here: the node row stays, and the database
  // keeps its 60,000 nodes.
  const OpKind later[] = {OpKind::Modify, OpKind::Modify, OpKind::Modify, OpKind::Rename, OpKind::Delete};
  for (int i = kSizeNodes; i < kSizeOutboxRows - kSizeOpenRows; ++i) {
    const auto n = static_cast<std::uint32_t>(random() % kSizeNodes);
    const bool cancelled = random() % 100 < 3;
    OpKind kind = later[random() % 5];
    // Turns a cancelled operation on a folder into a cancelled create. With 3 % cancelled and 1
    // node in 100 a folder, that is about 27 of the 89,800 rows.
    if (cancelled && n < kSizeFolders) kind = OpKind::CreateFolder;
    if (auto done = insert(size_op(n, kind, cancelled ? OpState::Cancelled : OpState::Done, size_node(n))); !done) {
      return done;
    }
  }
  const OpState in_flight[] = {OpState::Queued, OpState::Uploading, OpState::Committing};
  // The numbers 0 to 99 here, 100 to 129 for the failed creates and 130 to 139 for the settled
  // ones do not overlap, so each create has an id of its own. All are below 600, so size_folder_of
  // puts these creates directly under the root.
  for (std::uint32_t j = 0; j < 100; ++j) {
    if (auto done = insert(size_op(j, OpKind::CreateFile, OpState::Queued, size_new_node(j))); !done) return done;
  }
  for (std::uint32_t j = 0; j < 50; ++j) {
    // Steps of 7 pick the files 600 to 943, each once, and the states take turns: 17 queued, 17
    // uploading and 16 committing. The conflicts further down use nodes 5,600 to 5,609, so no file
    // has both.
    const auto n = kSizeFolders + j * 7;
    if (auto done = insert(size_op(n, OpKind::Modify, in_flight[j % 3], size_node(n))); !done) return done;
  }
  for (std::uint32_t j = 100; j < 130; ++j) {
    // Even numbers become files and odd ones folders, 15 of each.
    const auto kind = j % 2 == 0 ? OpKind::CreateFile : OpKind::CreateFolder;
    if (auto done = insert(size_op(j, kind, OpState::Failed, size_new_node(j))); !done) return done;
  }
  for (std::uint32_t j = 0; j < 10; ++j) {
    const auto n = kSizeFolders + 5'000 + j;
    if (auto done = insert(size_op(n, OpKind::Modify, OpState::Conflict, size_node(n))); !done) return done;
  }
  // These creates are done, yet no node row has their id, so they are the rows that
  // done_creates_without_row has to find among the settled ones.
  for (std::uint32_t j = 130; j < 140; ++j) {
    if (auto done = insert(size_op(j, OpKind::CreateFile, OpState::Done, size_new_node(j))); !done) return done;
  }
  // A few versions whose content was found damaged since the last pull.
  for (std::uint32_t n = 7; n < kSizeNodes; n += 20'000) {
    // The loop reaches the nodes 7, 20,007 and 40,007 and marks the newest version of each.
    auto marked = tables::mark_version_content_corrupt(tx, kSizeUnit, size_node(n), kSizeVersionsPerNode);
    if (!marked) return std::unexpected(marked.error());
  }
  return {};
}

// One statement to time. The name also becomes the counter, with "_us" added, the label of the
// target line and the text of the error when a call fails.
struct Timed {
  const char* name;
  // Runs one call for the i-th key; false when it failed.
  std::function<bool(WriteTx&, std::uint32_t)> call;
};

void BM_FrequentQueriesAtSize(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kestrove-store-size-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = fresh_store(dir / "size.sqlite");
  if (store == nullptr || !store->with_tx(fill_at_size)) {
    state.SkipWithError("filling the database failed");
    return;
  }
  // Files, folders and nodes with open work, picked spread over the unit.
  auto file = [](std::uint32_t i) { return size_node(kSizeFolders + (i * 7'919) % (kSizeNodes - kSizeFolders)); };
  // The strides, 7,919 for files and 31 for folders, share no factor with the number of files or
  // folders. Up to 300 calls therefore reach 300 different keys, spread over the unit: folder 0,
  // 31, 62 and so on, with i = 20 giving 620 % 600 = 20.
  auto folder = [](std::uint32_t i) { return size_node((i * 31) % kSizeFolders); };
  // Both callbacks give a fixed answer, so the time of record_observed_remaps contains practically
  // no work of the caller.
  const tables::RemapView view{[](const Id16&) { return false; }, [](const Id16&) { return true; }};
  auto ok = [](const auto& result) { return result.has_value(); };
  // The lambdas capture the helpers and view above by reference, so the table may not outlive this
  // function. Entries that ignore their number ask about the whole unit or the whole database and
  // repeat the same question on each call.
  const Timed timed[] = {
      {"has_pending_op",
       [&](WriteTx& tx, std::uint32_t i) { return ok(outbox::has_pending_op(tx.connection(), kSizeUnit, file(i))); }},
      {"has_unsent_op",
       [&](WriteTx& tx, std::uint32_t i) { return ok(outbox::has_unsent_op(tx.connection(), kSizeUnit, file(i))); }},
      {"open_ops_of_node",
       [&](WriteTx& tx, std::uint32_t i) { return ok(outbox::open_ops_of_node(tx.connection(), kSizeUnit, file(i))); }},
      {"outbox_referencing",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::outbox_referencing(tx.connection(), kSizeUnit, file(i)));
       }},
      {"latest_op_of_kind",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::latest_op_of_kind(tx.connection(), kSizeUnit, file(i), 4));
       }},
      {"last_done_delete",
       [&](WriteTx& tx, std::uint32_t i) { return ok(outbox::last_done_delete(tx.connection(), kSizeUnit, file(i))); }},
      {"visible_create_of",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::visible_create_of(tx.connection(), kSizeUnit, file(i)));
       }},
      {"has_open_create_under",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::has_open_create_under(tx.connection(), kSizeUnit, folder(i)));
       }},
      {"open_creates_under",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::open_creates_under(tx.connection(), kSizeUnit, folder(i)));
       }},
      {"visible_creates_under",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::visible_creates_under(tx.connection(), kSizeUnit, folder(i)));
       }},
      {"pending_outbox_of_unit",
       [&](WriteTx& tx, std::uint32_t) { return ok(outbox::pending_outbox(tx.connection(), kSizeUnit)); }},
      {"open_outbox", [&](WriteTx& tx, std::uint32_t) { return ok(outbox::open_outbox(tx.connection(), kSizeUnit)); }},
      {"unplaced_create_nodes",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(outbox::unplaced_create_nodes(tx.connection(), kSizeUnit, {folder(i)}));
       }},
      {"record_observed_remaps",
       [&](WriteTx& tx, std::uint32_t) { return ok(tables::record_observed_remaps(tx, kSizeUnit, view)); }},
      {"latest_mount_op",
       [&](WriteTx& tx, std::uint32_t i) {
         return ok(tables::latest_mount_op(tx.connection(), kSizeUnit, folder(i)));
       }},
      {"done_creates_without_row",
       [&](WriteTx& tx, std::uint32_t) { return ok(outbox::done_creates_without_row(tx.connection())); }},
      {"take_unreported_corrupt",
       [&](WriteTx& tx, std::uint32_t) { return ok(tables::take_unreported_corrupt(tx, kSizeUnit)); }},
      {"pending_outbox_of_all",
       [&](WriteTx& tx, std::uint32_t) { return ok(outbox::pending_outbox(tx.connection(), std::nullopt)); }},
      {"count_unsent_outbox",
       [&](WriteTx& tx, std::uint32_t) { return ok(outbox::count_unsent_outbox(tx.connection())); }},
  };
  std::vector<double> micros(std::size(timed), 0.0);
  for (auto _ : state) {
    // Every call runs inside one write transaction that is rolled back, so take_unreported_corrupt finds its
    // marks again each round and nothing else changes between the statements.
    auto measured = store->with_tx([&](WriteTx& tx) -> kestrove::sync::Result<void> {
      for (std::size_t s = 0; s < std::size(timed); ++s) {
        // At least 3 calls, at most 300, and no more than half a second per statement.
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t calls = 0;
        // The clock is checked before each call. A call of 2 ms stops after about 250, one of 100
        // us reaches 300 in 0.03 s, and one of 300 ms still runs three times and takes 0.9 s.
        while (calls < 300 &&
               (calls < 3 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500))) {
          // Leaves with an error that carries the statement's name and not the marker below, which
          // is how the check after the transaction recognizes a real failure.
          if (!timed[s].call(tx, calls)) return std::unexpected(kestrove::sync::SyncError::storage_kind(timed[s].name));
          ++calls;
        }
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        // The average divides by at least 3 calls, so never by zero.
        micros[s] = elapsed.count() / calls;
      }
      // Returning an error is what makes with_tx roll back, so even a successful round ends in
      // one. The text is a marker, and the check below must search for the same word.
      return std::unexpected(kestrove::sync::SyncError::storage_kind("teruggedraaid"));
    });
    // Each path through the function above returns an error, so error() may be read without asking
    // first. A message without the marker means that a statement, or the transaction itself,
    // failed.
    if (measured.error().message().find("teruggedraaid") == std::string::npos) {
      state.SkipWithError(measured.error().message().c_str());
    }
  }
  // Closes the database before its directory is removed.
  store.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  for (std::size_t s = 0; s < std::size(timed); ++s) state.counters[std::string(timed[s].name) + "_us"] = micros[s];
  // Without this, a repeated run of the benchmark would add its entries to the earlier ones, and
  // each statement would get several target lines.
  g_measured.query_micros.clear();
  for (std::size_t s = 0; s < std::size(timed); ++s) g_measured.query_micros.emplace_back(timed[s].name, micros[s]);
}
[[maybe_unused]] const bool BM_FrequentQueriesAtSize_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FrequentQueriesAtSize", BM_FrequentQueriesAtSize)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
});

// ---- Folder listing ----

constexpr std::uint32_t kListingSizes[] = {100, 1'000, 10'000};
// Must be divisible by each listing size, as the fill places children at every 500th, 50th and 5th
// node. The three folders take 11,100 nodes together, and the other 38,900 go to the 100 other
// folders.
constexpr int kListingNodes = 50'000;
const Id16 kListingUnit = numbered(1, 9);
// The number of children serves as the folder's number, so the fill and the listing find the same
// parent from the size alone.
Id16 listing_parent(std::uint32_t children) { return numbered(7, children); }

// The three folders, and the rest of the unit's nodes under 100 other folders, interleaved as a pull writes them.
kestrove::sync::Result<void> fill_listing(WriteTx& tx) {
  if (auto done = tables::upsert_folder(tx, tables::FolderRow::fresh(kListingUnit, false)); !done) return done;
  std::uint32_t placed[std::size(kListingSizes)] = {};
  for (std::uint32_t n = 0; n < kListingNodes; ++n) {
    tables::NodeRow row;
    row.folder_id = kListingUnit;
    row.node_id = numbered(8, n);
    row.version = 1;
    // The parent for nodes that none of the three listed folders takes; the loop below overwrites
    // it for the others.
    row.parent_id = numbered(9, n % 100);
    for (std::size_t f = 0; f < std::size(kListingSizes); ++f) {
      // Spread each folder's children over the whole fill.
      if (placed[f] < kListingSizes[f] && n % (kListingNodes / kListingSizes[f]) == f) {
        row.parent_id = listing_parent(kListingSizes[f]);
        ++placed[f];
        break;
      }
    }
    // The names count down as the ids go up, so children are not written in the order in which a
    // listing returns them.
    const std::string name = "Bestand " + std::to_string(kListingNodes - n) + ".txt";
    row.name.assign(name.begin(), name.end());
    row.size = 5'000'000;
    row.modified_ms = 1'700'000'000'000;
    row.content_hash.fill(0x5A);
    row.chunk_size = 4'194'304;
    row.chunks = {{{}, 4'194'304}, {{}, 805'696}};
    row.wrapped_node_key.assign(72, 0x33);
    row.timestamp_ms = 1'700'000'000'000;
    row.meta_version = 1;
    if (auto done = tables::upsert_node(tx, row); !done) return done;
  }
  return {};
}

struct ListingSetting {
  const char* name;
  const char* pragmas;  // nullptr: the connection as the store opened it
};

void BM_FolderListing(benchmark::State& state) {
  const fs::path dir = fs::current_path() / ("kestrove-listing-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A negative cache_size is in KiB, so -2000 is about 2 MB and -32768 is 32 MiB; mmap_size is in
  // bytes, so 268435456 is 256 MiB and 0 turns mapped reads off. The names "opened" and "default"
  // are used again below to find the times for the ratio.
  const ListingSetting settings[] = {
      {"opened", nullptr},
      {"default", "PRAGMA cache_size = -2000; PRAGMA mmap_size = 0;"},
      {"mmap_only", "PRAGMA cache_size = -2000; PRAGMA mmap_size = 268435456;"},
      {"cache_only", "PRAGMA cache_size = -32768; PRAGMA mmap_size = 0;"},
  };
  // An odd number, so that after sorting one value is exactly in the middle: index 20 of 0 to 40.
  constexpr int kRepetitions = 41;
  std::map<std::string, double> micros;
  for (auto _ : state) {
    for (const auto& setting : settings) {
      // A fresh store per setting, so that no setting inherits another's cache.
      auto store = fresh_store(dir / "listing.sqlite");
      if (store == nullptr || !store->with_tx(fill_listing)) {
        state.SkipWithError("filling the database failed");
        return;
      }
      // Drops the connection that wrote the rows, and its page cache with it; otherwise the first
      // listings would find pages left by the fill.
      store.reset();
      auto reopened = Store::open(dir / "listing.sqlite");
      if (!reopened) {
        state.SkipWithError("opening the database failed");
        return;
      }
      store = *reopened;
      if (setting.pragmas != nullptr) {
        auto guard = kestrove::sync::store::StoreTestAccess::lock(*store);
        if (sqlite3_exec(guard.connection().raw(), setting.pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
          state.SkipWithError("setting the pragmas failed");
          return;
        }
      }
      // The sizes take turns, as views of different folders do, so each listing finds what the others left.
      std::map<std::uint32_t, std::vector<double>> times;
      for (int r = 0; r < kRepetitions; ++r) {
        for (const auto children : kListingSizes) {
          const auto start = std::chrono::steady_clock::now();
          auto listed = store->with_read([&](Connection& connection) {
            return tables::live_children(connection, kListingUnit, listing_parent(children));
          });
          // Taken before the check and while listed still holds the rows, so freeing them is not
          // timed.
          const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
          // The exact count shows that the listing read the intended folder completely; any other
          // number ends the benchmark.
          if (!listed || listed->size() != children) {
            state.SkipWithError("a listing failed");
            return;
          }
          times[children].push_back(elapsed.count());
        }
      }
      for (auto& [children, list] : times) {
        std::ranges::sort(list);
        // The middle value keeps the slow first listings, which still have to load their pages,
        // from deciding the result. A key looks like "mmap_only_1000_us".
        micros[std::string(setting.name) + "_" + std::to_string(children) + "_us"] = list[list.size() / 2];
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  for (const auto& [name, value] : micros) state.counters[name] = value;
  for (const auto children : kListingSizes) {
    const auto size = std::to_string(children);
    const double opened = micros["opened_" + size + "_us"];
    // A default of 900 us against 600 us as opened gives 1.5. A missing time reads as 0 from the
    // map, and the ratio is then 0 instead of a division by zero.
    state.counters["opened_to_default_" + size] = opened > 0 ? micros["default_" + size + "_us"] / opened : 0;
  }
}
[[maybe_unused]] const bool BM_FolderListing_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FolderListing", BM_FolderListing)->Iterations(1)->Unit(benchmark::kMillisecond);
});

// The benchmarks have to be registered before the library runs them, and the target lines come
// last, since the runs fill g_measured. An unknown flag ends the program with 1 before anything is
// measured.
int bench_main(int argc, char** argv) {
  registrations.make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using kestrove::bench::Aim;
  using kestrove::bench::report_target;
  if (g_measured.write_tables_to_bare) {
    report_target("store_bench", "100,000 nodes written: tables / bare", *g_measured.write_tables_to_bare,
                  Aim::AtLeast, 0.7);
  }
  if (g_measured.read_tables_to_bare) {
    report_target("store_bench", "100,000 nodes listed: tables / bare", *g_measured.read_tables_to_bare,
                  Aim::AtLeast, 0.7);
  }
  // The target is below 1,000 microseconds per call.
  for (const auto& [name, micros] : g_measured.query_micros) {
    // Prints one line per statement, in the order of the table in BM_FrequentQueriesAtSize.
    report_target("store_bench", name + " at size (us per call)", micros, Aim::AtMost, 1000);
  }
  return 0;
}

// The variable exists for its initializer, which enters bench_main under this name while the
// program starts.
[[maybe_unused]] const bool added = kestrove::bench::add_program("store_bench", bench_main);

}  // namespace store_bench
