// The engine object's content fetch of one 1 GiB file from the loopback server with a progress callback, next to
// the engine's own fetch of the same version with an empty reporter, in one run over one state database: six
// rounds of one fetch each way, back to back, the first one alternating. Target: the median over the rounds of
// the core's speed over the engine's is at least 0.95.
//
// Also the watch's delay: device A commits a small file into the unit; device B's engine object, watching, hears
// `changed` for the unit. Reported as the median and the worst of five commits (no target).
//
// B loads the unit; the file's blocks are sealed onto the server and B's state database is given the file's rows
// as a pull would leave them (as fetch_bench does). A is a second device of the same owner that loads the unit
// and pushes.
// `--small` fetches 64 MiB instead, for a quick look.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/random.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/coreapi/engine/watch_handle.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/fetch.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/sync.h"
#include "kestrove/testserver/behaving_server.h"

#include "bench_device.h"
#include "engine/core/engine.h"
#include "sealed_file.h"
#include "served_chain.h"
#include "snapshot/snapshot.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "programs.h"
#include "target_line.h"

namespace fetch_api_bench {

namespace core = kestrove::core;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
namespace stdfs = std::filesystem;
using kestrove::coreapi::engine::CoreConfig;
using kestrove::bench::OwnerDevice;
using kestrove::coreapi::engine::SyncCore;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = engine::kChunkSize;
constexpr int kRounds = 6;
constexpr int kCommits = 5;
std::size_t g_blocks = 256;  // 1 GiB; --small: 16

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The engine object over the device's profile and database, as the extension opens it beside the application.
std::shared_ptr<SyncCore> open_core(const OwnerDevice& device) {
  CoreConfig config;
  config.home = device.home().string();
  config.db_path = device.db().string();
  config.temp_dir = (device.home() / "tmp").string();
  config.kek.assign(device.kek().view().begin(), device.kek().view().end());
  config.process_label = "bench";
  auto opened = SyncCore::open(std::move(config));
  if (!opened) core::fatal("bench: core not opened: " + std::string(opened.error().code_text()));
  return *opened;
}

// Seals the file's blocks onto the server and gives B's database, which has loaded the unit, the file's node and
// version rows as a pull of its change would leave them; the file's node.
core::Id16 put_file(engine::Engine& on, const kestrove::test::TestChain& chain, const core::Id16& root) {
  const auto node = core::Id16::random(core::system_random());
  const auto key = core::NodeKey::generate(core::system_random());
  auto sealed = kestrove::bench::seal_file(on, chain, key, node, root, g_blocks);
  if (!sealed) core::fatal("bench: " + sealed.error());
  const auto& file = sealed->node_row;
  const auto& version = sealed->version_row;
  auto stored = on.with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    if (auto put = tables::upsert_node(tx, file); !put) return put;
    return tables::put_version(tx, version);
  });
  if (!stored) core::fatal("bench: rows not stored: " + stored.error().message());
  return node;
}

class CountingProgress final : public kestrove::coreapi::callbacks::FetchProgress {
 public:
  std::expected<void, std::string> progressed(std::uint64_t done, std::uint64_t) override {
    last = done;
    ++calls;
    return {};
  }
  std::uint64_t last = 0;
  std::uint64_t calls = 0;
};

// Notes the moment the watched unit is reported changed.
class Stopwatch final : public kestrove::coreapi::callbacks::ChangeListener {
 public:
  explicit Stopwatch(std::string unit) : unit_(std::move(unit)) {}
  std::expected<void, kestrove::coreapi::CoreError> changed(std::optional<std::string> folder_id) override {
    if (folder_id != unit_) return {};
    std::scoped_lock lock(mutex_);
    ++count_;
    at_ = Clock::now();
    heard_.notify_all();
    return {};
  }
  std::expected<void, kestrove::coreapi::CoreError> status_changed() override { return {}; }
  // The moment of the `count`-th report, waiting up to 30 s; none when it did not come.
  std::optional<Clock::time_point> wait_for(int count) {
    std::unique_lock lock(mutex_);
    if (!heard_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; })) return std::nullopt;
    return at_;
  }

 private:
  const std::string unit_;
  std::mutex mutex_;
  std::condition_variable heard_;
  int count_ = 0;
  Clock::time_point at_;
};

