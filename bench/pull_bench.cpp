// Pulling a unit through the engine from the loopback server, next to its floors measured in the same run: a
// unit of 1,000 and of 10,000 links (the genesis and versions of one file), at 0 ms and at 20 ms of added
// latency per request.
//
//   full      the first pull of the unit into an empty state database (pull_with: lease, load, write);
//   floor     core::state::replay of the same links + fetching the same pages with bare libcurl;
//   cache     a pull of 100 new links continuing from the engine's cached view;
//   restart   the same after the engine was opened anew: the checkpoint is rebuilt from the stored rows.
//
// Reported per case: the best of a few runs of each, full / floor (target at most 1.5) and restart / cache
// (target at most 3, whatever the chain's length), in wall-clock time (the target lines) and in CPU time of the
// calling thread. The engine's device is a second device of the chain's owner, with its own profile and
// session. With the arguments "<links> <latency ms>" it runs that one case only.
#include <curl/curl.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/client/chain/verify.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/core/state.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/engine.h"

#include "fakes/fixed_random.h"
#include "bench_device.h"
#include "engine/core/engine.h"
#include "engine/core/test_access.h"
#include "engine/core/units.h"
#include "engine/pull/pull.h"
#include "fs/std_fs.h"
#include "served_chain.h"
#include "snapshot/rebuild.h"
#include "store/tables/bulk.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"
#include "programs.h"
#include "target_line.h"

namespace pull_bench {

namespace core = kestrove::core;
namespace client = kestrove::client;
namespace engine = kestrove::sync::engine;
namespace test = kestrove::test;
namespace tables = kestrove::sync::store::tables;

constexpr std::size_t kNewLinks = 100;
constexpr int kRuns = 3;

// One measured run: wall-clock time, and the CPU time of the calling thread (the engine's side: the pull, the
// replay and the bare transfer run on it; the loopback server answers on threads of its own). On a loaded
// machine the CPU time is the steadier measure.
struct Took {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double cpu_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID); }

// The same for work that runs on threads of its own while the server is idle: CPU time of the whole process.
Took measure_process(const std::function<void()>& work) {
  const double cpu_start = process_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {wall, process_cpu_ms() - cpu_start};
}

Took measure(const std::function<void()>& work) {
  const double cpu_start = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {wall, thread_cpu_ms() - cpu_start};
}

// The best wall-clock and the best CPU time of a few runs, each on its own.
Took best_of(int runs, const std::function<Took()>& run) {
  Took best{1e300, 1e300};
  for (int i = 0; i < runs; ++i) {
    const Took took = run();
    best.wall_ms = std::min(best.wall_ms, took.wall_ms);
    best.cpu_ms = std::min(best.cpu_ms, took.cpu_ms);
  }
  return best;
}

// The unit on its own server, and a second device of its owner with a profile home of its own.
struct World {
  test::FixedRandom server_random;
  std::unique_ptr<kestrove::testserver::BehavingServer> server;
  test::TestChain chain{77};
  core::Id16 file;
  std::optional<kestrove::bench::OwnerDevice> device;  // declared after the server: gone before it

  explicit World(std::size_t links) {
    file = chain.new_node();
    chain.add_versions(chain.owner_device(), file, links - 1);
    server = kestrove::testserver::BehavingServer::start(server_random);
    if (!server) core::fatal("bench: no loopback server");
    if (!test::serve_chain(*server, chain)) core::fatal("bench: chain refused");
    device.emplace(*server, chain);
  }

  const std::string& token() const { return device->token(); }
  void forget_state() const { device->forget_state(); }

  std::shared_ptr<engine::Engine> open() {
    auto opened = device->open("app-1");
    if (!engine::folders(*opened)) core::fatal("bench: no unit list");
    return opened;
  }

  void pull(engine::Engine& on) {
    auto pulled = engine::pull_with(on, chain.folder(), engine::PullOptions{});
    if (!pulled || pulled->status != kestrove::sync::model::FolderStatus::ok()) core::fatal("bench: pull failed");
  }

