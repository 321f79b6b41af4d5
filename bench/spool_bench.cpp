// Copying one large file into the spool (spool_in: clone or flushed byte copy, stamp, BLAKE3 measurement of
// the copy in 64 KiB reads) next to the least any queueing of that file must do: read it once and hash it with
// BLAKE3, in the same 64 KiB pieces. On a volume that clones, the copy is free and spool_in should reach at
// least 0.8 of the read-and-hash throughput; on a volume without clones (ext4) the byte copy and its flush to
// stable storage come on top and the ratio shows what they cost.
//
// Flags besides Google Benchmark's: --size_mib=N (default 1024) and --dir=PATH (default: a scratch directory
// in the working directory). Prints "ratio spool_in/read+hash" (throughput, fastest repetition by real time).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "kestrove/core/random.h"
#include "kestrove/sync/fs/std_fs.h"
#include "kestrove/sync/spool.h"
#include "kestrove/sync/store/store.h"

#include "best_time_reporter.h"
#include "blake3.h"

namespace {

namespace stdfs = std::filesystem;
namespace sync = kestrove::sync;

std::uint64_t g_size_bytes = std::uint64_t{1024} << 20;
stdfs::path g_dir;
bool g_dir_is_ours = false;

struct Fixture {
  stdfs::path source;
  std::shared_ptr<sync::store::Store> store;
  std::shared_ptr<sync::fs::StdFs> fs;
};

// Writes the source file once (pseudo-random bytes, so no volume can compress or deduplicate them).
Fixture& fixture() {
  static Fixture made = [] {
    Fixture f;
    stdfs::create_directories(g_dir);
    f.source = g_dir / "bron.bin";
    const int fd = ::open(f.source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < g_size_bytes; written += block.size()) {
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
    auto store = sync::store::Store::open(g_dir / "toestand.sqlite");
    if (!store) std::abort();
    f.store = *store;
    auto fs = sync::fs::StdFs::create({g_dir}, kestrove::core::system_random());
    if (!fs) std::abort();
    f.fs = *fs;
    return f;
  }();
  return made;
}

void BM_ReadAndHash(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<std::uint8_t> buffer(sync::spool::kMeasureBufferBytes);
  std::uint8_t hash[32];
  for (auto _ : state) {
    const int fd = ::open(f.source.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) std::abort();
      if (n == 0) break;
      blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    }
    blake3_hasher_finalize(&hasher, hash, sizeof hash);
    ::close(fd);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size_bytes));
}

void BM_SpoolIn(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto copy = sync::spool::spool_in(*f.store, *f.fs, f.source, kestrove::core::system_random());
    if (!copy || copy->size != g_size_bytes) std::abort();
    state.PauseTiming();
    if (!sync::spool::spool_remove_both(*f.store, *f.fs, copy->suffix)) std::abort();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size_bytes));
}

BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpoolIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Takes our own flags out of argv before Google Benchmark sees it.
void take_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--size_mib=")) {
      g_size_bytes = std::strtoull(argv[i] + 11, nullptr, 10) << 20;
    } else if (arg.starts_with("--dir=")) {
      g_dir = argv[i] + 6;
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

}  // namespace

int main(int argc, char** argv) {
  take_flags(argc, argv);
  if (g_size_bytes == 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double spool_ms = reporter.best("BM_SpoolIn");
  const double read_ms = reporter.best("BM_ReadAndHash");
  if (spool_ms > 0 && read_ms > 0) {
    const double mib = static_cast<double>(g_size_bytes) / (1 << 20);
    std::printf("file %.0f MiB in %s\n", mib, g_dir.c_str());
    std::printf("spool_in %.0f MB/s, read+hash %.0f MB/s\n", g_size_bytes / spool_ms / 1e3,
                g_size_bytes / read_ms / 1e3);
    std::printf("ratio spool_in/read+hash: %.3f (target >= 0.8)\n", read_ms / spool_ms);
  }
  // Remove only what this run made: a directory given with --dir may hold other files.
  std::error_code ignored;
  stdfs::remove(g_dir / "bron.bin", ignored);
  (void)kestrove::sync::store::Store::remove_files(g_dir / "toestand.sqlite");  // best effort at exit
  if (g_dir_is_ours) stdfs::remove_all(g_dir, ignored);
  return 0;
}
