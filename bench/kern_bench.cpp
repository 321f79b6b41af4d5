// What the bindings add to the C surface: the children of a folder of 10,000 files and a walk over a change feed
// of 100,000 entries in batches of 500, each once through kern's SyncCore (arguments lowered, the call made, the
// result lifted into records) and once through the same exports as a C caller makes them without lifting (argument
// buffers from bytes, the result buffer skimmed and given back), in one run over one state database; each measure
// is the best of several rounds. Target: the bindings take at most 1.3 times the C call. Also printed: a waiting
// call's round trip through the bindings (an opening the core refuses at once: a relative home).
//
// The database is filled by folder_feed.h, as for ffi_bench; both paths use one core opened through the
// bindings, the C path with a clone of its handle.
#include <cstdio>
#include <string>

#include "kestrove/core/fatal.h"
#include "kestrove/kern/synccore/sync_core.h"

#include "c_caller.h"
#include "folder_feed.h"
#include "kestrove_ffi.h"
#include "programs.h"
#include "target_line.h"

namespace kern_bench {

namespace bench = kestrove::bench;
namespace core = kestrove::core;
using kestrove::kern::synccore::SyncCore;

constexpr int kRounds = 9;

int bench_main(int, char**) {
  bench::FilledFolder filled;
  const bench::ProfileDevice& device = filled.device;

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

  const std::string folder_text = filled.folder_text();
  const bench::Best children = bench::best_of(
      kRounds, bench::Order::InTurn, [&] { bench::c_children(handle, folder_text); },
      [&] {
        auto listed = api.children(folder_text);
        if (!listed || listed->size() != bench::kChildren) core::fatal("bench: children not listed by the bindings");
      });

  auto current = api.current_anchor();
  if (!current) core::fatal("bench: no anchor");
  const std::string start = bench::feed_start(*current);
  const bench::Best feed = bench::best_of(
      kRounds, bench::Order::InTurn, [&] { bench::c_walk_changes(handle, start); },
      [&] { bench::walk_changes(api, start, "the bindings"); });

  // A waiting call's round trip through the bindings, averaged over many calls.
  constexpr int kTrips = 20'000;
  kestrove::kern::records::CoreConfig refused{"relatief", "relatief/toestand.sqlite", "tmp",
                                              kestrove::kern::records::Secret::from_bytes(device.kek.view()),
                                              "bench", false, ""};
  auto begin = bench::Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    if (SyncCore::open(refused).has_value()) core::fatal("bench: a relative home was opened");
  }
  const double async_us = bench::ms_since(begin) * 1e3 / kTrips;

  CoreCallStatus freed = bench::fresh();
  kestrove_ffi_fn_free_synccore(handle, &freed);

  std::printf("children of a folder of %zu files: C without lifting %.2f ms, bindings %.2f ms\n", bench::kChildren,
              children.engine, children.core);
  std::printf("%zu feed entries in batches of %u: C without lifting %.2f ms, bindings %.2f ms\n", bench::kFeedEntries,
              bench::kBatch, feed.engine, feed.core);
  std::printf("waiting call through the bindings (an opening refused at once): %.2f us\n", async_us);
  using bench::Aim;
  kestrove::bench::report_target("kern_bench", "children of 10,000: bindings / C", children.core / children.engine,
                                 Aim::AtMost, 1.3);
  kestrove::bench::report_target("kern_bench", "100,000 feed entries by 500: bindings / C", feed.core / feed.engine,
                                 Aim::AtMost, 1.3);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("kern_bench", bench_main);

}  // namespace kern_bench
