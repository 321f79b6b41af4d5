// The synced folder through FUSE against a plain folder of the same file system, in one run.
// - Large files: `cp` of a 256 MiB file in, and `cat` of local content out. The host runs over the stand-in
//   extension and takes no step, so only the front and the replica are measured. Targets: at least 0.5 × the
//   plain folder's speed writing in, 0.7 × reading local content out. It also prints, without a target, the
//   mount against the plain folder copied with read and write (dd), since cp copies into a plain folder of the
//   same file system inside the kernel.
// - Per file, over a device whose host is stepped and hands its changes to an in-process server (as the
//   front's tests run it): create + write + close of 4 KiB, the first read of a 4 KiB file that is only on the
//   server (by one program, then other such files by four at once: whether reads wait on each other), stat,
//   a listing's entry, rename and unlink, each of 1,000 files; the untar of a generated tree of
//   10,000 files of 4 KiB in 100 folders with its sync, then (a while after the untar) `find` and `ls -lR` of
//   it and a walk of lstat calls over it as `git status` makes, per entry, and `rm -rf` of it. Targets: every per-file
//   operation at most 10 × the plain folder, create + write + close at most 0.4 ms, the first read at most
//   1 ms, the untar at most 10 × the plain folder.
// Where FUSE cannot mount, it says why and measures nothing.
//
//   fuse_bench [--small|--quick] [--undated] [--large]
//     (32 MiB; 200 files and a tree of 1,000; online-only files without a date of their own; only the large files)
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "best_time_reporter.h"
#include "fuse/device.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/host.h"
#include "target_line.h"

namespace {

namespace provider = kestrove::platform::provider;
namespace fuse = kestrove::platform::fuse;

std::size_t g_mebibytes = 256;
std::size_t g_files = 1000;       // per-file rows
std::size_t g_tree_files = 10'000;  // the untarred tree
// Whether the server's files carry a date of their own, as every item of the real extension does (--undated: none,
// so the device shows each file's content time, and the first read of each changes what it shows).
bool g_dated = true;
bool g_per_file = true;  // --large: only the large files' rows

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


// -- Per file.

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string file_name(std::size_t i) { return "f" + std::to_string(i) + ".bin"; }

// Each act over `count` files in `dir`: its whole time in ms, or a negative value when a call failed (said).
double failed(const char* call, const std::filesystem::path& path) {
  std::fprintf(stderr, "fuse_bench: %s %s: %s\n", call, path.c_str(), std::strerror(errno));
  return -1;
}
double create_files(const std::filesystem::path& dir, std::size_t count, const std::string& bytes) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open((dir / file_name(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed("create", dir / file_name(i));
    const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0 || !wrote) return failed("write+close", dir / file_name(i));
  }
  return ms_since(start);
}
// The same files read by `readers` programs at once, each its own share (file i by reader i % readers).
double read_files_at_once(const std::filesystem::path& dir, std::size_t count, std::size_t expect,
                          std::size_t readers) {
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<char> buf(64 * 1024);
      for (std::size_t i = r; i < count; i += readers) {
        const int fd = ::open((dir / file_name(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          ok = false;
          return;
        }
        std::size_t got = 0;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
        ::close(fd);
        if (got != expect) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!ok) return failed("read at once", dir);
  return ms_since(start);
}
double stat_files(const std::filesystem::path& dir, std::size_t count) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    struct stat st{};
    if (::lstat((dir / file_name(i)).c_str(), &st) != 0) return failed("lstat", dir / file_name(i));
  }
  return ms_since(start);
}
// A listing as `ls` makes it: every entry with its type.
double list_folder(const std::filesystem::path& dir, std::size_t expect) {
  const auto start = Clock::now();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return failed("opendir", dir);
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) seen += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  if (seen < expect) return failed("readdir (too few)", dir);
  return ms_since(start);
}
double rename_files(const std::filesystem::path& dir, std::size_t count) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (::rename((dir / file_name(i)).c_str(), (dir / ("r" + file_name(i))).c_str()) != 0) {
      return failed("rename", dir / file_name(i));
    }
  }
  return ms_since(start);
}
double unlink_files(const std::filesystem::path& dir, std::size_t count) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (::unlink((dir / ("r" + file_name(i))).c_str()) != 0) return failed("unlink", dir / ("r" + file_name(i)));
  }
  return ms_since(start);
}
std::size_t g_walked = 0;
int count_entry(const char*, const struct stat*, int, FTW*) {
  ++g_walked;
  return 0;
}
// What `git status` does to the files of a work tree: an lstat of every entry, folder by folder.
double walk_tree(const std::filesystem::path& dir, std::size_t expect) {
  g_walked = 0;
  const auto start = Clock::now();
  if (::nftw(dir.c_str(), count_entry, 32, FTW_PHYS) != 0) return failed("nftw", dir);
  if (g_walked < expect) return failed("nftw (too few)", dir);
  return ms_since(start);
}
double timed_command(const std::string& command) {
  const auto start = Clock::now();
  if (!run(command)) {
    std::fprintf(stderr, "fuse_bench: failed: %s\n", command.c_str());
    return -1;
  }
  return ms_since(start);
}

