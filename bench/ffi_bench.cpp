// What the C surface adds to the engine object: the children of a folder of 10,000 files and a walk over a change
// feed of 100,000 entries in batches of 500, each once through the surface's exports as a C caller makes them
// (argument buffers from bytes, the result buffer read and given back) and once through the same SyncCore calls in
// C++, in one run over one state database; each measure is the best of several rounds. Target: the surface takes
// at most 1.5 times the C++ call. Also printed: the cost of a synchronous call without a result, and of a round
// trip through a future (a configuration that does not decode, settled at the first poll, completed and freed).
//
// The database is filled by folder_feed.h, as for core_api_bench; the core opens over it through the
// surface, and a second SyncCore opens beside it for the C++ path.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/core/fatal.h"
#include "kestrove/coreapi/engine/sync_core.h"

#include "c_caller.h"
#include "folder_feed.h"
#include "kestrove_ffi.h"
#include "programs.h"
#include "target_line.h"

namespace ffi_bench {

namespace bench = kestrove::bench;
namespace core = kestrove::core;
using kestrove::coreapi::engine::CoreConfig;
using kestrove::coreapi::engine::SyncCore;

constexpr int kRounds = 9;

std::uint64_t open_through_surface(const std::string& home, const std::string& db, const std::string& temp,
                                   const core::SecretKey32& kek) {
  std::vector<std::uint8_t> config;
  const auto put_text = [&](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) config.push_back(static_cast<std::uint8_t>(n >> shift));
    config.insert(config.end(), text.begin(), text.end());
  };
  put_text(home);
  put_text(db);
  put_text(temp);
  config.insert(config.end(), {0, 0, 0, 32});
  config.insert(config.end(), kek.view().begin(), kek.view().end());
  put_text("surface");
  config.push_back(0);
  put_text("");
  CoreCallStatus status = bench::fresh();
  const CoreBuffer arg = kestrove_ffi_buffer_from_bytes(
      CoreBytes{static_cast<std::int32_t>(config.size()), config.data()}, &status);
  std::fill(config.begin(), config.end(), 0);
  const std::uint64_t future = kestrove_ffi_fn_constructor_synccore_open(arg);
  static std::atomic<int> ready;
  for (;;) {
    ready = 0;
    kestrove_ffi_future_poll_u64(future, [](std::uint64_t, std::int8_t code) { ready = code == 0 ? 1 : 2; }, 0);
    while (ready.load() == 0) std::this_thread::yield();
    if (ready.load() == 1) break;
  }
  const std::uint64_t handle = kestrove_ffi_future_complete_u64(future, &status);
  kestrove_ffi_future_free_u64(future);
  if (status.code != 0) core::fatal("bench: the surface did not open the core");
  return handle;
}

int bench_main(int, char**) {
  bench::FilledFolder filled;
  const bench::ProfileDevice& device = filled.device;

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
  const std::uint64_t handle =
      open_through_surface(device.home.string(), device.db().string(), (device.home / "tmp").string(), device.kek);

  const bench::Best children = bench::best_of(
      kRounds, bench::Order::InTurn,
      [&] {
        auto listed = api.children(folder_text);
        if (!listed || listed->size() != bench::kChildren) core::fatal("bench: children not listed by the core");
      },
      [&] { bench::c_children(handle, folder_text); });

  auto current = api.current_anchor();
  if (!current) core::fatal("bench: no anchor");
  const std::string start = bench::feed_start(*current);
  const bench::Best feed = bench::best_of(
      kRounds, bench::Order::InTurn, [&] { bench::walk_changes(api, start, "the core"); },
      [&] { bench::c_walk_changes(handle, start); });

  // A synchronous call without a result, and a future's round trip, each averaged over many calls.
  constexpr int kCalls = 200'000;
  CoreCallStatus status = bench::fresh();
  const std::uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);
  auto begin = bench::Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    CoreCallStatus s = bench::fresh();
    kestrove_ffi_fn_method_canceltoken_cancel(kestrove_ffi_fn_clone_canceltoken(token, &s), &s);
  }
  const double sync_ns = bench::ms_since(begin) * 1e6 / kCalls;
  kestrove_ffi_fn_free_canceltoken(token, &status);

  constexpr int kTrips = 20'000;
  static std::atomic<int> polled;
  begin = bench::Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    const std::uint8_t none[] = {0};
    CoreCallStatus s = bench::fresh();
    const std::uint64_t future =
        kestrove_ffi_fn_constructor_synccore_open(kestrove_ffi_buffer_from_bytes(CoreBytes{1, none}, &s));
    polled = 0;
    kestrove_ffi_future_poll_u64(future, [](std::uint64_t, std::int8_t) { polled = 1; }, 0);
    while (polled.load() == 0) std::this_thread::yield();
    kestrove_ffi_future_complete_u64(future, &s);
    kestrove_ffi_future_free_u64(future);
    bench::give_back(s.error_buf);
  }
  const double async_us = bench::ms_since(begin) * 1e3 / kTrips;

  CoreCallStatus freed = bench::fresh();
  kestrove_ffi_fn_free_synccore(handle, &freed);

  std::printf("children of a folder of %zu files: C++ %.2f ms, surface %.2f ms\n", bench::kChildren, children.engine,
              children.core);
  std::printf("%zu feed entries in batches of %u: C++ %.2f ms, surface %.2f ms\n", bench::kFeedEntries, bench::kBatch,
              feed.engine, feed.core);
  std::printf("synchronous call without a result (clone and cancel): %.0f ns\n", sync_ns);
  std::printf("future round trip (settled at the first poll): %.2f us\n", async_us);
  using bench::Aim;
  kestrove::bench::report_target("ffi_bench", "children of 10,000: surface / C++", children.core / children.engine,
                                 Aim::AtMost, 1.5);
  kestrove::bench::report_target("ffi_bench", "100,000 feed entries by 500: surface / C++", feed.core / feed.engine,
                                 Aim::AtMost, 1.5);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("ffi_bench", bench_main);

}  // namespace ffi_bench
