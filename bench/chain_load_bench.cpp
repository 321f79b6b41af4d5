// Loading a unit's chain from the loopback server: a unit of 10,000 links (the genesis and content changes,
// each a new version of one file) loaded in full by the client's chain loader, then incrementally after 100 new
// links, next to the core's state::replay of the same links and the bare transfer of their pages, all in the
// same run.
//
// Reported: links per second of each path, and full load / (replay + transfer) (target: at most 1.5). Then the
// peak memory a full load adds, for 10,000 and for 100,000 links of content changes to one file, and how much
// of it the loaded view itself holds (its every version of the file: the tree grows with the versions). Peak
// memory is the growth of the process's peak resident size during the load (Linux: /proc/self/clear_refs
// resets the peak first); the server and the test chain live in the same process but are built before the
// reset, so only what the load allocates counts (the server's pages of 500 links included, which do not grow
// with the chain).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/chain/loader.h"

#include "fakes/fixed_random.h"
#include "best_time_reporter.h"
#include "programs.h"
#include "served_chain.h"
#include "target_line.h"

namespace chain_load_bench {

// Registered with the library only when this benchmark runs (programs.h).
kestrove::bench::Registrations registrations;

using kestrove::client::api::Api;
namespace core = kestrove::core;
namespace api = kestrove::client::api;
namespace test = kestrove::test;
namespace chain = kestrove::client::chain;

constexpr std::size_t kLinks = 10'000;
constexpr std::size_t kNewLinks = 100;
constexpr std::uint32_t kPage = 500;

// A unit on its own loopback server, with the owner's session.
struct Unit {
  test::FixedRandom server_random;
  std::unique_ptr<kestrove::testserver::BehavingServer> server;
  test::TestChain chain{42};
  std::optional<Api> api;
  core::Id16 file;

  // The genesis and `links - 1` versions of one file.
  explicit Unit(std::size_t links) {
    file = chain.new_node();
    chain.add_versions(chain.owner_device(), file, links - 1);
    server = kestrove::testserver::BehavingServer::start(server_random);
    if (!server) core::fatal("bench: no loopback server");
    if (auto served = test::serve_chain(*server, chain); !served) core::fatal("bench: chain refused");
    api = test::api_for(*server, chain.owner_device());
    if (!api) core::fatal("bench: no session");
  }
};

// Says nothing and answers nothing: the owner loading its own unit is asked no question.
constexpr std::string_view kNoQuestionsText = "geen vragen in de benchmark";
using QuietIo = kestrove::client::QuietIo<kNoQuestionsText>;

kestrove::client::Unlocked owner_unlocked(const test::TestChain& chain) {
  return kestrove::client::Unlocked::create(chain.owner().secret.clone(), chain.owner_device().secret.clone(),
                                            chain.owner().user, chain.owner_device().writer, {});
}

// One load by the owner through the real Api: in full without a checkpoint, else incrementally.
std::optional<chain::Loaded> load(Unit& unit, std::optional<chain::Checkpoint> checkpoint) {
  api::DirectApi direct(*unit.api);
  chain::FolderApiSource source(direct);
  QuietIo io;
  auto unlocked = owner_unlocked(unit.chain);
  auto loaded = chain::load_folder_from(std::move(checkpoint), source, unlocked, io, unit.chain.folder(),
                                        kestrove::client::Confirm{kestrove::client::Confirm::Defer{}});
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::optional<chain::Loaded> full_load(Unit& unit) { return load(unit, std::nullopt); }

// A copy of a view, for a checkpoint that each incremental load consumes: the ring is opened again from its own
// blob, the versions share their node keys.
chain::FolderView copy_view(const chain::FolderView& view) {
  test::SeededRandom scratch(0);
  auto ring = core::FolderKeyRing::open_ring(view.folder_id, view.ring.current().clone(), view.ring.seal_ring(scratch));
  if (!ring) core::fatal("bench: ring copy refused");
  chain::FolderView copy(view.folder_id, view.state, std::move(*ring), view.info);
  copy.nodes = view.nodes;
  copy.trash = view.trash;
  copy.versions = view.versions;
  copy.unreadable = view.unreadable;
  copy.owners = view.owners;
  copy.authors = view.authors;
  copy.purged = view.purged;
  copy.trashed_at = view.trashed_at;
  copy.root_node = view.root_node;
  copy.ever_shared = view.ever_shared;
  return copy;
}

chain::LinkHashes hashes_of(const test::TestChain& chain, std::size_t count) {
  chain::LinkHashes out;
  for (std::size_t i = 0; i < count && i < chain.links().size(); ++i) out[chain.links()[i].seq] = chain.links()[i].hash;
  return out;
}

Unit& unit() {
  static Unit made(kLinks);
  return made;
}

void count_links(benchmark::State& bench, std::uint64_t links) {
  bench.counters["links_per_s"] =
      benchmark::Counter(static_cast<double>(links), benchmark::Counter::kIsIterationInvariantRate);
}

// The core's replay of the same links, decoded beforehand: the floor of any load.
void BM_Replay(benchmark::State& bench) {
  const auto& links = unit().chain.links();
  const auto genesis = core::state::genesis(links[0].change, *links[0].payload).value();
  std::vector<core::ChainLink> rest;
  for (std::size_t i = 1; i < kLinks; ++i) rest.push_back({links[i].change, links[i].payload});
  const auto keys = unit().chain.keys_of();
  for (auto _ : bench) {
    auto state = core::state::replay(genesis, rest, keys);
    if (!state || state->anchor_seq != kLinks) bench.SkipWithError("replay refused the chain");
    benchmark::DoNotOptimize(state);
  }
  count_links(bench, kLinks);
}
[[maybe_unused]] const bool BM_Replay_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_Replay", BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(3);
});

