// Loading a unit's chain from the loopback server: a unit of 10,000 links (the genesis and content changes,
// each a new version of one file) loaded in full, then incrementally after 100 new links, next to the core's
// state::replay of the same links and the bare transfer of their pages, all in the same run.
//
// Reported: links per second of each path, and full load / (replay + transfer) (target: at most 1.5). Then the
// peak memory a full load adds, for 10,000 and for 100,000 links of content changes to one file (target: about
// the same, since a load keeps what the tree needs, not the chain). Peak memory is the growth of the process's
// peak resident size during the load (Linux: /proc/self/clear_refs resets the peak first); the server and the
// test chain live in the same process but are built before the reset, so only what the load allocates counts
// (the server's pages of 500 links included, which do not grow with the chain).
//
// LOADER: the client's chain loader (client::chain::load_folder_from) is not in this tree yet. Until it is,
// `full_load` and `incremental_load` below fetch and replay through the Api, page by page, keeping only the
// chain state: the loader's transfer and replay without its tree, key and head checks. Replace their bodies
// with the loader call (marked "LOADER CALL") and the numbers become the loader's.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "../client/tests/fakes/served_chain.h"
#include "../core/tests/fakes/fixed_random.h"
#include "best_time_reporter.h"
#include "kestrove/client/api/folders.h"

namespace {

using kestrove::client::api::Api;
namespace core = kestrove::core;
namespace api = kestrove::client::api;
namespace test = kestrove::test;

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

// What a load leaves: the state at the anchor, and how many links it fetched.
struct LoadResult {
  core::FolderState state;
  std::uint64_t links = 0;
};

// Fetches the links after `from`'s anchor (after nothing: from the genesis) up to the head the server names
// first, replaying each page as it arrives and dropping it.
std::optional<LoadResult> fetch_and_replay(Api& api, const core::Id16& folder, std::optional<core::FolderState> from,
                                           const core::KeysOf& keys) {
  auto info = api::folder(api, folder);
  if (!info) return std::nullopt;
  auto heads = api::heads(api, folder);
  if (!heads) return std::nullopt;
  const std::uint64_t head = info->head.seq;
  std::uint64_t position = from ? from->anchor_seq : 0;
  LoadResult out;
  std::optional<core::FolderState> state = std::move(from);
  std::vector<core::ChainLink> page_links;
  while (position < head) {
    auto page = api::changes(api, folder, position, static_cast<std::uint32_t>(std::min<std::uint64_t>(head - position, kPage)));
    if (!page || page->changes.empty()) return std::nullopt;
    page_links.clear();
    for (auto& item : page->changes) {
      auto change = core::SignedChange::decode(item.signed_change);
      if (!change) return std::nullopt;
      if (!state) {
        if (!item.payload) return std::nullopt;
        auto genesis = core::state::genesis(*change, *item.payload);
        if (!genesis) return std::nullopt;
        state = std::move(*genesis);
        continue;
      }
      page_links.push_back({*change, std::move(item.payload)});
    }
    auto replayed = core::state::replay(std::move(*state), page_links, keys);
    if (!replayed) return std::nullopt;
    state = std::move(*replayed);
    out.links += page->changes.size();
    position = page->changes.back().seq;
  }
  out.state = std::move(*state);
  return out;
}

// LOADER CALL: client::chain::load_folder_from(std::nullopt, source, unlocked, io, folder, confirm).
std::optional<LoadResult> full_load(Unit& unit) {
  return fetch_and_replay(*unit.api, unit.chain.folder(), std::nullopt, unit.chain.keys_of());
}

// LOADER CALL: client::chain::load_folder_from(checkpoint, source, unlocked, io, folder, confirm), the
// checkpoint being the full load's view with its link hashes.
std::optional<LoadResult> incremental_load(Unit& unit, const core::FolderState& checkpoint) {
  return fetch_and_replay(*unit.api, unit.chain.folder(), checkpoint, unit.chain.keys_of());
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
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(3);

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
BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullLoad(benchmark::State& bench) {
  for (auto _ : bench) {
    auto loaded = full_load(unit());
    if (!loaded || loaded->links != kLinks) bench.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
  count_links(bench, kLinks);
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100 new links after a checkpoint at the 10,000th; the server holds them from the first iteration on.
void BM_IncrementalLoad(benchmark::State& bench) {
  Unit& u = unit();
  static const core::FolderState checkpoint = [&u] {
    auto loaded = full_load(u);
    if (!loaded) core::fatal("bench: the full load failed");
    u.chain.add_versions(u.chain.owner_device(), u.file, kNewLinks);
    if (auto served = test::serve_new_links(*u.server, u.chain, kLinks); !served) core::fatal("bench: links refused");
    return std::move(loaded->state);
  }();
  for (auto _ : bench) {
    auto loaded = incremental_load(u, checkpoint);
    if (!loaded || loaded->links != kNewLinks) bench.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
  count_links(bench, kNewLinks);
}
BENCHMARK(BM_IncrementalLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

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

// How much a full load of `links` adds to the peak resident size, in KiB; negative when it cannot be measured.
long load_peak_kib(std::size_t links) {
  Unit u(links);
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset.flush()) return -1;
  }
  const auto [before, ignored] = rss_and_peak_kib();
  auto loaded = full_load(u);
  if (!loaded || loaded->links != links) return -1;
  const auto [after, peak] = rss_and_peak_kib();
  return peak - before;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double replay_ms = reporter.best("BM_Replay");
  const double transfer_ms = reporter.best("BM_Transfer");
  const double full_ms = reporter.best("BM_FullLoad");
  const double incremental_ms = reporter.best("BM_IncrementalLoad");
  std::printf("the load below is fetch + replay through the Api; the chain loader is not called yet\n");
  if (replay_ms > 0 && transfer_ms > 0 && full_ms > 0) {
    std::printf("%zu links: replay %.0f links/s, transfer %.0f links/s, full load %.0f links/s\n", kLinks,
                kLinks / replay_ms * 1e3, kLinks / transfer_ms * 1e3, kLinks / full_ms * 1e3);
    std::printf("ratio full load / (replay + transfer): %.2f (target <= 1.5)\n", full_ms / (replay_ms + transfer_ms));
  }
  if (incremental_ms > 0) {
    std::printf("%zu new links: incremental load %.1f ms (%.0f links/s)\n", kNewLinks, incremental_ms,
                kNewLinks / incremental_ms * 1e3);
  }
  const long small = load_peak_kib(10'000);
  const long large = load_peak_kib(100'000);
  if (small < 0 || large < 0) {
    std::printf("peak memory: not measured (no /proc/self/clear_refs, or a load failed)\n");
  } else {
    std::printf("peak memory added by a full load: 10,000 links %ld KiB, 100,000 links %ld KiB (ratio %.2f, "
                "target about 1)\n",
                small, large, small > 0 ? static_cast<double>(large) / static_cast<double>(small) : 0.0);
  }
  return 0;
}
