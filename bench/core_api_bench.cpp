// What the engine object's conversion into records costs: the children of a folder of 10,000 files, and a walk
// over a change feed of 100,000 entries in batches of 500, each once through SyncCore (ids read from text,
// records with text ids and hash texts) and once through the same engine calls with the engine's own values, in
// one run over one state database. Each measure is the best of several rounds. Target: the core takes at most
// 1.2 times the engine call.
//
// The database is filled by folder_feed.h through the engine's store (a unit, its root, a folder with 10,000
// files, 100,000 feed rows); the core opens over the same profile and database, as the extension opens beside the
// application.
#include <cstdio>
#include <string>
#include <utility>

#include "kestrove/core/fatal.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/feed.h"
#include "kestrove/sync/items.h"

#include "engine/core/engine.h"
#include "folder_feed.h"
#include "programs.h"
#include "target_line.h"

namespace core_api_bench {

namespace bench = kestrove::bench;
namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
using kestrove::coreapi::engine::CoreConfig;
using kestrove::coreapi::engine::SyncCore;

constexpr int kRounds = 21;

int bench_main(int, char**) {
  bench::FilledFolder filled;
  const bench::ProfileDevice& device = filled.device;
  auto& on = *filled.engine;
  const auto& unit = filled.unit;
  const auto& folder = filled.folder;

  CoreConfig core_config;
  core_config.home = device.home.string();
  core_config.db_path = device.db().string();
  core_config.temp_dir = (device.home / "tmp").string();
  core_config.kek.assign(device.kek.view().begin(), device.kek.view().end());
  core_config.process_label = "bench";
  auto sync_core = SyncCore::open(std::move(core_config));
  if (!sync_core) core::fatal("bench: core not opened");
  SyncCore& api = **sync_core;

  const std::string folder_text = filled.folder_text();
  const bench::Best children = bench::best_of(
      kRounds, bench::Order::Alternating,
      [&] {
        auto listed = engine::children_with_pending(on, {unit, folder});
        if (!listed || listed->size() != bench::kChildren) core::fatal("bench: children not listed by the engine");
      },
      [&] {
        auto listed = api.children(folder_text);
        if (!listed || listed->size() != bench::kChildren) core::fatal("bench: children not listed by the core");
      });

  auto current = engine::current_anchor_text(on);
  if (!current) core::fatal("bench: no anchor");
  const std::string start = bench::feed_start(*current);
  // The core reads the feed through the engine's front door (enumerate_feed); so does the engine's path here.
  const bench::Best feed = bench::best_of(
      kRounds, bench::Order::Alternating,
      [&] {
        std::string anchor = start;
        std::size_t seen = 0;
        for (bool more = true; more;) {
          auto batch = engine::enumerate_feed(on, anchor, bench::kBatch);
          if (!batch) core::fatal("bench: feed refused the engine: " + batch.error().message());
          seen += batch->items.size();
          anchor = std::move(batch->anchor);
          more = batch->more;
        }
        if (seen != bench::kFeedEntries) core::fatal("bench: the engine saw " + std::to_string(seen) + " changes");
      },
      [&] { bench::walk_changes(api, start, "the core"); });

  std::printf("children of a folder of %zu files: engine %.2f ms, core %.2f ms\n", bench::kChildren, children.engine,
              children.core);
  std::printf("%zu feed entries in batches of %u: engine %.2f ms, core %.2f ms\n", bench::kFeedEntries, bench::kBatch,
              feed.engine, feed.core);
  using bench::Aim;
  kestrove::bench::report_target("core_api_bench", "children of 10,000: core / engine", children.core / children.engine,
                                 Aim::AtMost, 1.2);
  kestrove::bench::report_target("core_api_bench", "100,000 feed entries by 500: core / engine",
                                 feed.core / feed.engine, Aim::AtMost, 1.2);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("core_api_bench", bench_main);

}  // namespace core_api_bench
