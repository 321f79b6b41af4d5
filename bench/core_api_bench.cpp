// What the engine object's conversion into records costs: the children of a folder of 10,000 files, and a walk
// over a change feed of 100,000 entries in batches of 500, each once through SyncCore (ids read from text,
// records with text ids and hash texts) and once through the same engine calls with the engine's own values, in
// one run over one state database. Each measure is the best of several rounds. Target: the core takes at most
// 1.2 times the engine call.
//
// The database is filled through the engine's store (a unit, its root, a folder with 10,000 files, 100,000 feed
// rows); the core opens over the same profile and database, as the extension opens beside the application.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/feed.h"
#include "kestrove/sync/items.h"
#include "kestrove/testserver/behaving_server.h"

#include "engine/core/engine.h"
#include "snapshot/snapshot.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "target_line.h"

namespace {

namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
using kestrove::coreapi::engine::CoreConfig;
using kestrove::coreapi::engine::SyncCore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChildren = 10'000;
constexpr std::size_t kFeedEntries = 100'000;
constexpr std::uint32_t kBatch = 500;
constexpr int kRounds = 21;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Best {
  double engine = 1e300;
  double core = 1e300;
};

// The best time of each path over the rounds, the two taken in turn (each first every other round) so that a
// busy moment of the machine, or the order, weighs on both alike.
template <class Engine, class Core>
Best best_of(Engine engine_path, Core core_path) {
  Best best;
  const auto time_engine = [&] {
    const auto start = Clock::now();
    engine_path();
    best.engine = std::min(best.engine, ms_since(start));
  };
  const auto time_core = [&] {
    const auto start = Clock::now();
    core_path();
    best.core = std::min(best.core, ms_since(start));
  };
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) {
      time_engine();
      time_core();
    } else {
      time_core();
      time_engine();
    }
  }
  return best;
}

// An account with one device whose profile lives in a fresh home.
struct Device {
  std::unique_ptr<kestrove::testserver::BehavingServer> server;
  std::filesystem::path home;
  core::SecretKey32 kek;
  core::Id16 user;
  core::Id16 writer;

  Device() {
    auto& random = core::system_random();
    server = kestrove::testserver::BehavingServer::start(random);
    if (!server) core::fatal("bench: no loopback server");
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrove-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) core::fatal("bench: no temporary directory");
    home = pattern;
    auto secret = core::AccountSecret::generate(random);
    user = core::Id16::random(random);
    writer = core::Id16::random(random);
    random.fill(kek.fill());
    auto writer_secret = core::WriterSecret::generate(random);
    auto cert = core::WriterCert::issue(secret, user, writer, core::WriterKind::Device, core::WriterScope::Full,
                                        std::nullopt, writer_secret.public_key(), 1000);
    if (!cert) core::fatal("bench: no certificate");
    std::vector<std::vector<std::uint8_t>> certs{cert->encode()};
    if (!server->add_account(user, "bench@example.test", secret.public_keys(user).encode(), std::move(certs))) {
      core::fatal("bench: device refused");
    }
    kestrove::client::Profile profile;
    profile.server = server->base_url();
    profile.email = "bench@example.test";
    profile.user_id = user;
    profile.writer_id = writer;
    profile.kdf_params = {0x01};
    profile.wrapped_account_secret =
        core::account::wrap(secret, core::account::WrapLabel::AccountSecret, user, kek, random);
    kestrove::client::Secrets secrets;
    secrets.writer_secret = writer_secret.seed().clone();
    secrets.writer_cert = cert->encode();
    if (!profile.save(home, kek, secrets, random)) core::fatal("bench: profile not saved");
  }
  ~Device() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  std::filesystem::path db() const { return home / "toestand.sqlite"; }
};