int bench_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--small" || arg == "--quick") g_blocks = 16;
  }
  kestrove::test::TestChain chain(21);
  const core::Id16 root = chain.new_node();
  chain.add_folder_node(chain.owner_device(), root, "gedeeld");
  auto server = kestrove::testserver::BehavingServer::start(core::system_random());
  if (!server) core::fatal("bench: no loopback server");
  if (!kestrove::test::serve_chain(*server, chain)) core::fatal("bench: chain refused");

  OwnerDevice b(*server, chain);
  auto b_engine = b.open_as_core("bench-engine");
  if (auto listed = engine::folders(*b_engine); !listed) core::fatal("bench: no unit list on device B");
  if (auto loaded = engine::pull_with(*b_engine, chain.folder(), {.ignore_retry_wait = true}); !loaded) {
    core::fatal("bench: device B did not load the unit: " + loaded.error().message());
  }
  const core::Id16 node = put_file(*b_engine, chain, root);
  auto b_core = open_core(b);
  const std::string item = chain.folder().to_uuid_text() + "/" + node.to_uuid_text();
  const std::uint64_t size = std::uint64_t{kBlock} * g_blocks;

  // --- The fetch ---
  double engine_best = 1e300;
  double core_best = 1e300;
  const auto target = b.home() / "groot.bin";
  const auto engine_fetch = [&] {
    const sync::CancelFlag never;
    const auto start = Clock::now();
    auto fetched = engine::fetch_content_reporting(*b_engine, chain.folder(), node, std::nullopt, target, never, {});
    const double took = seconds_since(start);
    if (!fetched || fetched->size != size) core::fatal("bench: the engine's fetch failed");
    engine_best = std::min(engine_best, took);
    stdfs::remove(target);
    return took;
  };
  const auto core_fetch = [&] {
    const kestrove::coreapi::cancel::CancelToken token;
    auto progress = std::make_shared<CountingProgress>();
    const auto start = Clock::now();
    auto fetched = b_core->fetch_content(item, std::nullopt, target.string(), token, progress);
    const double took = seconds_since(start);
    if (!fetched || progress->last != size || progress->calls != g_blocks) core::fatal("bench: the core's fetch failed");
    core_best = std::min(core_best, took);
    stdfs::remove(target);
    return took;
  };
  // In turn, each side first every other round, so that neither always follows the other; each round's two
  // fetches run back to back, and the median of the rounds' ratios is the figure (the disk is shared with other
  // work, so single fetches vary).
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double engine_took = 0;
    double core_took = 0;
    if (round % 2 == 0) {
      engine_took = engine_fetch();
      core_took = core_fetch();
    } else {
      core_took = core_fetch();
      engine_took = engine_fetch();
    }
    ratios.push_back(engine_took / core_took);
  }
  std::ranges::sort(ratios);
  const double median_ratio = (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("fetch of %.0f MB, best of %d: engine %.0f MB/s, core with progress %.0f MB/s; rounds' core / engine "
              "from %.3g to %.3g\n",
              megabytes, kRounds, megabytes / engine_best, megabytes / core_best, ratios.front(), ratios.back());

  // --- The watch's delay ---
  OwnerDevice a(*server, chain);
  auto a_engine = a.open_as_core("bench-a");
  if (auto listed = engine::folders(*a_engine); !listed) core::fatal("bench: no unit list on device A");
  if (auto loaded = engine::pull_with(*a_engine, chain.folder(), {.ignore_retry_wait = true}); !loaded) {
    core::fatal("bench: device A did not load the unit: " + loaded.error().message());
  }
  auto stopwatch = std::make_shared<Stopwatch>(chain.folder().to_uuid_text());
  auto watch = b_core->watch(stopwatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream connects
  // The commit is the moment the server has applied A's change, just before it answers.
  std::mutex commit_mutex;
  Clock::time_point committed_at;
  const std::string changes_path = "/api/v1/folders/" + chain.folder().to_uuid_text() + "/changes";
  server->on_reply([&](const kestrove::testserver::RecordedRequest& request, int status) {
    if (request.method != "POST" || request.path != changes_path || status / 100 != 2) return;
    std::scoped_lock lock(commit_mutex);
    committed_at = Clock::now();
  });
  std::vector<double> delays_ms;
  const auto source = a.home() / "klein.txt";
  for (int i = 0; i < kCommits; ++i) {
    std::ofstream(source, std::ios::trunc) << "commit " << i;
    auto op = engine::create_file(*a_engine, {chain.folder(), root}, "klein-" + std::to_string(i) + ".txt", source);
    if (!op) core::fatal("bench: no create on device A: " + op.error().message());
    auto pushed = engine::push_with(*a_engine, chain.folder(), true);
    if (!pushed) core::fatal("bench: device A did not push: " + pushed.error().message());
    Clock::time_point committed;
    {
      std::scoped_lock lock(commit_mutex);
      committed = committed_at;
    }
    auto heard = stopwatch->wait_for(i + 1);
    if (!heard) core::fatal("bench: device B never heard of commit " + std::to_string(i));
    delays_ms.push_back(std::chrono::duration<double, std::milli>(*heard - committed).count());
  }
  watch.reset();
  server->on_reply({});
  std::ranges::sort(delays_ms);
  std::printf("watch: commit on device A to changed on device B: median %.1f ms, worst %.1f ms over %d commits\n",
              delays_ms[delays_ms.size() / 2], delays_ms.back(), kCommits);

  using kestrove::bench::Aim;
  const std::string what = g_blocks == 256 ? "1 GiB" : std::to_string(size >> 20) + " MiB";
  kestrove::bench::report_target("fetch_api_bench", "fetch of " + what + ": core with progress / engine, median",
                                 median_ratio, Aim::AtLeast, 0.95);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("fetch_api_bench", bench_main);

}  // namespace fetch_api_bench
