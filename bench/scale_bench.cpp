// How a pull's cost grows with the unit: units of 1,000, 10,000 and 100,000 files (100 new files per link, under
// one root folder) and a unit whose trash holds 80,000 files, each pulled through the engine from the loopback
// server by a second device of the owner.
//
//   first pull          into an empty state database;
//   cache, 1 / 100      a pull of one link with 1 / 100 new files, continuing from the engine's cached view;
//   restart, 1 / 100    the same after the engine was opened anew (the view rebuilt from the stored rows);
//   peak memory added   the peak resident size during the first pull, above what was held before, per file of
//                       the unit, measured twice: "client" is a child process (forked before the pull) pulling the
//                       same unit into a database of its own while the loopback server answers from this process,
//                       so only the client's memory counts; "with server" is the first pull in this process,
//                       where the server's answers (its JSON of each page) count as well. The target is on the
//                       client's figure;
//   longest wait        while every pull runs, a second store on the same database (as the extension's engine
//                       has) writes one small row every 20 ms; its longest wait for the write lock is the longest
//                       time a pull held it, and a write refused after the 5 s busy wait is counted.
//
// Times are CPU time of the calling thread (the engine's side; the server answers on threads of its own), wall
// time beside them. Targets (ratios in one run): 100 new files from the cache at 100,000 / at 1,000 <= 3; first
// pull at 100,000 / (10 x at 10,000) <= 1.2; peak memory of the first pull at 100,000 <= 2 KiB per file; the
// longest wait during the first pull of 100,000 <= 1,000 ms and of the 80,000-trash unit <= 500 ms; no refused
// write. `--quick` runs 1,000, 10,000 and a trash of 8,000 only (no targets); `--cache` runs 10,000 and 100,000
// with the engine's SQLite page cache at 32, 8 and 2 MiB (no targets); `--one FILES TRASHED` runs one unit.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "served_chain.h"
#include "bench_device.h"
#include "engine/pull/pull.h"
#include "engine/core/units.h"
#include "store/store.h"
#include "store/model/codecs.h"
#include "programs.h"
#include "target_line.h"

namespace scale_bench {

namespace core = kestrove::core;
namespace engine = kestrove::sync::engine;
namespace store = kestrove::sync::store;
namespace test = kestrove::test;

constexpr std::size_t kPerLink = 100;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Took {
  double wall_ms = 0;
  double cpu_ms = 0;
};

Took measure(const std::function<void()>& work) {
  const double cpu = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_ms() - cpu};
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string wanted = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(wanted, 0) == 0) return std::strtod(line.c_str() + wanted.size(), nullptr);
  }
  return 0;
}
// Starts the peak resident size again from the current one.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// A second store on the database writing one small row every 20 ms, as the extension's engine does beside the
// app's: the longest wait for the write lock, and the writes refused (busy after the store's busy wait).
class SecondWriter {
 public:
  explicit SecondWriter(const std::filesystem::path& db) {
    auto opened = store::Store::open(db);
    if (!opened) core::fatal("bench: no second store");
    store_ = *opened;
    thread_ = std::thread([this] { run(); });
  }
  ~SecondWriter() {
    stop_ = true;
    thread_.join();
  }
  SecondWriter(const SecondWriter&) = delete;
  SecondWriter& operator=(const SecondWriter&) = delete;

  // The longest wait and the refusals since the last call.
  std::pair<double, std::uint64_t> take() {
    return {longest_us_.exchange(0) / 1000.0, refused_.exchange(0)};
  }

