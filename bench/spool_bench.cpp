// Copying a file into the spool (spool_in: a clone where the volume can, else an in-kernel copy whose pieces
// are written back and hashed as they go, one flush at the end; a small copy's flush, which the promotion does,
// is timed with it) next to the best durable copy of the same file in the same run: copy_file_range in the
// kernel and one fsync, without any hash. Also shown: the two-pass way (clone_file, which copies and flushes,
// then reading the copy back to hash it), for how much one pass saves.
//
// Sizes 4 KiB … 256 MiB, and 1 GiB with --large. Within each size the sides take turns in all six orders and
// each runs enough times for a median (more for small files); the source stays in the page cache for every side
// alike. Reported per size: GB/s and CPU time of each side (median), each side's spread (interquartile range
// over median) and "ratio" = spool_in's GB/s / the durable copy's (target: at least 0.95). On a loaded machine
// the flush times, and so the ratio, swing with the other writers to the disk; the CPU times and the system
// calls (strace -c -f with --side) do not.
//
// Flags besides Google Benchmark's: --large, --dir=PATH (default: a scratch directory in the working
// directory, which for a build is the build tree: never a tmpfs, which would measure no disk at all), and
// --side=copy|spool|two_pass with --runs=N, which times only that side N times per size and prints its median,
// for counting one side's system calls (strace -c -f) or CPU time (perf stat) on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "kestrove/core/random.h"

#include "fs/std_fs.h"
#include "programs.h"
#include "spool.h"
#include "store/store.h"
#include "target_line.h"

