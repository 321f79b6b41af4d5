// Planning and writing a move between units at size.
//
// BM_PlanMove/<items> and BM_WriteMove/<items>: a folder of the root unit holding 10,000 and 100,000 items in
// all (folders of 99 files each under it) is planned into a unit of the same user (across::plan_in, in one
// read transaction), and the plan is written (across::write_in, in one write transaction that is rolled back
// after the call, so every iteration writes into the same state). The store is built once per size on disk in
// the temporary directory (not measured); the plan's keys are placeholders, as only the store work is timed.
//
// Reported: milliseconds per call (fastest iteration, "best_ms") and, on the 100,000-item run,
// "ratio_to_10k": its fastest time over the 10,000-item run's (target: about 10, i.e. linear in the items).
// Each of the two also prints a target line: the time per item at 100,000 over that at 10,000 (at most 1.3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/random.h"

#include "engine/across/moves_plan.h"
#include "engine/across/moves_write.h"
#include "fs/std_fs.h"
#include "programs.h"
#include "snapshot/snapshot.h"
#include "store/store.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "target_line.h"

namespace move_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

namespace fs = std::filesystem;
namespace core = kestrove::core;
namespace sync = kestrove::sync;
namespace across = kestrove::sync::engine::across;
namespace tables = kestrove::sync::store::tables;
using kestrove::sync::store::Store;

constexpr int kFilesPerFolder = 99;

core::Id16 numbered(std::uint8_t tag, std::uint32_t n) {
  core::Id16 id;
  id.bytes[0] = tag;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

const core::Id16 kUser = numbered(0xE0, 1);
const core::Id16 kSource = numbered(0xA0, 1);
const core::Id16 kTarget = numbered(0xA0, 2);
const core::Id16 kRoot = numbered(0x01, 1);
const core::Id16 kTargetRoot = numbered(0x01, 2);
const core::Id16 kMoved = numbered(0x02, 1);

tables::FolderRow unit_row(const core::Id16& unit, const core::Id16& root, bool is_root) {
  core::FolderState state;
  state.folder_id = unit;
  state.owner = kUser;
  state.members = {{kUser, core::Role::Owner}};
  state.generation = 1;
  auto row = tables::FolderRow::fresh(unit, is_root);
  row.snapshot = sync::snapshot::encode(state, root, false, std::vector<core::Id16>{kUser}, {}, {});
  row.info_json = kestrove::client::api::write_folder_info(kestrove::client::api::FolderInfo{});
  return row;
}

tables::NodeRow node(const core::Id16& unit, const core::Id16& id, std::optional<core::Id16> parent, std::uint8_t kind,
                     std::uint32_t n) {
  tables::NodeRow row;
  row.folder_id = unit;
  row.node_id = id;
  row.version = 2;
  row.parent_id = parent;
  const std::string name = (kind == 1 ? "verslag-" : "map-") + std::to_string(n);
  row.name.assign(name.begin(), name.end());
  row.kind = kind;
  row.size = kind == 1 ? 1000 + n : 0;
  row.content_hash[0] = static_cast<std::uint8_t>(n);
  row.wrapped_node_key.assign(78, 0x33);
  row.key_generation = 1;
  row.chunks = {{{}, 1000}};
  row.meta_version = 2;
  return row;
}

struct Fixture {
  Fixture() = default;
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    files.reset();
    store.reset();
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<sync::fs::StdFs> files;
};

// A store whose moved folder holds `items` items in all.
Fixture& fixture_of(std::uint32_t items) {
  static std::map<std::uint32_t, Fixture> built;
  auto [found, inserted] = built.try_emplace(items);
  Fixture& fixture = found->second;
  if (!inserted) return fixture;
  fixture.dir = fs::temp_directory_path() / ("kestrove-move-bench-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(items));
  fs::remove_all(fixture.dir);
  fs::create_directories(fixture.dir);
  auto store = Store::open(fixture.dir / "toestand.sqlite");
  if (!store) std::abort();
  fixture.store = *store;
  auto files = sync::fs::StdFs::create({fixture.dir}, core::system_random());
  if (!files) std::abort();
  fixture.files = *files;
  auto written = fixture.store->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    for (const auto& row : {unit_row(kSource, kRoot, true), unit_row(kTarget, kTargetRoot, false)}) {
      if (auto done = tables::upsert_folder(tx, row); !done) return done;
    }
    for (const auto& row : {node(kSource, kRoot, std::nullopt, 2, 0), node(kTarget, kTargetRoot, std::nullopt, 2, 0),
                            node(kSource, kMoved, kRoot, 2, 0)}) {
      if (auto done = tables::upsert_node(tx, row); !done) return done;
    }
    std::uint32_t made = 1;
    for (std::uint32_t folder = 0; made < items; ++folder) {
      const core::Id16 folder_id = numbered(0x10, folder);
      if (auto done = tables::upsert_node(tx, node(kSource, folder_id, kMoved, 2, folder)); !done) return done;
      ++made;
      for (int file = 0; file < kFilesPerFolder && made < items; ++file, ++made) {
        const auto n = folder * kFilesPerFolder + static_cast<std::uint32_t>(file);
        if (auto done = tables::upsert_node(tx, node(kSource, numbered(0x20, n), folder_id, 1, n)); !done) return done;
      }
    }
    return {};
  });
  if (!written) std::abort();
  return fixture;
}

