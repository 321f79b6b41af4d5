// The extension's read side over a real core, side by side in one run over one state database:
// - listing a folder of 10,000 items through the extension's container enumerator (the contract our host
//   calls, items handed over in groups of 500) against the core's own children query and an item read per
//   child. Target: the median over the rounds of extension / core is at most 1.5.
// - fetching one 256 MiB file through the extension (into the host's temporary directory, with its progress)
//   against the core's fetchContent alone. Target: the median of core / extension time is at least 0.9.
//
// The device loads a unit from the loopback server; its database is given the folder's rows and the file's
// rows as a pull would leave them, its root is the unit; the extension's core is the bindings' SyncCore.
// `--small` lists 1,000 items and fetches 16 MiB, for a quick look.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/fatal.h"
#include "kestrove/core/random.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/sync.h"
#include "kestrove/testserver/behaving_server.h"

#include "bench_device.h"
#include "engine/core/engine.h"
#include "programs.h"
#include "sealed_file.h"
#include "served_chain.h"
#include "store/model/codecs.h"
#include "store/tables/nodes.h"
#include "target_line.h"

namespace fp_read_bench {

namespace core = kestrove::core;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
namespace provider = kestrove::platform::provider;
namespace fp = kestrove::fileprovider;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
std::size_t g_items = 10'000;
std::size_t g_blocks = 64;  // 256 MiB

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The host's manager as far as the extension asks it here: the temporary directory.
class DirManager final : public provider::Manager {
 public:
  explicit DirManager(stdfs::path dir) : dir_(std::move(dir)) {}
  std::expected<stdfs::path, provider::Error> temporary_directory() override { return dir_; }
  std::optional<provider::Error> signal_enumerator(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> signal_error_resolved(const provider::Error&) override { return std::nullopt; }
  std::unique_ptr<provider::Enumerator> materialized_items() override { return nullptr; }
  std::unique_ptr<provider::Enumerator> pending_items() override { return nullptr; }
  std::optional<provider::Error> download(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> evict(std::string_view) override { return std::nullopt; }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<stdfs::path, provider::Error> visible_path(std::string_view) override { return dir_; }
  std::expected<std::optional<stdfs::path>, provider::Error> remove_domain(provider::RemoveMode) override {
    return std::nullopt;
  }

 private:
  stdfs::path dir_;
};

// Waits for one listing's end and counts what it was handed.
class Counter final : public provider::ListObserver {
 public:
  void did_enumerate(std::vector<provider::Item> items) override {
    std::scoped_lock lock(mutex_);
    count_ += items.size();
  }
  void finish(std::optional<std::string>) override { end(true); }
  void finish_with_error(provider::Error error) override {
    std::fprintf(stderr, "listing failed: %s/%lld\n", error.domain.c_str(), static_cast<long long>(error.code));
    end(false);
  }
  std::size_t wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return ended_; });
    if (!ok_) core::fatal("bench: the extension's listing failed");
    return count_;
  }