 private:
  void run() {
    std::uint64_t tick = 0;
    while (!stop_) {
      const auto start = std::chrono::steady_clock::now();
      auto wrote = store_->with_tx([&](store::WriteTx& tx) {
        return store::tables::set_meta(tx, "bench_second_writer", std::to_string(++tick));
      });
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      if (!wrote) ++refused_;
      std::uint64_t seen = longest_us_.load();
      const auto us = static_cast<std::uint64_t>(took.count());
      while (us > seen && !longest_us_.compare_exchange_weak(seen, us)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::shared_ptr<store::Store> store_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> longest_us_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

struct Figures {
  std::size_t files = 0;
  std::size_t trashed = 0;
  Took first;
  double peak_kib_per_file = 0;
  double client_peak_kib_per_file = 0;
  double first_wait_ms = 0;
  Took cache1, cache100, restart1, restart100;
  double longest_wait_ms = 0;
  std::uint64_t refused = 0;
};

// The peak resident size a first pull adds in a child process, above what the child held before it, in KiB: the
// child opens an engine of `device` (a device with a database of its own), pulls `folder` and reports through a
// pipe; the server keeps answering from this process, so its memory is not in the figure. Nothing else runs in
// this process while the child pulls (the second writer is not started yet), so no lock is held across the fork.
double client_peak_kib(kestrove::bench::OwnerDevice& device, const core::Id16& folder) {
  int fds[2];
  if (::pipe(fds) != 0) core::fatal("bench: no pipe");
  const pid_t child = ::fork();
  if (child < 0) core::fatal("bench: no child process");
  if (child == 0) {
    ::close(fds[0]);
    double added = -1;
    {
      auto on = device.open("app-1");
      if (engine::folders(*on)) {
        malloc_trim(0);
        const double before = status_kib("VmRSS");
        reset_peak();
        auto pulled = engine::pull_with(*on, folder, engine::PullOptions{});
        if (pulled && pulled->status == kestrove::sync::model::FolderStatus::ok()) added = status_kib("VmHWM") - before;
      }
    }
    const auto wrote = ::write(fds[1], &added, sizeof added);
    ::_exit(wrote == static_cast<ssize_t>(sizeof added) ? 0 : 1);
  }
  ::close(fds[1]);
  double added = -1;
  const auto got = ::read(fds[0], &added, sizeof added);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof added) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || added < 0) {
    core::fatal("bench: the child's pull failed");
  }
  return added;
}

// A unit of `files` files under one root, `per link` to a link, of which the last `trashed` are then moved to the
// trash, 100 to a link.
Figures run(std::size_t files, std::size_t trashed, std::optional<int> cache_kib = std::nullopt) {
  Figures out;
  out.files = files;
  out.trashed = trashed;
  test::TestChain chain(91);
  const auto root = chain.new_node();
  chain.add_folder_node(chain.owner_device(), root, "Kestrove");
  std::vector<core::Id16> made;
  made.reserve(files);
  std::size_t counter = 0;
  const auto add_files = [&](std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      std::vector<test::NodeSpec> node_specs;
      for (std::size_t i = 0; i < kPerLink && done < count; ++i, ++done) {
        const auto node = chain.new_node();
        made.push_back(node);
        node_specs.push_back(test::NodeSpec{.node = node, .name = "bestand-" + std::to_string(++counter) + ".txt",
                                       .parent = root});
      }
      chain.add_content(chain.owner_device(), node_specs);
    }
  };
  add_files(files);
  for (std::size_t at = files - trashed; at < files; at += kPerLink) {
    const auto end = std::min(files, at + kPerLink);
    chain.add_content(chain.owner_device(), {}, std::vector<core::Id16>(made.begin() + static_cast<std::ptrdiff_t>(at),
                                                                        made.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  kestrove::bench::ServedUnit served(chain);
  kestrove::bench::OwnerDevice device(*served.server, chain);
  if (!cache_kib) {
    kestrove::bench::OwnerDevice client_only(*served.server, chain);
    out.client_peak_kib_per_file = client_peak_kib(client_only, chain.folder()) / static_cast<double>(files);
  }
  const auto pull = [&](engine::Engine& on) {
    auto pulled = engine::pull_with(on, chain.folder(), engine::PullOptions{});
    if (!pulled || pulled->status != kestrove::sync::model::FolderStatus::ok()) core::fatal("bench: pull failed");
  };
  const auto add_new = [&](std::size_t count) {
    const auto after = chain.links().size();
    add_files(count);
    if (!test::serve_new_links(*served.server, chain, after)) core::fatal("bench: new links refused");
  };

  // An engine as the app opens it: the account's units listed first.
  const auto open = [&] {
    auto on = device.open("app-1");
    if (!engine::folders(*on)) core::fatal("bench: no unit list");
    if (cache_kib) {
      const auto pragma = "PRAGMA cache_size = -" + std::to_string(*cache_kib) + ";";
      auto set = on->with_read([&](store::Connection& connection) -> kestrove::sync::Result<void> {
        if (auto done = connection.execute_batch(pragma.c_str()); !done) {
          return std::unexpected(kestrove::sync::SyncError::from_db(done.error()));
        }
        return {};
      });
      if (!set) core::fatal("bench: page cache not set");
    }
    return on;
  };
  auto app = open();
  SecondWriter second(device.db());
  // What earlier runs freed goes back to the system first, or the pull would reuse it unseen.
  malloc_trim(0);
  const double rss_before = status_kib("VmRSS");
  reset_peak();
  out.first = measure([&] { pull(*app); });
  out.peak_kib_per_file = (status_kib("VmHWM") - rss_before) / static_cast<double>(files);
  auto [first_wait, first_refused] = second.take();
  out.first_wait_ms = first_wait;
  out.longest_wait_ms = first_wait;
  out.refused += first_refused;

  add_new(1);
  out.cache1 = measure([&] { pull(*app); });
  add_new(kPerLink);
  out.cache100 = measure([&] { pull(*app); });
  app.reset();
  add_new(1);
  app = open();
  out.restart1 = measure([&] { pull(*app); });
  app.reset();
  add_new(kPerLink);
  app = open();
  out.restart100 = measure([&] { pull(*app); });
  auto [wait, refused] = second.take();
  out.longest_wait_ms = std::max(out.longest_wait_ms, wait);
  out.refused += refused;

  if (cache_kib) std::printf("page cache of %d KiB per connection:\n", *cache_kib);
  std::printf("%7zu files (%zu in the trash): first pull %8.1f ms CPU (%8.1f wall), peak added per file %.2f KiB "
              "(client) %.2f KiB (with server), longest wait of the second writer %.1f ms\n",
              files, trashed, out.first.cpu_ms, out.first.wall_ms, out.client_peak_kib_per_file,
              out.peak_kib_per_file, out.first_wait_ms);
  std::printf("%7zu files: 1 new from the cache %6.1f ms (%6.1f wall), 100 new %6.1f ms (%6.1f wall); after a "
              "restart 1 new %7.1f ms (%7.1f wall), 100 new %7.1f ms (%7.1f wall); longest wait %.1f ms, refused %llu\n",
              files, out.cache1.cpu_ms, out.cache1.wall_ms, out.cache100.cpu_ms, out.cache100.wall_ms,
              out.restart1.cpu_ms, out.restart1.wall_ms, out.restart100.cpu_ms, out.restart100.wall_ms,
              out.longest_wait_ms, static_cast<unsigned long long>(out.refused));
  std::fflush(stdout);
  return out;
}

int bench_main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // "--cache": what the engine's page cache costs and gains: 10,000 and 100,000 files at three sizes of it.
  if (argc > 1 && std::strcmp(argv[1], "--cache") == 0) {
    for (const int kib : {32768, 8192, 2048}) {
      run(10'000, 0, kib);
      run(100'000, 0, kib);
    }
    return 0;
  }
  // "--one FILES TRASHED": one unit only, its figures without targets.
  if (argc > 3 && std::strcmp(argv[1], "--one") == 0) {
    run(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  using kestrove::bench::Aim;
  using kestrove::bench::report_target;
  const auto small = run(1'000, 0);
  const auto middle = run(10'000, 0);
  if (quick) {
    run(8'000, 8'000);
    return 0;
  }
  const auto large = run(100'000, 0);
  const auto trash = run(80'000, 80'000);
  report_target("scale_bench", "100 new files from the cache: 100,000 / 1,000", large.cache100.cpu_ms / small.cache100.cpu_ms,
                Aim::AtMost, 3);
  report_target("scale_bench", "first pull: 100,000 / (10 x 10,000)", large.first.cpu_ms / (10 * middle.first.cpu_ms),
                Aim::AtMost, 1.2);
  report_target("scale_bench", "first pull of 100,000: peak memory the client adds, KiB per file",
                large.client_peak_kib_per_file, Aim::AtMost, 2);
  report_target("scale_bench", "first pull of 100,000: longest write lock, ms", large.first_wait_ms, Aim::AtMost, 1000);
  report_target("scale_bench", "first pull of 80,000 in the trash: longest write lock, ms", trash.first_wait_ms,
                Aim::AtMost, 500);
  report_target("scale_bench", "second engine's writes refused",
                static_cast<double>(small.refused + middle.refused + large.refused + trash.refused), Aim::AtMost, 0);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("scale_bench", bench_main);

}  // namespace scale_bench
