// How long item queries take on the caller's thread while a pull of a 10,000-link unit runs on another thread
// of the same engine, next to the same queries with no pull running. The unit holds a folder of 200 files and a
// file with 9,798 versions; the engine has pulled it once. Each query is one of two, in turn: the children of the
// folder (children_in) and one file by id (item_with_pending).
//
// While busy, a second thread pulls the unit again and again, each pull loading the whole chain anew
// (full_reload) after 20 new links were served, so that every pull also writes. Queries are timed only while a
// pull runs. Reported: p50, p99 and max of each phase (target: p99 under 50 ms while a pull runs), the number of
// queries and pulls, and the mean time of a pull. `--pulls N` sets the number of pulls (5); `--latency MS`
// adds latency to every request the server answers (0).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "engine/core/units.h"
#include "engine/items/items.h"
#include "engine/pull/pull.h"
#include "programs.h"
#include "target_line.h"

namespace item_query_bench {

namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
namespace model = kestrove::sync::model;
namespace test = kestrove::test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLinks = 10'000;
constexpr std::size_t kChildren = 200;
constexpr std::size_t kNewLinksPerPull = 20;
constexpr std::size_t kIdleQueries = 4'000;
int g_pulls = 5;
int g_latency_ms = 0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Unit {
  test::TestChain chain{31};
  core::Id16 folder = chain.new_node();
  core::Id16 file = chain.new_node();
  std::vector<core::Id16> children;

  Unit() {
    const auto& by = chain.owner_device();
    chain.add_folder_node(by, folder, "map");
    std::vector<test::NodeSpec> files;
    for (std::size_t i = 0; i < kChildren; ++i) {
      children.push_back(chain.new_node());
      files.push_back(test::NodeSpec{.node = children.back(), .name = "bestand-" + std::to_string(i) + ".txt",
                                     .parent = folder, .content = core::Bytes{1, 2, 3}});
    }
    chain.add_content(by, files);
    chain.add_versions(by, file, kLinks - chain.links().size());
  }
};

struct Latencies {
  std::vector<double> ms;
  double at(double fraction) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto index = std::min(ms.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(ms.size())));
    return ms[index];
  }
};

// One query, in turn the folder's children and one of its files.
void query(engine::Engine& on, const Unit& unit, std::size_t i) {
  if (i % 2 == 0) {
    auto listed = engine::children_in(on, model::ItemId{unit.chain.folder(), unit.folder}, false);
    if (!listed) core::fatal("bench: children not listed: " + listed.error().message());
    if (listed->size() < kChildren) core::fatal("bench: " + std::to_string(listed->size()) + " children listed");
  } else {
    const auto& child = unit.children[(i / 2) % unit.children.size()];
    auto found = engine::item_with_pending(on, model::ItemId{unit.chain.folder(), child});
    if (!found || !*found) core::fatal("bench: item not found");
  }
}

void pull(engine::Engine& on, const core::Id16& unit, bool full) {
  engine::PullOptions options;
  options.ignore_retry_wait = true;
  options.full_reload = full;
  auto pulled = engine::pull_with(on, unit, options);
  if (!pulled || pulled->status != model::FolderStatus::ok()) core::fatal("bench: pull failed");
}

void report(const char* what, Latencies& latencies) {
  const auto count = latencies.ms.size();
  const double p50 = latencies.at(0.50);
  const double p99 = latencies.at(0.99);
  const double max = latencies.at(1.0);
  std::printf("%-22s %6zu queries: p50 %7.3f ms, p99 %7.3f ms, max %8.3f ms\n", what, count, p50, p99, max);
}

int bench_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--pulls" && i + 1 < argc) {
      g_pulls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--latency" && i + 1 < argc) {
      g_latency_ms = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: item_query_bench [--pulls N] [--latency MS]\n");
      return 2;
    }
  }
  Unit unit;
  kestrove::bench::ServedUnit served(unit.chain);
  kestrove::bench::OwnerDevice device(*served.server, unit.chain);
  auto on = device.open();
  if (!engine::folders(*on)) core::fatal("bench: no unit list");
  pull(*on, unit.chain.folder(), false);
  served.server->set_latency(std::chrono::milliseconds(g_latency_ms));

  Latencies idle;
  for (std::size_t i = 0; i < kIdleQueries; ++i) {
    const auto start = Clock::now();
    query(*on, unit, i);
    idle.ms.push_back(ms_since(start));
  }

  // The pulls; `pulling` is set while one runs, `done` once the last ended.
  std::atomic<bool> pulling{false};
  std::atomic<bool> done{false};
  double pull_ms = 0;
  std::thread puller([&] {
    for (int i = 0; i < g_pulls; ++i) {
      const auto after = unit.chain.links().size();
      unit.chain.add_versions(unit.chain.owner_device(), unit.file, kNewLinksPerPull);
      if (!test::serve_new_links(*served.server, unit.chain, after)) core::fatal("bench: new links refused");
      const auto start = Clock::now();
      pulling = true;
      pull(*on, unit.chain.folder(), true);
      pulling = false;
      pull_ms += ms_since(start);
    }
    done = true;
  });
  Latencies busy;
  for (std::size_t i = 0; !done; ++i) {
    if (!pulling) {
      std::this_thread::yield();
      continue;
    }
    const auto start = Clock::now();
    query(*on, unit, i);
    const double took = ms_since(start);
    busy.ms.push_back(took);
  }
  puller.join();

  std::printf("unit of %zu links, a folder of %zu files, %d ms added latency; %d full pulls of %.0f ms each\n",
              unit.chain.links().size(), kChildren, g_latency_ms, g_pulls, pull_ms / g_pulls);
  report("no pull running:", idle);
  report("while a pull runs:", busy);
  std::printf("p99 while a pull runs %.3f ms (target: under 50 ms)\n", busy.at(0.99));
  if (!busy.ms.empty()) {
    kestrove::bench::report_target("item_query_bench", "10,000 links: p99 of a query while a pull runs (ms)",
                                   busy.at(0.99), kestrove::bench::Aim::AtMost, 50);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("item_query_bench", bench_main);

}  // namespace item_query_bench
