// Writing a pulled unit of 100,000 nodes (upsert_node plus one feed row each, in one write transaction) and
// reading every parent's children back, through the store's table functions against the same statements run
// on bare prepared SQLite handles, each on a fresh database in the same run. Reported: rows per second of
// each, for writing and for reading, and their ratios (target: the tables at least 0.7 of bare).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kestrove/sync/names.h"
#include "kestrove/sync/store/store.h"
#include "kestrove/sync/store/tables/feed.h"
#include "kestrove/sync/store/tables/folders.h"
#include "kestrove/sync/store/tables/nodes.h"

namespace {

namespace fs = std::filesystem;
namespace tables = kestrove::sync::store::tables;
using kestrove::core::Id16;
using kestrove::sync::store::Connection;
using kestrove::sync::store::Store;
using kestrove::sync::store::WriteTx;

constexpr int kNodes = 100'000;
constexpr int kParents = 100;

Id16 numbered(std::uint8_t tag, std::uint32_t n) {
  Id16 id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

const Id16 kUnit = numbered(1, 0);

std::vector<tables::NodeRow> pulled_unit() {
  std::vector<tables::NodeRow> rows(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    auto& row = rows[static_cast<std::size_t>(i)];
    row.folder_id = kUnit;
    row.node_id = numbered(2, static_cast<std::uint32_t>(i));
    row.version = static_cast<std::uint64_t>(i + 1);
    row.parent_id = numbered(3, static_cast<std::uint32_t>(i % kParents));
    const std::string name = "Bestand " + std::to_string(kNodes - i) + ".txt";
    row.name.assign(name.begin(), name.end());
    row.size = 5'000'000;
    row.modified_ms = 1'700'000'000'000;
    row.content_hash.fill(0x5A);
    row.chunk_size = 4'194'304;
    row.chunks = {{{}, 4'194'304}, {{}, 805'696}};
    row.wrapped_node_key.assign(72, 0x33);
    row.timestamp_ms = 1'700'000'000'000;
    row.meta_version = row.version;
  }
  return rows;
}

std::shared_ptr<Store> fresh_store(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(Store::spool_dir_for(path), ignored);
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

double per_second(int rows, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return rows / elapsed.count();
}

bool run_tables(Store& store, const std::vector<tables::NodeRow>& rows, Rates& rates) {
  auto start = std::chrono::steady_clock::now();
  auto written = store.with_tx([&](WriteTx& tx) -> kestrove::sync::Result<void> {
    for (const auto& row : rows) {
      if (auto done = tables::upsert_node(tx, row); !done) return done;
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
  if (!listed || seen != kNodes) return false;
  rates.read = per_second(kNodes, start);
  return true;
}

// The same statements on bare handles: prepared once, bound, stepped and reset by hand; rows read back into the
// same record with the same blob decoding, but without the column checks.
bool run_bare(Store& store, const std::vector<tables::NodeRow>& rows, Rates& rates) {
  auto guard = store.lock();
  sqlite3* db = guard.connection().raw();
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
  bool ok = node != nullptr && feed != nullptr && children != nullptr;

  auto start = std::chrono::steady_clock::now();
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto chunks = tables::encode_chunks(row.chunks);
    const std::string key = kestrove::sync::names::name_key(
        std::string_view(reinterpret_cast<const char*>(row.name.data()), row.name.size()));
    sqlite3_bind_blob(node, 1, row.folder_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(node, 2, row.node_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 3, static_cast<sqlite3_int64>(row.version));
    sqlite3_bind_blob(node, 4, row.parent_id->bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(node, 5, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 6, row.kind);
    sqlite3_bind_int64(node, 7, static_cast<sqlite3_int64>(row.size));
    sqlite3_bind_int64(node, 8, row.modified_ms);
    sqlite3_bind_blob(node, 9, row.content_hash.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 10, row.flags);
    sqlite3_bind_int64(node, 11, row.chunk_size);
    sqlite3_bind_blob(node, 12, chunks.data(), static_cast<int>(chunks.size()), SQLITE_TRANSIENT);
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
    ok = sqlite3_step(node) == SQLITE_DONE;
    sqlite3_reset(node);
    sqlite3_bind_blob(feed, 1, row.folder_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(feed, 2, row.node_id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(feed, 3, tables::kFeedUpdated);
    sqlite3_bind_int64(feed, 4, static_cast<sqlite3_int64>(row.version));
    ok = ok && sqlite3_step(feed) == SQLITE_DONE;
    sqlite3_reset(feed);
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  rates.write = per_second(kNodes, start);

  start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  ok = ok && sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK;
  auto blob = [&](int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(children, column));
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(children, column));
  };
  auto id_at = [&](int column) {
    Id16 id;
    std::memcpy(id.bytes.data(), sqlite3_column_blob(children, column), 16);
    return id;
  };
  for (std::uint32_t p = 0; ok && p < kParents; ++p) {
    const Id16 parent = numbered(3, p);
    sqlite3_bind_blob(children, 1, kUnit.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(children, 2, parent.bytes.data(), 16, SQLITE_TRANSIENT);
    std::vector<tables::NodeRow> list;
    while (sqlite3_step(children) == SQLITE_ROW) {
      tables::NodeRow row;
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
  sqlite3_finalize(node);
  sqlite3_finalize(feed);
  sqlite3_finalize(children);
  return ok && seen == kNodes;
}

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
        const bool bare_turn = (round + turn) % 2 == 0;
        Rates rates;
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
  state.counters["write_tables_to_bare"] = bare_best.write > 0 ? tables_best.write / bare_best.write : 0;
  state.counters["tables_read_rows_per_s"] = tables_best.read;
  state.counters["bare_read_rows_per_s"] = bare_best.read;
  state.counters["read_tables_to_bare"] = bare_best.read > 0 ? tables_best.read / bare_best.read : 0;
}
BENCHMARK(BM_PulledUnitWriteAndList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
