// The push of many small files in one unit, end to end on the loopback server: files of 4 KiB arrive through the
// intake (each copied into the spool and queued, as a user's files do), then one push takes every operation
// from queued to done. 1,000 and 10,000 files, at 0 ms and at 20 ms of latency the server adds to every request.
//
// Reported per run: files/s over intake and push together (and the push alone), the CPU time of the whole
// process per 1,000 files, loopback server included, and of the intake apart (the machine may be loaded; CPU
// time is what load does not distort), and per 1,000 files the HTTP requests, block uploads, links offered and
// the rest of the requests by route, and how many connections they came over.
//
// Targets (round trips grow with links and blocks, not with files):
//  - Requests that are not block uploads, per link offered, at 10,000 files over the same at 1,000 files: at
//    most 1.2. Every link costs its offer, its published head and its share of the pulls around it; blocks are
//    taken out because each 4 KiB file is one block by nature. If some request were made per file but not per
//    link, this ratio would grow with the files per link.
//  - Requests per 1,000 files at most blocks + links + 20 per 1,000 files: besides one upload per block and
//    one offer per link, what remains (pulls, heads, self-registration, the final pull) is bounded by a small
//    allowance for every 1,000 files. A check per file (one "does the server have this block?" per block, say)
//    would add 1,000 per 1,000 files and fail it.
//  - TCP connections of the push: at most 1. Its calls go one after another through one client, so every one
//    reuses the connection of the one before (a connection per block would be a TLS handshake per block).
//
// Blocks go up one after another, so at 20 ms the 10,000 files take at least 200 s of waiting alone; the full run
// takes minutes. `--quick` runs 1,000 files only.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bench_device.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "programs.h"
#include "target_line.h"

namespace push_bench {

namespace core = kestrove::core;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 4096;
constexpr double kRequestAllowance = 20;  // requests per 1,000 files beyond blocks and links

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What kind of request a path and method are, for the counts.
std::string route_of(const kestrove::testserver::RecordedRequest& request) {
  const std::string_view path = request.path;
  if (path.find("/blocks/") != std::string_view::npos) return request.method + " blocks";
  for (const std::string_view tail : {"/changes", "/heads", "/links", "/purged", "/app-keys"}) {
    if (path.ends_with(tail)) return request.method + " " + std::string(tail.substr(1));
  }
  return request.method + " " + std::string(path);
}

class Requests {
 public:
  void note(const kestrove::testserver::RecordedRequest& request) {
    std::scoped_lock lock(mutex_);
    ++by_route_[route_of(request)];
    ports_.insert(request.remote_port);
  }
  // The client ports the requests came from: each is one connection.
  std::size_t take_connections() {
    std::scoped_lock lock(mutex_);
    return std::exchange(ports_, {}).size();
  }
  std::map<std::string, std::size_t> take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(by_route_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> by_route_;
  std::set<int> ports_;
};

// One run's world: a unit with one folder on a fresh server, a new device of its owner (it registers itself as a
// writer on its first push, as a new device does), and the user's files on disk.
struct World {
  kestrove::test::TestChain chain{41};
  core::Id16 folder = chain.new_node();
  bool built = [this] {
    chain.add_folder_node(chain.owner_device(), folder, "gedeeld");
    return true;
  }();
  kestrove::bench::ServedUnit served{chain};
  kestrove::bench::OwnerDevice device{*served.server, chain};
  std::shared_ptr<engine::Engine> on = device.open();
  Requests requests;

  explicit World(std::size_t files) {
    for (const auto& pulled : engine::pull_all(*on)) {
      if (!pulled) core::fatal("bench: first pull failed");
    }
    std::mt19937_64 generator(0x5eed + files);
    std::vector<std::uint64_t> words(kFileSize / 8);
    stdfs::create_directories(sources());
    for (std::size_t i = 0; i < files; ++i) {
      for (auto& word : words) word = generator();
      std::ofstream out(sources() / name(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kFileSize));
      if (!out) core::fatal("bench: file not written");
    }
    served.server->on_request([this](const auto& request) { requests.note(request); });
  }
  ~World() { served.server->on_request({}); }

  stdfs::path sources() const { return device.home() / "bron"; }
  static std::string name(std::size_t i) { return "bestand-" + std::to_string(i) + ".bin"; }
};

struct Run {
  std::size_t files = 0;
  double intake_seconds = 0;
  double push_seconds = 0;
  double cpu_seconds = 0;
  double intake_cpu_seconds = 0;
  std::map<std::string, std::size_t> by_route;
  std::size_t requests = 0;
  std::size_t blocks = 0;
  std::size_t links = 0;
  std::size_t connections = 0;