sync::Result<across::Plan> plan_of(Fixture& fixture) {
  return fixture.store->with_read([&](sync::store::Connection& connection) {
    return across::plan_in(connection, kUser, {kSource, kMoved}, {kTarget, kTargetRoot}, std::nullopt,
                           std::set<core::Id16>{}, core::system_random());
  });
}

std::map<std::pair<int, std::int64_t>, double>& best_times() {
  static std::map<std::pair<int, std::int64_t>, double> best;
  return best;
}

void report(benchmark::State& state, int which, double best) {
  const auto items = state.range(0);
  best_times()[{which, items}] = best;
  state.counters["best_ms"] = best * 1e3;
  if (items == 100'000) {
    const auto small = best_times().find({which, 10'000});
    if (small != best_times().end() && small->second > 0) {
      const double ratio = best / small->second;
      state.counters["ratio_to_10k"] = ratio;
      kestrove::bench::report_target("move_bench",
                                     std::string(which == 0 ? "planning" : "writing") +
                                         ": per item, 100,000 / 10,000 items",
                                     ratio / 10, kestrove::bench::Aim::AtMost, 1.3);
    }
  }
}

void BM_PlanMove(benchmark::State& state) {
  Fixture& fixture = fixture_of(static_cast<std::uint32_t>(state.range(0)));
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto plan = plan_of(fixture);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!plan || plan->components.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("planning failed");
      return;
    }
    state.SetIterationTime(elapsed.count());
    best = best == 0 ? elapsed.count() : std::min(best, elapsed.count());
    benchmark::DoNotOptimize(plan);
  }
  report(state, 0, best);
}

void BM_WriteMove(benchmark::State& state) {
  Fixture& fixture = fixture_of(static_cast<std::uint32_t>(state.range(0)));
  auto plan = plan_of(fixture);
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  for (auto& component : plan->components) {
    component.wrapped_key.assign(78, 0x44);
    component.wrap_generation = 1;
  }
  double best = 0;
  for (auto _ : state) {
    double elapsed_s = 0;
    bool wrote = false;
    // The write is rolled back by failing the transaction on purpose, so every iteration starts from the same state.
    (void)fixture.store->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
      const auto start = std::chrono::steady_clock::now();
      auto written = across::write_in(tx, *fixture.store, *fixture.files, *plan, {kSource, kMoved},
                                      {kTarget, kTargetRoot}, 1'000);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      elapsed_s = elapsed.count();
      wrote = written.has_value();
      return std::unexpected(sync::SyncError::cancelled());
    });
    if (!wrote) {
      state.SkipWithError("writing failed");
      return;
    }
    state.SetIterationTime(elapsed_s);
    best = best == 0 ? elapsed_s : std::min(best, elapsed_s);
  }
  report(state, 1, best);
}

// The 10,000-item run comes first, so the 100,000-item run can report the ratio.
[[maybe_unused]] const bool BM_PlanMove_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_PlanMove", BM_PlanMove)
      ->ArgName("items")
      ->Arg(10'000)
      ->Arg(100'000)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
});
[[maybe_unused]] const bool BM_WriteMove_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_WriteMove", BM_WriteMove)
      ->ArgName("items")
      ->Arg(10'000)
      ->Arg(100'000)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
});

int bench_main(int argc, char** argv) { return kestrove::bench::run_benchmarks(argc, argv, registrations); }

[[maybe_unused]] const bool added = kestrove::bench::add_program("move_bench", bench_main);

}  // namespace move_bench