namespace spool_bench {

namespace stdfs = std::filesystem;
namespace sync = kestrove::sync;
using Clock = std::chrono::steady_clock;

stdfs::path g_dir;
bool g_dir_is_ours = false;
bool g_large = false;
std::string g_side;
int g_side_runs = 200;

struct Fixture {
  std::shared_ptr<sync::store::Store> store;
  std::shared_ptr<sync::fs::StdFs> fs;
};

Fixture& fixture() {
  static Fixture made = [] {
    Fixture f;
    stdfs::create_directories(g_dir);
    auto store = sync::store::Store::open(g_dir / "toestand.sqlite");
    if (!store) std::abort();
    f.store = *store;
    // Made before any side runs: the durable copy may be the first to write into it.
    stdfs::create_directories(f.store->spool_dir());
    auto fs = sync::fs::StdFs::create({g_dir}, kestrove::core::system_random());
    if (!fs) std::abort();
    f.fs = *fs;
    return f;
  }();
  return made;
}

// Pseudo-random bytes, so no volume can compress or deduplicate them; flushed, so the run starts clean.
stdfs::path write_source(std::uint64_t size) {
  (void)fixture();  // makes the directory
  const auto path = g_dir / ("bron-" + std::to_string(size) + ".bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(size, 1 << 20));
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (auto& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(state);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::fsync(fd);
  ::close(fd);
  return path;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_cpu_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU time (user and system) of the side timed last. Load on the machine stretches wall time, and the
// disk's flush time swings with other writers, but a side's own CPU time stays about the same.
double g_last_cpu_s = 0;

// Wall and CPU time of one side, from its construction to stop().
struct Span {
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu_seconds();
  double stop() {
    g_last_cpu_s = thread_cpu_seconds() - cpu;
    return seconds_since(wall);
  }
};

// Every side writes its copies into the spool's folder, so that all of them take their new files from the same
// part of the volume. A volume that reuses no recently freed inode (ext4 without a journal) looks past each one
// at every new file; a side whose folder had more of them freed lately would pay for that, not for its work.
stdfs::path copies_dir() { return fixture().store->spool_dir(); }

// Copies of at most this size stay until all runs of their size are done; larger ones, whose runs are few and
// whose inode costs nothing beside their bytes, are removed after each run.
constexpr std::uint64_t kKeptUpTo = std::uint64_t{1} << 20;

// What the runs of one size left: removed together, outside every timed part.
std::vector<stdfs::path> g_left;
std::vector<std::string> g_left_suffixes;

void leave_or_remove(const stdfs::path& copy, std::uint64_t size) {
  if (size <= kKeptUpTo) {
    g_left.push_back(copy);
  } else {
    ::unlink(copy.c_str());
  }
}

void remove_left() {
  auto& f = fixture();
  for (const auto& copy : g_left) ::unlink(copy.c_str());
  for (const auto& suffix : g_left_suffixes) {
    if (!sync::spool::spool_remove_both(*f.store, *f.fs, suffix)) std::abort();
  }
  g_left.clear();
  g_left_suffixes.clear();
}

int g_copy_number = 0;  // names the copies of the durable and two-pass sides

// The best durable copy: copy_file_range until the end, then fsync.
double durable_copy(const stdfs::path& source, std::uint64_t size) {
  const auto target = copies_dir() / ("kopie-" + std::to_string(++g_copy_number));
  Span span;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::abort();
  std::uint64_t copied = 0;
  for (;;) {
    const auto n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n < 0) std::abort();
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != size || ::fsync(out) != 0) std::abort();
  ::close(out);
  ::close(in);
  const double took = span.stop();
  leave_or_remove(target, size);
  return took;
}

double spool_in(const stdfs::path& source, std::uint64_t size) {
  auto& f = fixture();
  Span span;
  auto copy = sync::spool::spool_in(*f.store, *f.fs, source, kestrove::core::system_random());
  if (!copy || copy->size != size) std::abort();
  // A small copy is left for the promotion to flush; that flush is part of its cost.
  if (size <= sync::spool::kFlushedAtPromotionUpTo) {
    const auto prep = sync::spool::spool_path(*f.store, sync::spool::prep_name(copy->suffix));
    const int fd = ::open(prep.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  const double took = span.stop();
  if (size <= kKeptUpTo) {
    g_left_suffixes.push_back(copy->suffix);
  } else if (!sync::spool::spool_remove_both(*f.store, *f.fs, copy->suffix)) {
    std::abort();
  }
  return took;
}

double two_pass(const stdfs::path& source, std::uint64_t size) {
  auto& f = fixture();
  const auto target = copies_dir() / ("tweede-" + std::to_string(++g_copy_number));
  Span span;
  if (!f.fs->clone_file(source, target, std::nullopt)) std::abort();
  auto measured = sync::spool::measure(*f.fs, target);
  const double took = span.stop();
  if (!measured || measured->size != size) std::abort();
  leave_or_remove(target, size);
  return took;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The spread of a side's runs: the distance between its first and third quartile, as a share of its median.
double spread(std::vector<double> values) {
  std::ranges::sort(values);
  const auto quartile = [&](std::size_t q) { return values[(values.size() - 1) * q / 4]; };
  return (quartile(3) - quartile(1)) / median(values);
}

void BM_SpoolAgainstDurableCopy(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const auto source = write_source(size);
  // Enough runs for a steady median whatever the size (a flush's time swings with the disk's other writers),
  // within about ten seconds for the large ones.
  const int runs = size <= (std::uint64_t{1} << 20) ? 60 : size <= (std::uint64_t{64} << 20) ? 24 : 12;
  std::vector<double> copy_s;
  std::vector<double> spool_s;
  std::vector<double> two_pass_s;
  std::vector<double> copy_cpu;
  std::vector<double> spool_cpu;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      // The runs go through all six orders of the three sides, so each side goes first, and follows each of
      // the others, equally often: neither the order nor what the side before left to the disk decides.
      static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
      for (const int side : kOrders[run % 6]) {
        switch (side) {
          case 0:
            copy_s.push_back(durable_copy(source, size));
            copy_cpu.push_back(g_last_cpu_s);
            break;
          case 1:
            spool_s.push_back(spool_in(source, size));
            spool_cpu.push_back(g_last_cpu_s);
            break;
          default:
            two_pass_s.push_back(two_pass(source, size));
            break;
        }
      }
    }
  }
  remove_left();
  std::error_code ignored;
  stdfs::remove(source, ignored);
  const double gb = static_cast<double>(size) / 1e9;
  const double copy_median = median(copy_s);
  const double spool_median = median(spool_s);
  state.counters["durable_copy_GBps"] = gb / copy_median;
  state.counters["spool_in_GBps"] = gb / spool_median;
  state.counters["two_pass_GBps"] = gb / median(two_pass_s);
  state.counters["ratio"] = copy_median / spool_median;
  state.counters["durable_copy_cpu_us"] = median(copy_cpu) * 1e6;
  state.counters["spool_in_cpu_us"] = median(spool_cpu) * 1e6;
  state.counters["durable_copy_spread"] = spread(copy_s);
  state.counters["spool_in_spread"] = spread(spool_s);
  state.counters["runs"] = runs;
  kestrove::bench::report_target("spool_bench", std::to_string(size) + " B: spool_in / durable copy",
                                 copy_median / spool_median, kestrove::bench::Aim::AtLeast, 0.95);
}

// One side alone, for counting its system calls and CPU time without the others'.
void BM_OneSide(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const auto source = write_source(size);
  std::vector<double> took;
  std::vector<double> cpu;
  for (auto _ : state) {
    for (int run = 0; run < g_side_runs; ++run) {
      if (g_side == "copy") {
        took.push_back(durable_copy(source, size));
      } else if (g_side == "spool") {
        took.push_back(spool_in(source, size));
      } else {
        took.push_back(two_pass(source, size));
      }
      cpu.push_back(g_last_cpu_s);
    }
  }
  remove_left();
  std::error_code ignored;
  stdfs::remove(source, ignored);
  state.counters["GBps"] = static_cast<double>(size) / 1e9 / median(took);
  state.counters["median_us"] = median(took) * 1e6;
  state.counters["cpu_us"] = median(cpu) * 1e6;
  state.counters["runs"] = g_side_runs;
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t size : {std::int64_t{4} << 10, std::int64_t{64} << 10, std::int64_t{1} << 20,
                                  std::int64_t{16} << 20, std::int64_t{256} << 20}) {
    bench->Arg(size);
  }
  if (g_large) bench->Arg(std::int64_t{1} << 30);
}

// Takes our own flags out of argv before Google Benchmark sees it.
void take_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--large") {
      g_large = true;
    } else if (arg.starts_with("--dir=")) {
      g_dir = argv[i] + 6;
    } else if (arg.starts_with("--side=")) {
      g_side = argv[i] + 7;
      if (g_side != "copy" && g_side != "spool" && g_side != "two_pass") {
        std::fprintf(stderr, "--side takes copy, spool or two_pass\n");
        std::exit(2);
      }
    } else if (arg.starts_with("--runs=")) {
      g_side_runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_dir.empty()) {
    g_dir = stdfs::current_path() / ("spool-bench-" + std::to_string(::getpid()));
    g_dir_is_ours = true;
  }
}

int bench_main(int argc, char** argv) {
  take_flags(argc, argv);
  benchmark::RegisterBenchmark(g_side.empty() ? "BM_SpoolAgainstDurableCopy" : ("BM_OneSide/" + g_side).c_str(),
                               g_side.empty() ? BM_SpoolAgainstDurableCopy : BM_OneSide)
      ->Apply(sizes)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("files in %s\n", g_dir.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Remove only what this run made: a directory given with --dir may hold other files.
  fixture().store.reset();
  (void)kestrove::sync::store::Store::remove_files(g_dir / "toestand.sqlite");  // best effort at exit
  std::error_code ignored;
  if (g_dir_is_ours) stdfs::remove_all(g_dir, ignored);
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("spool_bench", bench_main);

}  // namespace spool_bench
