// Two engines on one state database, as the app and the file-system extension run side by side: for a while
// (60 s; `--seconds N`, or `--quick` for 10 s) each adds small files to a unit of its own and pushes them, and
// pulls the other's unit between its pushes, so that its pulls meet the other's push lease.
//
// Reported per engine: files pushed (landed) per minute, pushes and pulls per minute, and refusals per minute:
// pushes that met the other engine's lease (busy, or an operation deferred as busy) and pulls that found it.
// At the end both units are pulled once more and every file queued must be in its unit exactly once: the
// target line is "lost or duplicated operations" at most 0. The machine may be loaded by other work; the rates
// are as measured.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/core/account.h"

#include "bench_device.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "served_chain.h"
#include "store/outbox/queries.h"
#include "store/tables/leases.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"
#include "programs.h"
#include "target_line.h"

namespace two_engine_bench {

namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
namespace model = kestrove::sync::model;
namespace store = kestrove::sync::store;
namespace test = kestrove::test;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 1024;

struct Unit {
  core::Id16 id;
  core::Id16 root;
};

// What one engine did.
struct Counts {
  std::vector<std::string> queued;  // names of the files queued
  std::uint64_t landed = 0;         // operations settled done
  std::uint64_t pushes = 0;
  std::uint64_t pulls = 0;
  std::uint64_t pull_refusals = 0;  // pulls that found the other engine holding the unit's lease
  std::uint64_t push_refusals = 0;  // pushes that met it: busy, or an operation deferred as busy
  std::uint64_t errors = 0;    // anything else that failed
};

bool is_busy(const model::FolderStatus& status) {
  return status == model::FolderStatus::paused(model::PauseReason::Busy);
}

void count_push(const kestrove::sync::Result<engine::PushReport>& pushed, Counts& counts) {
  ++counts.pushes;
  if (!pushed) {
    ++(pushed.error().kind() == kestrove::sync::SyncError::Kind::Busy ? counts.push_refusals : counts.errors);
    return;
  }
  bool busy = is_busy(pushed->status);
  for (const auto& outcome : pushed->outcomes) {
    if (std::holds_alternative<model::OpResult::Done>(outcome.result.value)) {
      ++counts.landed;
    } else if (const auto* deferred = std::get_if<model::OpResult::Deferred>(&outcome.result.value)) {
      busy = busy || deferred->reason == model::PauseReason::Busy;
    }
  }
  if (busy) ++counts.push_refusals;
}

std::size_t open_ops(engine::Engine& eng, const core::Id16& unit) {
  auto rows = eng.with_read([&](store::Connection& c) { return kestrove::sync::outbox::open_outbox(c, unit); });
  return rows ? rows->size() : 0;
}

// One engine's loop: a file into its own unit, a push of that unit, a pull of the other unit.
void run(engine::Engine& eng, const Unit& own, const Unit& other, const std::string& prefix, const fs::path& sources,
         std::chrono::steady_clock::time_point until, Counts& counts) {
  fs::create_directories(sources);
  const std::string bytes(kFileBytes, 'x');
  for (std::uint64_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const std::string name = prefix + "-" + std::to_string(n);
    const auto path = sources / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << name;
    auto op = engine::create_file(eng, model::ItemId{own.id, own.root}, name, path);
    if (op) {
      counts.queued.push_back(name);
    } else {
      ++counts.errors;
    }
    count_push(engine::push_with(eng, own.id, false), counts);
    ++counts.pulls;
    auto pulled = engine::pull_with(eng, other.id, engine::PullOptions{});
    if (!pulled) {
      ++counts.errors;
    } else if (is_busy(pulled->status)) {
      ++counts.pull_refusals;
    }
  }
}

// What is still open goes out before the count, once both loops have ended.
void drain(engine::Engine& eng, const Unit& own, const std::string& prefix, Counts& counts) {
  for (int i = 0; i < 50 && open_ops(eng, own.id) > 0; ++i) {
    count_push(engine::push_with(eng, own.id, true), counts);
  }
  if (open_ops(eng, own.id) == 0) return;
  for (const char* holder : {"app-1", "ext-1"}) {
    auto held = eng.with_read([&](store::Connection& c) {
      return store::tables::holds_lease(c, own.id, holder, eng.now_ms());
    });
    std::printf("  %s: operations left open; lease of %s: %s\n", prefix.c_str(), holder,
                held ? (*held ? "held" : "not held") : "unreadable");
  }
}

// Files of `prefix` in the unit: queued ones missing (lost) and extra ones (duplicated).
std::pair<std::size_t, std::size_t> audit(engine::Engine& eng, const Unit& unit, const std::string& prefix,
                                          const std::vector<std::string>& queued) {
  auto rows = eng.with_read(
      [&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, unit.id); });
  if (!rows) core::fatal("bench: nodes not read");
  std::map<std::string, std::size_t> seen;
  for (const auto& row : *rows) {
    std::string name(row.name.begin(), row.name.end());
    if (name.starts_with(prefix + "-")) ++seen[name];
  }
  std::size_t lost = 0;
  std::size_t duplicated = 0;
  const std::set<std::string> wanted(queued.begin(), queued.end());
  for (const auto& name : wanted) {
    const auto found = seen.find(name);
    if (found == seen.end()) {
      ++lost;
    } else {
      duplicated += found->second - 1;
      seen.erase(found);
    }
  }
  for (const auto& [name, count] : seen) duplicated += count;
  if (lost > 0) {
    auto pending = eng.with_read(
        [&](store::Connection& c) { return kestrove::sync::outbox::pending_outbox(c, unit.id); });
    if (pending) {
      for (const auto& row : *pending) {
        std::printf("  %s: op %lld state %d error %s\n", prefix.c_str(), static_cast<long long>(row.op_id),
                    static_cast<int>(row.state), row.error.value_or("-").c_str());
      }
    }
  }
  return {lost, duplicated};
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int bench_main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      seconds = 10;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick | --seconds N]\n", argv[0]);
      return 2;
    }
  }

  // The app's account owns one unit and edits another account's unit.
  test::TestChain own(51, "yara@example.test");
  test::TestChain shared(52, "xander@example.test");
  const Unit app_unit{own.folder(), own.new_node()};
  const Unit ext_unit{shared.folder(), shared.new_node()};
  own.add_folder_node(own.owner_device(), app_unit.root, "Kestrove");
  shared.add_folder_node(shared.owner_device(), ext_unit.root, "Gedeeld");
  shared.add_member(own.owner(), core::Role::Editor);
  kestrove::bench::ServedUnit served(own);
  if (!test::serve_chain(*served.server, shared)) core::fatal("bench: second chain refused");
  kestrove::bench::OwnerDevice device(*served.server, own);
  {
    auto opened = store::Store::open(device.db());
    if (!opened) core::fatal("bench: no store");
    const auto& owner = shared.owner();
    store::PinRow pin{owner.user, owner.keys.encode(), core::account::fingerprint(owner.keys), owner.email, 1, true};
    auto put = (*opened)->with_tx([&](store::WriteTx& tx) { return store::tables::put_pin(tx, pin); });
    if (!put) core::fatal("bench: pin not stored");
  }

  auto app = device.open("app-1");
  auto ext = device.open("ext-1");
  for (const auto& pulled : engine::pull_all(*app)) {
    if (!pulled || pulled->status != model::FolderStatus::ok()) core::fatal("bench: first pull failed");
  }

  Counts app_counts;
  Counts ext_counts;
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::seconds(seconds);
  std::thread app_thread(
      [&] { run(*app, app_unit, ext_unit, "app", device.home() / "bron-app", until, app_counts); });
  std::thread ext_thread(
      [&] { run(*ext, ext_unit, app_unit, "ext", device.home() / "bron-ext", until, ext_counts); });
  app_thread.join();
  ext_thread.join();
  drain(*app, app_unit, "app", app_counts);
  drain(*ext, ext_unit, "ext", ext_counts);
  const double elapsed_min =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  const double cpu = cpu_seconds() - cpu_before;

  for (const auto& unit : {app_unit, ext_unit}) {
    auto pulled = engine::pull_with(*app, unit.id, engine::PullOptions{.ignore_retry_wait = true});
    if (!pulled) core::fatal("bench: last pull failed");
  }
  const auto [app_lost, app_dup] = audit(*app, app_unit, "app", app_counts.queued);
  const auto [ext_lost, ext_dup] = audit(*app, ext_unit, "ext", ext_counts.queued);

  std::printf("two engines on one database, %d s (%.2f min with the final pushes), machine possibly loaded\n",
              seconds, elapsed_min);
  std::printf("%-10s %8s %8s %11s %11s %11s %17s %17s %7s\n", "engine", "queued", "landed", "landed/min",
              "pushes/min", "pulls/min", "push refusals/min", "pull refusals/min", "errors");
  for (const auto* row : {&app_counts, &ext_counts}) {
    std::printf("%-10s %8zu %8llu %11.1f %11.1f %11.1f %17.1f %17.1f %7llu\n", row == &app_counts ? "app" : "extension",
                row->queued.size(), static_cast<unsigned long long>(row->landed),
                static_cast<double>(row->landed) / elapsed_min, static_cast<double>(row->pushes) / elapsed_min,
                static_cast<double>(row->pulls) / elapsed_min, static_cast<double>(row->push_refusals) / elapsed_min,
                static_cast<double>(row->pull_refusals) / elapsed_min, static_cast<unsigned long long>(row->errors));
  }
  std::printf("lost: %zu, duplicated: %zu; process CPU %.1f s\n", app_lost + ext_lost, app_dup + ext_dup, cpu);
  const bool met = kestrove::bench::report_target("two_engine", "lost or duplicated operations",
                                                  static_cast<double>(app_lost + ext_lost + app_dup + ext_dup),
                                                  kestrove::bench::Aim::AtMost, 0);
  return met ? 0 : 1;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("two_engine_bench", bench_main);

}  // namespace two_engine_bench