void fill(engine::Engine& on, const core::Id16& unit, const core::Id16& root, const core::Id16& folder,
          const core::Id16& user) {
  core::FolderState state;
  state.folder_id = unit;
  state.anchor_seq = 3;
  state.members = {{user, core::Role::Owner}};
  auto row = tables::FolderRow::fresh(unit, false);
  row.snapshot = kestrove::sync::snapshot::encode(state, root, false, {}, {}, {});
  auto filled = on.store().with_tx([&](kestrove::sync::store::WriteTx& tx) -> kestrove::sync::Result<void> {
    if (auto put = tables::upsert_folder(tx, row); !put) return put;
    auto node = [&](const core::Id16& id, std::optional<core::Id16> parent, std::string name, std::uint8_t kind) {
      tables::NodeRow n;
      n.folder_id = unit;
      n.node_id = id;
      n.version = 1;
      n.parent_id = parent;
      n.name.assign(name.begin(), name.end());
      n.kind = kind;
      n.size = 1234;
      n.content_hash.fill(0x5a);
      return tables::upsert_node(tx, n);
    };
    if (auto put = node(root, std::nullopt, "", 2); !put) return put;
    if (auto put = node(folder, root, "map", 2); !put) return put;
    for (std::size_t i = 0; i < kChildren; ++i) {
      const auto child = core::Id16::random(core::system_random());
      if (auto put = node(child, folder, "bestand-" + std::to_string(i) + ".txt", 1); !put) return put;
      if (i < kFeedEntries) {
        if (auto fed = tables::append_feed(tx, unit, child, tables::kFeedUpdated, 1); !fed) {
          return std::unexpected(fed.error());
        }
      }
    }
    for (std::size_t i = kChildren; i < kFeedEntries; ++i) {
      if (auto fed = tables::append_feed(tx, unit, folder, tables::kFeedUpdated, 1); !fed) {
        return std::unexpected(fed.error());
      }
    }
    return {};
  });
  if (!filled) core::fatal("bench: not filled: " + filled.error().message());
}

}  // namespace

int main() {
  Device device;
  engine::EngineConfig config;
  config.home = device.home;
  config.db_path = device.db();
  config.kek = device.kek.clone();
  config.holder = "bench-1";
  config.identity = {"bench", device.server->base_url(), device.user, device.writer};
  auto opened = engine::open_engine(std::move(config));
  if (!opened) core::fatal("bench: engine not opened: " + opened.error().message());
  auto& on = **opened;
  const auto unit = core::Id16::random(core::system_random());
  const auto root = core::Id16::random(core::system_random());
  const auto folder = core::Id16::random(core::system_random());
  fill(on, unit, root, folder, device.user);

  CoreConfig core_config;
  core_config.home = device.home.string();
  core_config.db_path = device.db().string();
  core_config.temp_dir = (device.home / "tmp").string();
  core_config.kek.assign(device.kek.view().begin(), device.kek.view().end());
  core_config.process_label = "bench";
  auto sync_core = SyncCore::open(std::move(core_config));
  if (!sync_core) core::fatal("bench: core not opened");
  SyncCore& api = **sync_core;

  const std::string folder_text = unit.to_uuid_text() + "/" + folder.to_uuid_text();
  const Best children = best_of(
      [&] {
        auto listed = engine::children_with_pending(on, {unit, folder});
        if (!listed || listed->size() != kChildren) core::fatal("bench: children not listed by the engine");
      },
      [&] {
        auto listed = api.children(folder_text);
        if (!listed || listed->size() != kChildren) core::fatal("bench: children not listed by the core");
      });

  auto current = engine::current_anchor_text(on);
  if (!current) core::fatal("bench: no anchor");
  const std::string start = current->substr(0, current->find(':')) + ":0";
  // The core reads the feed through the engine's front door (enumerate_feed); so does the engine's path here.
  const Best feed = best_of(
      [&] {
        std::string anchor = start;
        std::size_t seen = 0;
        for (bool more = true; more;) {
          auto batch = engine::enumerate_feed(on, anchor, kBatch);
          if (!batch) core::fatal("bench: feed refused the engine: " + batch.error().message());
          seen += batch->items.size();
          anchor = std::move(batch->anchor);
          more = batch->more;
        }
        if (seen != kFeedEntries) core::fatal("bench: the engine saw " + std::to_string(seen) + " changes");
      },
      [&] {
        std::string anchor = start;
        std::size_t seen = 0;
        for (bool more = true; more;) {
          auto batch = api.enumerate_changes(anchor, kBatch);
          if (!batch) core::fatal("bench: feed refused the core");
          seen += batch->items.size();
          anchor = std::move(batch->anchor);
          more = batch->more;
        }
        if (seen != kFeedEntries) core::fatal("bench: the core saw " + std::to_string(seen) + " changes");
      });

  std::printf("children of a folder of %zu files: engine %.2f ms, core %.2f ms\n", kChildren, children.engine,
              children.core);
  std::printf("%zu feed entries in batches of %u: engine %.2f ms, core %.2f ms\n", kFeedEntries, kBatch, feed.engine,
              feed.core);
  using kestrove::bench::Aim;
  kestrove::bench::report_target("core_api_bench", "children of 10,000: core / engine", children.core / children.engine,
                                 Aim::AtMost, 1.2);
  kestrove::bench::report_target("core_api_bench", "100,000 feed entries by 500: core / engine",
                                 feed.core / feed.engine, Aim::AtMost, 1.2);
  return 0;
}
