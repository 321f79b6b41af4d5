// What the bindings add to the C surface: the children of a folder of 10,000 files and a walk over a change feed
// of 100,000 entries in batches of 500, each once through kern's SyncCore (arguments lowered, the call made, the
// result lifted into records) and once through the same exports as a C caller makes them without lifting (argument
// buffers from bytes, the result buffer skimmed and given back), in one run over one state database; each measure
// is the best of several rounds. Target: the bindings take at most 1.3 times the C call. Also printed: a waiting
// call's round trip through the bindings (an opening the core refuses at once: a relative home).
//
// The database is filled through the engine's store as in ffi_bench; both paths use one core opened through the
// bindings, the C path with a clone of its handle.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/items.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove_ffi.h"

#include "engine/core/engine.h"
#include "engine/items/feed.h"
#include "snapshot/snapshot.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "target_line.h"

namespace {

namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
namespace tables = kestrove::sync::store::tables;
using kestrove::kern::synccore::SyncCore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChildren = 10'000;
constexpr std::size_t kFeedEntries = 100'000;
constexpr std::uint32_t kBatch = 500;
constexpr int kRounds = 9;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Best {
  double engine = 1e300;  // here: the C call without lifting
  double core = 1e300;    // here: the bindings
};

// The best time of each path over the rounds, the two taken in turn so that a busy moment of the machine
// weighs on both alike.
template <class Engine, class Core>
Best best_of(Engine engine_path, Core core_path) {
  Best best;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    engine_path();
    best.engine = std::min(best.engine, ms_since(start));
    start = Clock::now();
    core_path();
    best.core = std::min(best.core, ms_since(start));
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


// --- The C caller's side: plain buffers and the status, as a C program handles them. ---

CoreCallStatus fresh() {
  CoreCallStatus status;
  std::memset(&status, 0, sizeof status);
  return status;
}

CoreBuffer text_arg(const std::string& text) {
  CoreCallStatus status = fresh();
  CoreBuffer out = kestrove_ffi_buffer_from_bytes(CoreBytes{static_cast<std::int32_t>(text.size()),
                                                            reinterpret_cast<const std::uint8_t*>(text.data())},
                                                  &status);
  if (status.code != 0) core::fatal("bench: no argument buffer");
  return out;
}

void give_back(CoreBuffer buffer) {
  CoreCallStatus status = fresh();
  kestrove_ffi_buffer_free(buffer, &status);
}

std::uint32_t be32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::uint64_t clone_core(std::uint64_t core) {
  CoreCallStatus status = fresh();
  return kestrove_ffi_fn_clone_synccore(core, &status);
}

// Reads a change batch as a C caller does: skips the entries, takes the anchor text and the "more" flag.
std::size_t read_batch(const CoreBuffer& batch, std::string& anchor, bool& more) {
  const std::uint8_t* at = batch.data;
  const std::uint32_t count = be32(at);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) at += 4 + be32(at) + 4 + 8 + 8;  // id, kind, version, cursor
  const std::uint32_t len = be32(at);
  anchor.assign(reinterpret_cast<const char*>(at + 4), len);
  more = at[4 + len] == 1;
  return count;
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
  const auto unit = core::Id16::random(core::system_random());
  const auto root = core::Id16::random(core::system_random());
  const auto folder = core::Id16::random(core::system_random());
  fill(**opened, unit, root, folder, device.user);

  kestrove::kern::records::CoreConfig core_config{device.home.string(),
                                                  device.db().string(),
                                                  (device.home / "tmp").string(),
                                                  kestrove::kern::records::Secret::from_bytes(device.kek.view()),
                                                  "bench",
                                                  false,
                                                  ""};
  auto sync_core = SyncCore::open(core_config);
  if (!sync_core) core::fatal("bench: core not opened through the bindings: " + sync_core.error().describe());
  const SyncCore& api = **sync_core;
  const std::uint64_t handle = api.clone_handle();

  const std::string folder_text = unit.to_uuid_text() + "/" + folder.to_uuid_text();
  const Best children = best_of(
      [&] {
        CoreCallStatus status = fresh();
        const CoreBuffer listed =
            kestrove_ffi_fn_method_synccore_children(clone_core(handle), text_arg(folder_text), &status);
        if (status.code != 0 || listed.len < 4 || be32(listed.data) != kChildren) {
          core::fatal("bench: children not listed through the surface");
        }
        give_back(listed);
      },
      [&] {
        auto listed = api.children(folder_text);
        if (!listed || listed->size() != kChildren) core::fatal("bench: children not listed by the bindings");
      });

  auto current = api.current_anchor();
  if (!current) core::fatal("bench: no anchor");
  const std::string start = current->substr(0, current->find(':')) + ":0";
  const Best feed = best_of(
      [&] {
        std::string anchor = start;
        std::size_t seen = 0;
        for (bool more = true; more;) {
          CoreCallStatus status = fresh();
          const CoreBuffer batch = kestrove_ffi_fn_method_synccore_enumerate_changes(clone_core(handle),
                                                                                     text_arg(anchor), kBatch, &status);
          if (status.code != 0) core::fatal("bench: feed refused the surface");
          seen += read_batch(batch, anchor, more);
          give_back(batch);
        }
        if (seen != kFeedEntries) core::fatal("bench: the surface saw " + std::to_string(seen) + " changes");
      },
      [&] {
        std::string anchor = start;
        std::size_t seen = 0;
        for (bool more = true; more;) {
          auto batch = api.enumerate_changes(anchor, kBatch);
          if (!batch) core::fatal("bench: feed refused the bindings");
          seen += batch->items.size();
          anchor = std::move(batch->anchor);
          more = batch->more;
        }
        if (seen != kFeedEntries) core::fatal("bench: the bindings saw " + std::to_string(seen) + " changes");
      });

  // A waiting call's round trip through the bindings, averaged over many calls.
  constexpr int kTrips = 20'000;
  kestrove::kern::records::CoreConfig refused{"relatief", "relatief/toestand.sqlite", "tmp",
                                              kestrove::kern::records::Secret::from_bytes(device.kek.view()),
                                              "bench", false, ""};
  auto begin = Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    if (SyncCore::open(refused).has_value()) core::fatal("bench: a relative home was opened");
  }
  const double async_us = ms_since(begin) * 1e3 / kTrips;

  CoreCallStatus freed = fresh();
  kestrove_ffi_fn_free_synccore(handle, &freed);

  std::printf("children of a folder of %zu files: C without lifting %.2f ms, bindings %.2f ms\n", kChildren,
              children.engine, children.core);
  std::printf("%zu feed entries in batches of %u: C without lifting %.2f ms, bindings %.2f ms\n", kFeedEntries, kBatch,
              feed.engine, feed.core);
  std::printf("waiting call through the bindings (an opening refused at once): %.2f us\n", async_us);
  using kestrove::bench::Aim;
  kestrove::bench::report_target("kern_bench", "children of 10,000: bindings / C", children.core / children.engine,
                                 Aim::AtMost, 1.3);
  kestrove::bench::report_target("kern_bench", "100,000 feed entries by 500: bindings / C", feed.core / feed.engine,
                                 Aim::AtMost, 1.3);
  return 0;
}