  double per_thousand(std::size_t count) const { return 1000.0 * static_cast<double>(count) / static_cast<double>(files); }
  double files_per_second() const { return static_cast<double>(files) / (intake_seconds + push_seconds); }
  // Requests other than block uploads, per link offered.
  double rest_per_link() const {
    return static_cast<double>(requests - blocks) / static_cast<double>(std::max<std::size_t>(links, 1));
  }
};

Run pushed(std::size_t files, int latency_ms) {
  World world(files);
  world.served.server->set_latency(std::chrono::milliseconds(latency_ms));
  (void)world.requests.take();
  (void)world.requests.take_connections();
  const sync::model::ItemId parent{world.chain.folder(), world.folder};

  Run run;
  run.files = files;
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    auto queued = engine::create_file(*world.on, parent, World::name(i), world.sources() / World::name(i));
    if (!queued) core::fatal(("bench: intake refused: " + queued.error().message()).c_str());
  }
  run.intake_seconds = seconds_since(start);
  run.intake_cpu_seconds = process_cpu_seconds() - cpu_start;
  const auto push_start = Clock::now();
  auto report = engine::push_with(*world.on, world.chain.folder(), false);
  run.push_seconds = seconds_since(push_start);
  run.cpu_seconds = process_cpu_seconds() - cpu_start;
  if (!report) core::fatal(("bench: push failed: " + report.error().message()).c_str());
  if (report->status != sync::model::FolderStatus::ok() || report->outcomes.size() != files) {
    core::fatal("bench: the push did not finish every file");
  }
  for (const auto& outcome : report->outcomes) {
    if (!std::holds_alternative<sync::model::OpResult::Done>(outcome.result.value)) {
      core::fatal("bench: a file was not done");
    }
  }
  run.by_route = world.requests.take();
  run.connections = world.requests.take_connections();
  for (const auto& [route, count] : run.by_route) run.requests += count;
  run.blocks = run.by_route["PUT blocks"];
  run.links = run.by_route["POST changes"];
  return run;
}

void print(const Run& run, int latency_ms) {
  std::printf("%5zu files, %2d ms: %7.1f files/s (intake %.2f s, push %.2f s: %7.1f files/s), CPU per 1,000 files %.2f s "
              "(intake %.2f s); per 1,000 files: %.1f requests, %.1f block uploads, %.2f links, %.1f other (%.1f non-block "
              "requests per link)\n",
              run.files, latency_ms, run.files_per_second(), run.intake_seconds, run.push_seconds,
              static_cast<double>(run.files) / run.push_seconds, 1000.0 * run.cpu_seconds / static_cast<double>(run.files),
              1000.0 * run.intake_cpu_seconds / static_cast<double>(run.files),
              run.per_thousand(run.requests), run.per_thousand(run.blocks), run.per_thousand(run.links),
              run.per_thousand(run.requests - run.blocks - run.links), run.rest_per_link());
  std::printf("       %zu connections; requests by route:", run.connections);
  for (const auto& [route, count] : run.by_route) std::printf(" %s %zu;", route.c_str(), count);
  std::printf("\n");
  std::fflush(stdout);
}

void targets(const Run& run, int latency_ms) {
  const double allowed = run.per_thousand(run.blocks) + run.per_thousand(run.links) + kRequestAllowance;
  kestrove::bench::report_target("push_bench",
                                 std::to_string(run.files) + " files, " + std::to_string(latency_ms) +
                                     " ms: requests per 1000 files",
                                 run.per_thousand(run.requests), kestrove::bench::Aim::AtMost, allowed);
  kestrove::bench::report_target("push_bench",
                                 std::to_string(run.files) + " files, " + std::to_string(latency_ms) +
                                     " ms: TCP connections of the push",
                                 static_cast<double>(run.connections), kestrove::bench::Aim::AtMost, 1);
}

int bench_main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: push_bench [--quick]\n");
      return 2;
    }
  }
  std::vector<std::size_t> sizes{1000};
  if (!quick) sizes.push_back(10000);
  for (const int latency : {0, 20}) {
    std::vector<Run> runs;
    for (const std::size_t files : sizes) {
      runs.push_back(pushed(files, latency));
      print(runs.back(), latency);
      targets(runs.back(), latency);
    }
    if (runs.size() == 2) {
      kestrove::bench::report_target("push_bench",
                                     std::to_string(latency) + " ms: non-block requests per link, 10000 / 1000 files",
                                     runs[1].rest_per_link() / runs[0].rest_per_link(), kestrove::bench::Aim::AtMost,
                                     1.2);
    }
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("push_bench", bench_main);

}  // namespace push_bench