struct Row {
  std::string what;
  double plain_ms = 0;
  double mount_ms = 0;
  std::size_t count = 1;  // per what the figures are divided by
  std::optional<double> at_most_ms;  // an absolute target per item
  std::optional<double> at_most_ratio;
};

void report_rows(const std::vector<Row>& rows) {
  std::printf("\n%-44s %12s %12s %8s\n", "per item (ms)", "plain", "mount", "ratio");
  for (const auto& r : rows) {
    const double plain = r.plain_ms / static_cast<double>(r.count);
    const double mount = r.mount_ms / static_cast<double>(r.count);
    std::printf("%-44s %12.4f %12.4f %8.1f\n", r.what.c_str(), plain, mount, plain > 0 ? mount / plain : 0.0);
  }
  std::fflush(stdout);
  for (const auto& r : rows) {
    if (r.plain_ms < 0 || r.mount_ms < 0) {
      std::printf("fuse_bench: %s: a call failed (plain %.1f, mount %.1f)\n", r.what.c_str(), r.plain_ms, r.mount_ms);
      continue;
    }
    const double plain = r.plain_ms / static_cast<double>(r.count);
    const double mount = r.mount_ms / static_cast<double>(r.count);
    if (r.at_most_ratio && plain > 0) {
      kestrove::bench::report_target("fuse_bench", r.what + ", mount / plain", mount / plain,
                                     kestrove::bench::Aim::AtMost, *r.at_most_ratio);
    }
    if (r.at_most_ms) {
      kestrove::bench::report_target("fuse_bench", r.what + ", ms per item in the mount", mount,
                                     kestrove::bench::Aim::AtMost, *r.at_most_ms);
    }
  }
}