// Only the transfer: every page through the Api, read and parsed, nothing decoded.
void BM_Transfer(benchmark::State& bench) {
  Unit& u = unit();
  for (auto _ : bench) {
    std::uint64_t position = 0;
    while (position < kLinks) {
      auto page = api::changes(*u.api, u.chain.folder(), position, kPage);
      if (!page || page->changes.empty()) {
        bench.SkipWithError("a page failed");
        break;
      }
      position = page->changes.back().seq;
    }
  }
  count_links(bench, kLinks);
}
[[maybe_unused]] const bool BM_Transfer_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_Transfer", BM_Transfer)->Unit(benchmark::kMillisecond)->Iterations(3);
});

void BM_FullLoad(benchmark::State& bench) {
  for (auto _ : bench) {
    auto loaded = full_load(unit());
    if (!loaded || loaded->view.state.anchor_seq != kLinks) bench.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
  count_links(bench, kLinks);
}
[[maybe_unused]] const bool BM_FullLoad_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_FullLoad", BM_FullLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
});

// 100 new links after a checkpoint at the 10,000th; the server holds them from the first iteration on. Each
// iteration starts from a copy of the full load's view, made outside the timing.
void BM_IncrementalLoad(benchmark::State& bench) {
  Unit& u = unit();
  static const chain::FolderView checkpoint = [&u] {
    auto loaded = full_load(u);
    if (!loaded) core::fatal("bench: the full load failed");
    u.chain.add_versions(u.chain.owner_device(), u.file, kNewLinks);
    if (auto served = test::serve_new_links(*u.server, u.chain, kLinks); !served) core::fatal("bench: links refused");
    return std::move(loaded->view);
  }();
  const auto hashes = hashes_of(u.chain, kLinks);
  for (auto _ : bench) {
    bench.PauseTiming();
    chain::Checkpoint start{copy_view(checkpoint), hashes};
    bench.ResumeTiming();
    auto loaded = load(u, std::move(start));
    if (!loaded || loaded->links.size() != kNewLinks) bench.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
  count_links(bench, kNewLinks);
}
[[maybe_unused]] const bool BM_IncrementalLoad_added = registrations.add([] {
  benchmark::RegisterBenchmark("BM_IncrementalLoad", BM_IncrementalLoad)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
});

// The process's resident size and its peak, in KiB, from /proc/self/status.
std::pair<long, long> rss_and_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss = 0;
  long peak = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

struct PeakMemory {
  long load_kib = -1;  // growth of the peak resident size during the load
  long view_kib = -1;  // growth of the resident size the loaded view keeps
};

// How much a full load of `links` adds to the peak resident size, and how much its view keeps, in KiB; -1 when
// it cannot be measured.
PeakMemory load_peak_kib(std::size_t links) {
  Unit u(links);
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset.flush()) return {};
  }
  const auto [before, ignored] = rss_and_peak_kib();
  auto loaded = full_load(u);
  if (!loaded || loaded->view.state.anchor_seq != links) return {};
  malloc_trim(0);
  const auto [after, peak] = rss_and_peak_kib();
  return PeakMemory{peak - before, after - before};
}

int bench_main(int argc, char** argv) {
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  registrations.make();
  if (!kestrove::bench::run_keeping_best(argc, argv, reporter)) return 1;
  const double replay_ms = reporter.best("BM_Replay");
  const double transfer_ms = reporter.best("BM_Transfer");
  const double full_ms = reporter.best("BM_FullLoad");
  const double incremental_ms = reporter.best("BM_IncrementalLoad");
  if (replay_ms > 0 && transfer_ms > 0 && full_ms > 0) {
    std::printf("%zu links: replay %.0f links/s, transfer %.0f links/s, full load %.0f links/s\n", kLinks,
                kLinks / replay_ms * 1e3, kLinks / transfer_ms * 1e3, kLinks / full_ms * 1e3);
    std::printf("ratio full load / (replay + transfer): %.2f (target <= 1.5)\n", full_ms / (replay_ms + transfer_ms));
    kestrove::bench::report_target("chain_load_bench", "10,000 links: full load / (replay + transfer)",
                                   full_ms / (replay_ms + transfer_ms), kestrove::bench::Aim::AtMost, 1.5);
  }
  if (incremental_ms > 0) {
    std::printf("%zu new links: incremental load %.1f ms (%.0f links/s)\n", kNewLinks, incremental_ms,
                kNewLinks / incremental_ms * 1e3);
  }
  const auto small = load_peak_kib(10'000);
  const auto large = load_peak_kib(100'000);
  if (small.load_kib < 0 || large.load_kib < 0) {
    std::printf("peak memory: not measured (no /proc/self/clear_refs, or a load failed)\n");
  } else {
    std::printf("peak memory added by a full load: 10,000 links %ld KiB, 100,000 links %ld KiB (ratio %.2f, "
                "target about 1)\n",
                small.load_kib, large.load_kib,
                small.load_kib > 0 ? static_cast<double>(large.load_kib) / static_cast<double>(small.load_kib) : 0.0);
    std::printf("of which the loaded view keeps: 10,000 links %ld KiB, 100,000 links %ld KiB; beyond the view: "
                "%ld KiB and %ld KiB\n",
                small.view_kib, large.view_kib, small.load_kib - small.view_kib, large.load_kib - large.view_kib);
    // "About the same" read as at most 1.5 times for ten times the links.
    if (small.load_kib > 0) {
      kestrove::bench::report_target("chain_load_bench", "peak memory of a full load: 100,000 / 10,000 links",
                                     static_cast<double>(large.load_kib) / static_cast<double>(small.load_kib),
                                     kestrove::bench::Aim::AtMost, 1.5);
    }
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("chain_load_bench", bench_main);

}  // namespace chain_load_bench