 private:
  void end(bool ok) {
    std::scoped_lock lock(mutex_);
    ended_ = true;
    ok_ = ok;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t count_ = 0;
  bool ended_ = false;
  bool ok_ = false;
};

class LastProgress final : public kestrove::kern::callback::FetchProgress {
 public:
  void progressed(std::uint64_t done, std::uint64_t) override { last = done; }
  std::uint64_t last = 0;
};

// A node row at version 1: `node` named `name` under `parent` in the unit `unit`.
tables::NodeRow node_row(const core::Id16& unit, const core::Id16& node, const core::Id16& parent,
                         std::string_view name, decltype(tables::NodeRow{}.kind) kind) {
  tables::NodeRow row;
  row.folder_id = unit;
  row.node_id = node;
  row.version = 1;
  row.parent_id = parent;
  row.name.assign(name.begin(), name.end());
  row.kind = kind;
  return row;
}

// The best time of each side over the rounds, and each round's ratios of the two.
struct Alternated {
  double core_best = 1e300;
  double ext_best = 1e300;
  std::vector<double> ext_over_core;
  std::vector<double> core_over_ext;
};

// Runs both measures kRounds times, the core first in the even rounds and the extension first in the odd ones.
template <class CoreRun, class ExtRun>
Alternated alternate(const CoreRun& core_run, const ExtRun& ext_run) {
  Alternated out;
  for (int round = 0; round < kRounds; ++round) {
    double c = 0, e = 0;
    if (round % 2 == 0) {
      c = core_run();
      e = ext_run();
    } else {
      e = ext_run();
      c = core_run();
    }
    out.core_best = std::min(out.core_best, c);
    out.ext_best = std::min(out.ext_best, e);
    out.ext_over_core.push_back(e / c);
    out.core_over_ext.push_back(c / e);
  }
  return out;
}

int bench_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--small" || arg == "--quick") {
      g_items = 1'000;
      g_blocks = 4;
    }
  }
  kestrove::test::TestChain chain(31);
  const core::Id16 root = chain.new_node();
  chain.add_folder_node(chain.owner_device(), root, "Kestrove");
  auto server = kestrove::testserver::BehavingServer::start(core::system_random());
  if (!server) core::fatal("bench: no loopback server");
  if (!kestrove::test::serve_chain(*server, chain)) core::fatal("bench: chain refused");

  kestrove::bench::OwnerDevice device(*server, chain);
  auto db_engine = device.open_as_core("bench-engine");
  if (auto listed = engine::folders(*db_engine); !listed) core::fatal("bench: no unit list");
  if (auto loaded = engine::pull_with(*db_engine, chain.folder(), {.ignore_retry_wait = true}); !loaded) {
    core::fatal("bench: the unit did not load: " + loaded.error().message());
  }
  // The folder of many items, the large file, and the unit as the account's root.
  auto& random = core::system_random();
  const auto folder = core::Id16::random(random);
  const auto file_node = core::Id16::random(random);
  auto sealed = kestrove::bench::seal_file(*db_engine, chain, core::NodeKey::generate(random), file_node, root, g_blocks);
  if (!sealed) core::fatal("bench: " + sealed.error());
  auto stored = db_engine->with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
    if (auto put = tables::upsert_node(tx, sealed->node_row); !put) return put;
    if (auto put = tables::put_version(tx, sealed->version_row); !put) return put;
    if (auto put = tables::upsert_node(tx, node_row(chain.folder(), folder, root, "groot", 2)); !put) return put;
    for (std::size_t i = 0; i < g_items; ++i) {
      auto kid =
          node_row(chain.folder(), core::Id16::random(random), folder, "bestand-" + std::to_string(i) + ".txt", 1);
      kid.size = 100 + i;
      if (auto put = tables::upsert_node(tx, kid); !put) return put;
    }
    return tables::set_meta(tx, engine::kMetaRootFolder, chain.folder().to_uuid_text());
  });
  if (!stored) core::fatal("bench: rows not stored: " + stored.error().message());

  // The extension's core: the bindings' SyncCore over the same profile and database.
  const auto temp = device.home() / "tmp-extensie";
  stdfs::create_directories(temp);
  kestrove::kern::records::CoreConfig config;
  config.home = device.home().string();
  config.db_path = device.db().string();
  config.temp_dir = temp.string();
  config.kek = kestrove::kern::records::Secret(core::SecretBuffer(device.kek().view()));
  config.process_label = "extensie";
  auto opened = kestrove::kern::synccore::SyncCore::open(config);
  if (!opened) core::fatal("bench: core not opened: " + opened.error().describe());
  std::shared_ptr<kestrove::kern::synccore::SyncCore> kern_core = *opened;
  auto bridge = std::make_shared<fp::bridge::CoreBridge>(fp::bridge::BridgeEnv{
      .clock = kestrove::platform::clock::system_clock(),
      .open = [kern_core](const stdfs::path&) -> fp::bridge::CoreResult<std::shared_ptr<fp::bridge::BridgeCore>> {
        return fp::bridge::bridge_core_over(kern_core);
      },
      .app_running = [] { return true; },  // no background work of its own beside the measure
      .signals = nullptr,
      .container = std::nullopt});
  auto ext = std::make_shared<fp::extension::FileProviderExtension>(bridge);
  DirManager manager(temp);
  ext->start(manager);
  if (!bridge->core()) core::fatal("bench: the bridge did not open the core");
  bridge.reset();

  const std::string unit = chain.folder().to_uuid_text();
  const std::string folder_id = unit + "/" + folder.to_uuid_text();
  const std::string file_id = unit + "/" + file_node.to_uuid_text();

  // --- Listing ---
  const auto core_list = [&] {
    const auto start = Clock::now();
    auto kids = kern_core->children(folder_id);
    if (!kids || kids->size() != g_items) core::fatal("bench: the core's children failed");
    for (const auto& kid : *kids) {
      auto read = kern_core->item(kid.id);
      if (!read || !*read) core::fatal("bench: an item read failed");
    }
    return seconds_since(start);
  };
  const auto ext_list = [&] {
    auto enumerator = ext->enumerator(folder_id);
    if (!enumerator) core::fatal("bench: no enumerator");
    auto counter = std::make_shared<Counter>();
    const auto start = Clock::now();
    (*enumerator)->enumerate_items(counter, "");
    if (counter->wait() != g_items) core::fatal("bench: the extension listed another number of items");
    return seconds_since(start);
  };
  const auto listing = alternate(core_list, ext_list);
  std::printf("listing %zu items, best of %d: core children + item reads %.1f ms, extension %.1f ms\n", g_items,
              kRounds, listing.core_best * 1e3, listing.ext_best * 1e3);

  // --- Fetch ---
  const std::uint64_t size = std::uint64_t{engine::kChunkSize} * g_blocks;
  const auto core_fetch = [&] {
    auto token = kestrove::kern::cancel::CancelToken::create();
    auto progress = std::make_shared<LastProgress>();
    const auto target = temp / "kern.bin";
    const auto start = Clock::now();
    auto fetched = kern_core->fetch_content(file_id, std::nullopt, target.string(), *token, progress);
    const double took = seconds_since(start);
    if (!fetched || progress->last != size) core::fatal("bench: the core's fetch failed");
    stdfs::remove(target);
    return took;
  };
  const auto ext_fetch = [&] {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<provider::Fetched, provider::Error>> answer;
    const auto start = Clock::now();
    auto progress = ext->fetch_contents(file_id, std::nullopt, [&](std::expected<provider::Fetched, provider::Error> a) {
      std::scoped_lock lock(mutex);
      answer = std::move(a);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
    const double took = seconds_since(start);
    if (!*answer || stdfs::file_size((*answer)->file) != size) core::fatal("bench: the extension's fetch failed");
    stdfs::remove((*answer)->file);
    return took;
  };
  const auto fetching = alternate(core_fetch, ext_fetch);
  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("fetch of %.0f MB, best of %d: core %.0f MB/s, extension %.0f MB/s\n", megabytes, kRounds,
              megabytes / fetching.core_best, megabytes / fetching.ext_best);

  ext->drop_core(std::chrono::seconds(30));
  using kestrove::bench::Aim;
  kestrove::bench::report_target("fp_read_bench",
                                 "listing " + std::to_string(g_items) + " items: extension / core, median",
                                 median(listing.ext_over_core), Aim::AtMost, 1.5);
  kestrove::bench::report_target("fp_read_bench",
                                 "fetch of " + std::to_string(size >> 20) + " MiB: core time / extension time, median",
                                 median(fetching.core_over_ext), Aim::AtLeast, 0.9);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("fp_read_bench", bench_main);

}  // namespace fp_read_bench