// The per-file rows, over a device of the front's tests (its host stepped every 20 ms by a thread of its own,
// its changes handed to the in-process server) beside a plain folder of the same file system.
bool per_file_rows(const std::filesystem::path& scratch) {
  namespace t = kestrove::platform::fuse::testing;
  t::SharedServer server;
  std::unique_ptr<t::Device> device;
  try {
    device = std::make_unique<t::Device>(server, "bench", true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuse_bench: the device: %s\n", e.what());
    return false;
  }
  const std::string bytes(4096, 'k');
  const auto plain = scratch / "per-file";
  std::filesystem::create_directories(plain / "files");
  const auto mounted = device->root();
  std::filesystem::create_directories(mounted / "files");
  std::vector<Row> rows;
  const std::size_t n = g_files;
  auto pair = [&](const std::string& what, const std::function<double(const std::filesystem::path&)>& act,
                  std::size_t count, std::optional<double> at_most_ms = std::nullopt) {
    Row r{.what = what, .count = count, .at_most_ms = at_most_ms, .at_most_ratio = 10.0};
    r.plain_ms = act(plain / "files");
    r.mount_ms = act(mounted / "files");
    rows.push_back(r);
  };
  pair("create+write+close 4 KiB", [&](const auto& d) { return create_files(d, n, bytes); }, n, 0.4);
  // A pause as between a program's writes and the next one's look. Each stat still crosses: the kernel drops
  // its block count of a file at every close (with its write-back cache the host's is the one that counts),
  // and only an answer with attributes gives it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pair("stat", [&](const auto& d) { return stat_files(d, n); }, n);
  pair("readdir entry", [&](const auto& d) { return list_folder(d, n); }, n);
  pair("rename", [&](const auto& d) { return rename_files(d, n); }, n);
  pair("unlink", [&](const auto& d) { return unlink_files(d, n); }, n);

  // The first read of files that are only on the server: the device lists them (a listing of the folder
  // asks the extension), then each is read once; by one program, then (other files) by four at once.
  for (const std::size_t readers : {std::size_t{1}, std::size_t{4}}) {
    const std::string online = readers == 1 ? "online" : "online" + std::to_string(readers);
    std::filesystem::create_directories(plain / online);
    for (std::size_t i = 0; i < n; ++i) std::ofstream(plain / online / file_name(i), std::ios::binary) << bytes;
    const std::string folder = server.server_add(std::string(kestrove::platform::provider::kRootContainer),
                                                 online, kestrove::platform::provider::ItemKind::Folder);
    const auto dated = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto id = server.server_add(folder, file_name(i), kestrove::platform::provider::ItemKind::File, bytes);
      if (g_dated) server.server_date(id, dated);
    }
    const bool listed = t::eventually([&] {
      std::error_code ec;
      (void)std::filesystem::exists(mounted / online, ec);
      std::size_t seen = 0;
      for (auto it = std::filesystem::directory_iterator(mounted / online, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++seen;
      }
      return seen >= n;
    }, std::chrono::seconds(120));
    Row r{.what = readers == 1 ? "first read of an online-only 4 KiB file"
                               : "the same, " + std::to_string(readers) + " programs at once",
          .count = n, .at_most_ms = readers == 1 ? std::optional<double>(1.0) : std::nullopt, .at_most_ratio = 10.0};
    r.plain_ms = read_files_at_once(plain / online, n, bytes.size(), readers);
    r.mount_ms = listed ? read_files_at_once(mounted / online, n, bytes.size(), readers) : -1;
    rows.push_back(r);
  }

  // The tree: generated, tarred once, untarred into each folder with its sync.
  {
    const auto source = scratch / "tree-source";
    for (std::size_t i = 0; i < g_tree_files; ++i) {
      const auto sub = source / "boom" / ("map" + std::to_string(i % 100));
      if (i < 100) std::filesystem::create_directories(sub);
      std::ofstream(sub / file_name(i), std::ios::binary) << bytes;
    }
    const auto tar = scratch / "boom.tar";
    if (!run("tar cf " + quoted(tar) + " -C " + quoted(source) + " boom")) return false;
    std::filesystem::remove_all(source);
    const std::string count = std::to_string(g_tree_files);
    auto untar = [&](const std::filesystem::path& into) {
      // The mount keeps what it is given on the plain folder's file system: one sync of that covers both.
      return timed_command("tar xf " + quoted(tar) + " -C " + quoted(into) + " && sync -f " + quoted(plain));
    };
    rows.push_back({.what = "untar of " + count + " files, with sync", .plain_ms = untar(plain),
                    .mount_ms = untar(mounted), .count = 1, .at_most_ratio = 10.0});
    {
      // How long the host's step takes after the untar to hand every change of it to the server (no target).
      const auto start = std::chrono::steady_clock::now();
      const bool settled = device->host().wait_for_stabilization(std::chrono::minutes(5));
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      std::printf("the untarred tree handed over %.0f ms after the untar%s\n", took.count(),
                  settled ? "" : " (not all of it: gave up)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rows.push_back({.what = "find of the " + count + ", per entry",
                    .plain_ms = timed_command("find " + quoted(plain / "boom") + " > /dev/null"),
                    .mount_ms = timed_command("find " + quoted(mounted / "boom") + " > /dev/null"),
                    .count = g_tree_files, .at_most_ratio = 10.0});
    rows.push_back({.what = "ls -lR of the " + count + ", per entry",
                    .plain_ms = timed_command("ls -lR " + quoted(plain / "boom") + " > /dev/null"),
                    .mount_ms = timed_command("ls -lR " + quoted(mounted / "boom") + " > /dev/null"),
                    .count = g_tree_files, .at_most_ratio = 10.0});
    rows.push_back({.what = "lstat walk of the " + count + " (as git status)",
                    .plain_ms = walk_tree(plain / "boom", g_tree_files),
                    .mount_ms = walk_tree(mounted / "boom", g_tree_files), .count = g_tree_files,
                    .at_most_ratio = 10.0});
    rows.push_back({.what = "rm -rf of the " + count + " files",
                    .plain_ms = timed_command("rm -rf " + quoted(plain / "boom")),
                    .mount_ms = timed_command("rm -rf " + quoted(mounted / "boom")), .count = 1,
                    .at_most_ratio = 10.0});
  }
  report_rows(rows);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--small" || std::string_view(argv[i]) == "--quick") {
      g_mebibytes = 32;
      g_files = 200;
      g_tree_files = 1000;
    } else if (std::string_view(argv[i]) == "--undated") {
      g_dated = false;
    } else if (std::string_view(argv[i]) == "--large") {
      g_per_file = false;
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
  if (g_per_file && !per_file_rows(setup.dir)) return 1;
  return 0;
}
