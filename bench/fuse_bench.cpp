// The synced folder through FUSE against a plain folder of the same file system, in one run: `cp` of a
// 256 MiB file in, and `cat` of local content out. The host runs over the stand-in extension and takes no
// step, so only the front and the replica are measured. Targets: at least 0.5 × the plain folder's speed
// writing in, 0.7 × reading local content out. Where FUSE cannot mount, it says why and measures nothing.
// It also prints, without a target, the mount against the plain folder copied with read and write (dd),
// since cp copies into a plain folder of the same file system inside the kernel.
//
//   fuse_bench [--small]     (--small: 32 MiB)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "best_time_reporter.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/host.h"
#include "target_line.h"

namespace {

namespace provider = kestrove::platform::provider;
namespace fuse = kestrove::platform::fuse;

std::size_t g_mebibytes = 256;

std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Setup {
  std::filesystem::path dir;
  std::filesystem::path source;
  std::filesystem::path plain;
  std::unique_ptr<provider::Host> host;
  std::unique_ptr<fuse::Front> front;
  std::string why_not;
  bool failed = false;  // why_not is a failure of the run, not FUSE missing here

  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrove-fuse-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      why_not = "no temporary directory";
      return;
    }
    dir = pattern;
    if (auto why = fuse::why_no_mount(dir)) {
      why_not = *why;
      return;
    }
    source = dir / "bron.bin";
    plain = dir / "gewoon";
    std::filesystem::create_directories(plain);
    {
      std::mt19937_64 rng(256);
      std::vector<std::uint64_t> block((1U << 20) / 8);
      std::ofstream out(source, std::ios::binary);
      for (std::size_t i = 0; i < g_mebibytes; ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
      out.close();
      if (!out) {
        why_not = "the source file could not be written (is the disk full?)";
        failed = true;
        return;
      }
    }
    auto opened = provider::Host::open({.replica_dir = dir / "replica", .container = dir / "container",
                                        .visible_root = dir / "Kestrove"},
                                       std::make_shared<provider::RetryLaterExtension>());
    if (!opened) {
      why_not = "host: " + opened.error().description;
      return;
    }
    host = std::move(*opened);
    auto mounted = fuse::Front::mount(*host, {.mountpoint = dir / "Kestrove"});
    if (!mounted) {
      why_not = mounted.error();
      return;
    }
    front = std::move(*mounted);
  }
  ~Setup() {
    front.reset();
    host.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path folder(bool mounted) const { return mounted ? dir / "Kestrove" : plain; }
};

Setup* g_setup = nullptr;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void copy_in(benchmark::State& state, bool mounted) {
  const auto target = g_setup->folder(mounted) / "kopie.bin";
  for (auto _ : state) {
    if (!run("cp " + quoted(g_setup->source) + " " + quoted(target))) state.SkipWithError("cp failed");
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (g_mebibytes << 20)));
}

void cat_out(benchmark::State& state, bool mounted) {
  const auto file = g_setup->folder(mounted) / "lezen.bin";
  if (!std::filesystem::exists(file) && !run("cp " + quoted(g_setup->source) + " " + quoted(file))) {
    state.SkipWithError("cp failed");
    return;
  }
  run("cat " + quoted(file) + " > /dev/null");  // the local content as a reader finds it after a first read
  for (auto _ : state) {
    if (!run("cat " + quoted(file) + " > /dev/null")) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (g_mebibytes << 20)));
}

// The plain folder once more, but copied with read and write as cp has to into the mount (into the plain
// folder cp copies inside the kernel, one copy instead of two): what the mount's figure is to be read against.
void BM_CopyInPlainReadWrite(benchmark::State& state) {
  const auto target = g_setup->folder(false) / "kopie-rw.bin";
  for (auto _ : state) {
    if (!run("dd bs=128K status=none if=" + quoted(g_setup->source) + " of=" + quoted(target))) {
      state.SkipWithError("dd failed");
    }
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (g_mebibytes << 20)));
}

void BM_CopyInPlain(benchmark::State& state) { copy_in(state, false); }
void BM_CopyInMount(benchmark::State& state) { copy_in(state, true); }
void BM_CatOutPlain(benchmark::State& state) { cat_out(state, false); }
void BM_CatOutMount(benchmark::State& state) { cat_out(state, true); }

BENCHMARK(BM_CopyInPlain)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyInMount)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyInPlainReadWrite)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatOutPlain)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatOutMount)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--small" || std::string_view(argv[i]) == "--quick") {
      g_mebibytes = 32;
    } else {
      args.push_back(argv[i]);
    }
  }
  Setup setup;
  if (setup.failed) {
    std::fprintf(stderr, "fuse_bench: %s; nothing measured\n", setup.why_not.c_str());
    return 1;
  }
  if (!setup.why_not.empty()) {
    std::printf("fuse_bench: FUSE does not mount here (%s); nothing measured\n", setup.why_not.c_str());
    return 0;
  }
  g_setup = &setup;
  int count = static_cast<int>(args.size());
  kestrove::bench::BestTimeReporter reporter(kestrove::bench::BestTimeReporter::Clock::Real);
  if (!kestrove::bench::run_keeping_best(count, args.data(), reporter)) return 1;
  const std::string size = std::to_string(g_mebibytes) + " MiB";
  const double copy_plain = reporter.best("BM_CopyInPlain");
  const double copy_mount = reporter.best("BM_CopyInMount");
  const double cat_plain = reporter.best("BM_CatOutPlain");
  const double cat_mount = reporter.best("BM_CatOutMount");
  if (copy_mount > 0 && copy_plain > 0) {
    kestrove::bench::report_target("fuse_bench", size + ": cp in, plain time / mount time", copy_plain / copy_mount,
                                   kestrove::bench::Aim::AtLeast, 0.5);
  }
  const double copy_plain_rw = reporter.best("BM_CopyInPlainReadWrite");
  if (copy_mount > 0 && copy_plain_rw > 0) {
    std::printf("fuse_bench: %s: plain with read/write (dd bs=128K) time / mount time: %.3g (no target)\n",
                size.c_str(), copy_plain_rw / copy_mount);
  }
  if (cat_mount > 0 && cat_plain > 0) {
    kestrove::bench::report_target("fuse_bench", size + ": cat local out, plain time / mount time",
                                   cat_plain / cat_mount, kestrove::bench::Aim::AtLeast, 0.7);
  }
  g_setup = nullptr;
  return 0;
}