  void add_links() {
    const auto after = chain.links().size();
    chain.add_versions(chain.owner_device(), file, kNewLinks);
    if (!test::serve_new_links(*server, chain, after)) core::fatal("bench: new links refused");
  }
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Every page of the chain through bare libcurl, as the loader asks for them; nothing is parsed.
Took transfer(World& world, std::size_t links) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) core::fatal("bench: no curl");
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + world.token()).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const auto base = world.server->base_url() + "/api/v1/folders/" + world.chain.folder().to_uuid_text();
  const Took took = measure([&] {
    for (std::size_t after = 0; after < links; after += client::chain::kPageLinks) {
      const auto limit = std::min<std::size_t>(client::chain::kPageLinks, links - after);
      const auto url = base + "/changes?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK) core::fatal("bench: transfer failed");
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) core::fatal("bench: a page was refused");
    }
  });
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return took;
}

Took replay(const test::TestChain& chain, std::size_t links) {
  const auto& all = chain.links();
  const auto genesis = core::state::genesis(all[0].change, *all[0].payload);
  if (!genesis) core::fatal("bench: genesis refused");
  std::vector<core::ChainLink> rest;
  for (std::size_t i = 1; i < links; ++i) rest.push_back({all[i].change, all[i].payload});
  const auto keys = chain.keys_of();
  return measure([&] {
    auto state = core::state::replay(*genesis, rest, keys);
    if (!state || state->anchor_seq != links) core::fatal("bench: replay refused the chain");
  });
}

// What the rebuild reads in its transaction: the unit's row, its link hashes, node rows and version rows; the
// version rows are returned.
std::vector<tables::VersionRow> read_rows(engine::Engine& on, const core::Id16& unit) {
  auto read = on.with_read([&](kestrove::sync::store::Connection& connection)
                                       -> kestrove::sync::Result<std::vector<tables::VersionRow>> {
    auto folder = tables::get_folder(connection, unit);
    if (!folder || !*folder) return std::unexpected(kestrove::sync::SyncError::not_found());
    if (auto hashes = tables::link_hashes(connection, unit, (*folder)->known_seq); !hashes) {
      return std::unexpected(hashes.error());
    }
    if (auto nodes = tables::nodes_in_folder(connection, unit); !nodes) return std::unexpected(nodes.error());
    return tables::versions_in_folder(connection, unit);
  });
  if (!read || read->empty()) core::fatal("bench: rows not read");
  return std::move(*read);
}

