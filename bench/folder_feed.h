// What the core-call benchmarks (core_api_bench, ffi_bench, kern_bench) stand on: a state database filled through
// the engine's store (a unit, its root, a folder of 10,000 files, 100,000 feed rows) under a device of a fresh
// account whose profile lives in a home of its own, the engine that filled it, a walk over the change feed
// through a core's `enumerate_changes`, and the best time of two paths over several rounds.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/sync/engine.h"
#include "kestrove/testserver/behaving_server.h"

#include "bench_device.h"
#include "engine/core/engine.h"
#include "snapshot/snapshot.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::bench {

inline constexpr std::size_t kChildren = 10'000;
inline constexpr std::size_t kFeedEntries = 100'000;
inline constexpr std::uint32_t kBatch = 500;

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best time of each of two paths; what "engine" and "core" stand for, each benchmark says.
struct Best {
  double engine = 1e300;
  double core = 1e300;
};

// InTurn: the engine path first in every round; Alternating: each first every other round, so that the order
// weighs on both alike too.
enum class Order { InTurn, Alternating };

// The best time of each path over the rounds, the two taken in turn so that a busy moment of the machine
// weighs on both alike.
template <class Engine, class Core>
Best best_of(int rounds, Order order, Engine engine_path, Core core_path) {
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
  for (int i = 0; i < rounds; ++i) {
    if (order == Order::InTurn || i % 2 == 0) {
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
struct ProfileDevice {
  std::unique_ptr<testserver::BehavingServer> server;
  std::filesystem::path home;
  core::SecretKey32 kek;
  core::Id16 user;
  core::Id16 writer;

  ProfileDevice() {
    auto& random = core::system_random();
    server = testserver::BehavingServer::start(random);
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
    if (!save_profile(home, server->base_url(), "bench@example.test", user, writer, secret, writer_secret,
                      cert->encode(), nullptr, kek, random)) {
      core::fatal("bench: profile not saved");
    }
  }
  ~ProfileDevice() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  ProfileDevice(const ProfileDevice&) = delete;
  ProfileDevice& operator=(const ProfileDevice&) = delete;

  std::filesystem::path db() const { return home / "toestand.sqlite"; }
};

inline void fill(sync::engine::Engine& on, const core::Id16& unit, const core::Id16& root, const core::Id16& folder,
                 const core::Id16& user) {
  namespace tables = sync::store::tables;
  core::FolderState state;
  state.folder_id = unit;
  state.anchor_seq = 3;
  state.members = {{user, core::Role::Owner}};
  auto row = tables::FolderRow::fresh(unit, false);
  row.snapshot = sync::snapshot::encode(state, root, false, {}, {}, {});
  auto filled = on.with_tx([&](sync::store::WriteTx& tx) -> sync::Result<void> {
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

// The device, the engine open over its database (holder "bench-1"), and the filled folder.
struct FilledFolder {
  ProfileDevice device;
  std::shared_ptr<sync::engine::Engine> engine;
  core::Id16 unit = core::Id16::random(core::system_random());
  core::Id16 root = core::Id16::random(core::system_random());
  core::Id16 folder = core::Id16::random(core::system_random());

  FilledFolder() {
    sync::engine::EngineConfig config;
    config.home = device.home;
    config.db_path = device.db();
    config.kek = device.kek.clone();
    config.holder = "bench-1";
    config.identity = {"bench", device.server->base_url(), device.user, device.writer};
    auto opened = sync::engine::open_engine(std::move(config));
    if (!opened) core::fatal("bench: engine not opened: " + opened.error().message());
    engine = *opened;
    fill(*engine, unit, root, folder, device.user);
  }

  // The folder as the core names it: "<unit>/<folder>".
  std::string folder_text() const { return unit.to_uuid_text() + "/" + folder.to_uuid_text(); }
};

// The anchor from which a walk sees the whole feed: the current anchor's unit part, at 0.
inline std::string feed_start(const std::string& current) { return current.substr(0, current.find(':')) + ":0"; }

// Walks the whole feed from `start` in batches of kBatch through a core's `enumerate_changes`; `who` names the
// path in the message should it fail.
template <class Core>
void walk_changes(Core& api, const std::string& start, const std::string& who) {
  std::string anchor = start;
  std::size_t seen = 0;
  for (bool more = true; more;) {
    auto batch = api.enumerate_changes(anchor, kBatch);
    if (!batch) core::fatal("bench: feed refused " + who);
    seen += batch->items.size();
    anchor = std::move(batch->anchor);
    more = batch->more;
  }
  if (seen != kFeedEntries) core::fatal("bench: " + who + " saw " + std::to_string(seen) + " changes");
}

}  // namespace kestrove::bench