void run(std::size_t links, int latency_ms) {
  World world(links);
  world.server->set_latency(std::chrono::milliseconds(latency_ms));
  const Took full = best_of(kRuns, [&] {
    world.forget_state();
    auto on = world.open();
    return measure([&] { world.pull(*on); });
  });
  const Took replayed = best_of(kRuns, [&] { return replay(world.chain, links); });
  const Took fetched = best_of(kRuns, [&] { return transfer(world, links); });
  // The state database now holds the unit at `links`; every run adds 100 links.
  world.forget_state();
  auto kept = world.open();
  world.pull(*kept);
  const Took cache = best_of(kRuns, [&] {
    world.add_links();
    return measure([&] { world.pull(*kept); });
  });
  kept.reset();
  const Took restart = best_of(kRuns, [&] {
    world.add_links();
    auto on = world.open();
    return measure([&] { world.pull(*on); });
  });
  // Where the restart's extra time goes: the checkpoint rebuilt from the rows, and the read of the rows alone.
  auto rebuilt_on = world.open();
  const Took rows_read = best_of(kRuns, [&] { return measure([&] { read_rows(*rebuilt_on, world.chain.folder()); }); });
  // The rebuild opens the versions on a few threads; its CPU time is the process's (the server is idle then).
  const Took rebuilt = best_of(kRuns, [&] {
    return measure_process([&] {
      auto keys = rebuilt_on->lock_keys();
      auto made = kestrove::sync::snapshot::view_from_rows(store_of(*rebuilt_on), world.chain.folder(), keys->account,
                                                           keys->user_id, keys->secrets.pins, {});
      if (!made || !*made) core::fatal("bench: no checkpoint from the rows");
    });
  });
  // The versions opened one by one on this thread, as the rebuild did before it used threads.
  const auto versions = read_rows(*rebuilt_on, world.chain.folder());
  std::optional<kestrove::client::chain::Checkpoint> made;
  {
    auto keys = rebuilt_on->lock_keys();
    auto rebuilt_once = kestrove::sync::snapshot::view_from_rows(store_of(*rebuilt_on), world.chain.folder(),
                                                                 keys->account, keys->user_id, keys->secrets.pins, {});
    if (!rebuilt_once || !*rebuilt_once) core::fatal("bench: no checkpoint from the rows");
    made = std::move(**rebuilt_once);
  }
  const Took opened_alone = best_of(kRuns, [&] {
    return measure([&] {
      std::size_t opened = 0;
      for (const auto& version : versions) {
        if (kestrove::sync::snapshot::open_version(made->view.ring, world.chain.folder(), version)) ++opened;
      }
      if (opened == 0) core::fatal("bench: no version opened");
    });
  });
  rebuilt_on.reset();
  const double floor_wall = replayed.wall_ms + fetched.wall_ms;
  const double floor_cpu = replayed.cpu_ms + fetched.cpu_ms;
  std::printf("%6zu links, %2d ms latency: full %8.1f ms, replay %7.1f + transfer %7.1f ms, full/floor %.2f "
              "(<= 1.5) | %zu new: cache %6.1f ms, restart %6.1f ms, restart/cache %.2f (<= 3)\n",
              links, latency_ms, full.wall_ms, replayed.wall_ms, fetched.wall_ms, full.wall_ms / floor_wall,
              kNewLinks, cache.wall_ms, restart.wall_ms, restart.wall_ms / cache.wall_ms);
  std::printf("%6zu links, %2d ms latency, CPU: full %8.1f ms, replay %7.1f + transfer %7.1f ms, full/floor %.2f "
              "| cache %6.1f ms, restart %6.1f ms, restart/cache %.2f\n",
              links, latency_ms, full.cpu_ms, replayed.cpu_ms, fetched.cpu_ms, full.cpu_ms / floor_cpu, cache.cpu_ms,
              restart.cpu_ms, restart.cpu_ms / cache.cpu_ms);
  std::printf("%6zu links, %2d ms latency: the restart's rebuild from the rows %.1f ms (process CPU %.1f), of which "
              "reading the rows %.1f ms (CPU %.1f); the versions opened one by one on one thread %.1f ms (CPU %.1f)\n",
              links, latency_ms, rebuilt.wall_ms, rebuilt.cpu_ms, rows_read.wall_ms, rows_read.cpu_ms,
              opened_alone.wall_ms, opened_alone.cpu_ms);
  const std::string at = std::to_string(links) + " links, " + std::to_string(latency_ms) + " ms: ";
  using kestrove::bench::Aim;
  kestrove::bench::report_target("pull_bench", at + "full / floor", full.wall_ms / floor_wall, Aim::AtMost, 1.5);
  kestrove::bench::report_target("pull_bench", at + "restart / cache", restart.wall_ms / cache.wall_ms, Aim::AtMost,
                                 3);
  std::fflush(stdout);
}

// With arguments "<links> <latency ms>", that one case only (for profiling); without, every case.
int bench_main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 3) {
    run(std::strtoul(argv[1], nullptr, 10), std::atoi(argv[2]));
  } else {
    for (const int latency : {0, 20}) {
      for (const std::size_t links : {std::size_t{1'000}, std::size_t{10'000}}) run(links, latency);
    }
  }
  curl_global_cleanup();
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("pull_bench", bench_main);

}  // namespace pull_bench
