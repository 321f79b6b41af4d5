// Two devices of one account through the real programs, end to end: on each device the app (`kestrove`, on
// Qt's offscreen platform) with the extension process it starts (`kestrove-fileprovider`, its folder mounted
// through FUSE), both signed in to one account on the loopback server, which runs in this process. Each data
// set is timed from the first `cp` into device 1's folder until device 2's folder reads every file
// byte-identical (device 2's folder is listed as a user would, `find`, which also makes its extension pull,
// and each file is read once it shows).
//
// Beside it, in the same run: the same `cp` into a plain folder of the same file system, and the engine's total
// for the data set as `e2e_bench` measures it (run as a program of its own, with its own loopback server, before
// the programs start).
//
// Data sets: 1,000 × 4 KiB, 10,000 × 4 KiB, one 1 GiB file, one byte changed in one of the 10,000 (`--quick`:
// 1,000 × 4 KiB, a 64 MiB file, one change in the 1,000). Targets: each small-file set at most 2 × the engine's
// total, the large file at most 1.5 ×, the one change at most 0.5 s device to device. Where FUSE cannot mount
// or the programs cannot run, it says why and measures nothing.
//
// Where the seconds go: beside each set's total it prints when device 1's `cp` ended, when device 2's folder
// first listed every file, and when its first and last file read right, each in seconds from the first `cp`;
// with --trace DIR it also writes both devices' program logs there, each line stamped with the seconds from
// the first `cp` when this program saw it (the logs are read every 2 ms).
//
//   app_e2e_bench [--quick] [--large] [--no-engine] [--only N] [--trace DIR]
//     (--large: only the large file; --no-engine: without the e2e_bench run; --only N: only the data sets of
//     N files, with their one change)
//
// KESTROVE_BENCH_APP names another app program to run (its extension program beside it, as the app finds it),
// so that two builds can be measured by one driver in one sitting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_programs.h"
#include "mount/process_devices.h"
#include "program_child.h"
#include "target_line.h"
#include "test_daemons.h"

namespace {

namespace fs = std::filesystem;
namespace fpt = kestrove::fileprovider::testing;
namespace fuset = kestrove::platform::fuse::testing;
namespace provider = kestrove::platform::provider;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct DataSet {
  std::string label;  // as e2e_bench names it
  std::size_t files;
  std::size_t size;
};

std::string file_name(std::size_t i) { return "f" + std::to_string(i) + ".bin"; }

// The data set's files under `dir`/`name`: random bytes, one seed per file.
bool write_set(const DataSet& set, const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937_64 rng(set.files * 7919 + set.size);
  std::vector<std::uint64_t> block(std::min<std::size_t>(set.size, 1U << 20) / 8 + 1);
  for (std::size_t i = 0; i < set.files; ++i) {
    std::ofstream out(dir / file_name(i), std::ios::binary);
    for (std::size_t left = set.size; left > 0;) {
      for (auto& w : block) w = rng();
      const std::size_t n = std::min(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) return false;
  }
  return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return x.eof() && y.eof();
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

// When device 2's side reached its steps, in seconds from the first `cp`.
struct Arrival {
  std::optional<double> listed;      // `find` showed every file
  std::optional<double> first_read;  // the first file read byte-identical
  std::optional<double> last_read;   // the last one did
};

// Waits until every file of `source` reads byte-identical under `there` (listed with `find`, each file read
// once it shows and again while it differs); false after `limit`.
bool arrives(const fs::path& source, const fs::path& there, std::chrono::seconds limit, Clock::time_point start,
             Arrival& arrival) {
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(source)) left.insert(e.path().filename().string());
  const auto give_up = Clock::now() + limit;
  const fs::path listing = there.parent_path().parent_path() / "find.out";
  while (Clock::now() < give_up) {
    if (fuset::sh("find " + fuset::quoted(there) + " > " + fuset::quoted(listing) + " 2>/dev/null") == 0) {
      std::ifstream names(listing);
      std::set<std::string> shown;
      for (std::string line; std::getline(names, line);) shown.insert(fs::path(line).filename().string());
      if (!arrival.listed && std::ranges::all_of(left, [&](const auto& n) { return shown.contains(n); })) {
        arrival.listed = seconds_since(start);
      }
      for (auto it = left.begin(); it != left.end();) {
        if (shown.contains(*it) && same_bytes(source / *it, there / *it)) {
          if (!arrival.first_read) arrival.first_read = seconds_since(start);
          it = left.erase(it);
        } else {
          ++it;
        }
      }
      if (left.empty()) {
        arrival.last_read = seconds_since(start);
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "app_e2e_bench: %zu files did not arrive in %s\n", left.size(), there.c_str());
  return false;
}

// The engine's totals per data set label, from an e2e_bench run beside this program.
std::map<std::string, double> engine_totals(bool quick, bool large_only) {
  std::map<std::string, double> out;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = self.parent_path() / "e2e_bench";
  if (!fs::exists(program)) {
    std::printf("app_e2e_bench: no e2e_bench beside this program: the engine's totals are missing\n");
    return out;
  }
  const fs::path log = fs::temp_directory_path() / ("app-e2e-engine-" + std::to_string(::getpid()) + ".txt");
  const std::string command = fuset::quoted(program) + (quick ? " --quick" : large_only ? " --large" : "") + " > " +
                              fuset::quoted(log);
  if (std::system(command.c_str()) != 0) {
    std::printf("app_e2e_bench: e2e_bench failed: the engine's totals are missing\n");
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "<label padded to 14> <total> ...", the label being e.g. "1000 x 4 KiB" or "64 MiB file".
    if (line.size() < 16 || line.starts_with("target|")) continue;
    for (const char* label : {"1 GiB file", "64 MiB file", "1000 x 4 KiB", "10000 x 4 KiB"}) {
      if (line.starts_with(std::string(label) + " ")) out[label] = std::atof(line.c_str() + 14);
    }
  }
  std::printf("the engine (e2e_bench):");
  for (const auto& [label, total] : out) std::printf(" %s %.2f s;", label.c_str(), total);
  std::printf("\n");
  std::fflush(stdout);
  fs::remove(log);
  return out;
}

// Both devices' program logs, each line stamped with the seconds since `zero()` when it was seen.
class LogTrace {
 public:
  explicit LogTrace(std::vector<fs::path> logs) : logs_(std::move(logs)), offsets_(logs_.size(), 0) {
    thread_ = std::thread([this] {
      while (!stop_) {
        poll();
        std::this_thread::sleep_for(2ms);
      }
      poll();
    });
  }
  ~LogTrace() {
    stop_ = true;
    thread_.join();
  }
  LogTrace(const LogTrace&) = delete;
  LogTrace& operator=(const LogTrace&) = delete;

  void zero(Clock::time_point at) {
    std::scoped_lock lock(mutex_);
    zero_ = at;
  }
  // Writes each device's stamped lines since the last call to `dir`/`label`-<device>.log.
  void write(const fs::path& dir, const std::string& label) {
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < logs_.size(); ++i) {
      std::ofstream out(dir / (label + "-dev" + std::to_string(i + 1) + ".log"));
      for (const auto& [at, line] : lines_[i]) out << std::fixed << at << ' ' << line << '\n';
      lines_[i].clear();
    }
  }

 private:
  void poll() {
    for (std::size_t i = 0; i < logs_.size(); ++i) {
      std::ifstream in(logs_[i], std::ios::binary);
      if (!in) continue;
      in.seekg(static_cast<std::streamoff>(offsets_[i]));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto end = chunk.rfind('\n');
      if (end == std::string::npos) continue;
      offsets_[i] += end + 1;
      std::scoped_lock lock(mutex_);
      const double at = std::chrono::duration<double>(Clock::now() - zero_).count();
      std::size_t from = 0;
      for (std::size_t nl; (nl = chunk.find('\n', from)) != std::string::npos && nl <= end; from = nl + 1) {
        lines_[i].emplace_back(at, chunk.substr(from, nl - from));
      }
    }
  }

  std::vector<fs::path> logs_;
  std::vector<std::size_t> offsets_;
  std::mutex mutex_;
  Clock::time_point zero_ = Clock::now();
  std::map<std::size_t, std::vector<std::pair<double, std::string>>> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  std::string label;
  double plain = 0;
  double cp = 0;
  double total = 0;
  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool with_engine = true;
  bool large_only = false;
  std::size_t only = 0;
  std::optional<fs::path> trace_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--quick" || arg == "--small") {
      quick = true;
    } else if (arg == "--trace" && i + 1 < argc) {
      trace_dir = argv[++i];
    } else if (arg == "--large") {
      large_only = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--no-engine") {
      with_engine = false;
    } else {
      std::fprintf(stderr, "usage: app_e2e_bench [--quick] [--large] [--no-engine] [--only N] [--trace DIR]\n");
      return 2;
    }
  }
  if (auto why = fpt::why_no_processes()) {
    std::printf("app_e2e_bench: %s; nothing measured\n", why->c_str());
    return 0;
  }
  std::vector<DataSet> sets;
  if (quick) {
    sets = {{"1000 x 4 KiB", 1000, 4096}, {"64 MiB file", 1, std::size_t{64} << 20}};
  } else {
    sets = {{"1000 x 4 KiB", 1000, 4096}, {"10000 x 4 KiB", 10000, 4096}, {"1 GiB file", 1, std::size_t{1} << 30}};
  }
  if (large_only) std::erase_if(sets, [](const DataSet& set) { return set.files > 1; });
  if (only != 0) std::erase_if(sets, [&](const DataSet& d) { return d.files != only; });
  const auto engine = with_engine ? engine_totals(quick, large_only) : std::map<std::string, double>{};

  provider::testing::TwoDevices devices;
  if (!devices.ready()) {
    std::printf("app_e2e_bench: the devices: %s; nothing measured\n", devices.why().c_str());
    return 0;
  }
  fpt::SignedInAccount account;
  if (!kestrove::bench::sign_in_both("app_e2e_bench", devices, account)) return 1;
  const std::string server = kestrove_test_account_server(account.fixture());
  kestrove::bench::DevicePrograms one(devices.first, server);
  kestrove::bench::DevicePrograms two(devices.second, server);
  if (!one.start() || !two.start()) return 1;
  std::optional<LogTrace> trace;
  if (trace_dir) {
    fs::create_directories(*trace_dir);
    trace.emplace(std::vector<fs::path>{one.log(), two.log()});
  }
  kestrove::test::TempDir scratch("app-e2e");
  const fs::path sources = scratch / "bron";
  const fs::path plain = scratch / "gewoon";
  fs::create_directories(plain);

  const auto limit = quick ? 300s : 1200s;
  std::vector<Result> results;
  std::printf("%-22s %9s %9s %9s %9s %7s\n", "data set", "plain cp", "mount cp", "total", "engine", "ratio");
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto& set = sets[s];
    const std::string name = "set" + std::to_string(s);
    if (!write_set(set, sources / name)) {
      std::fprintf(stderr, "app_e2e_bench: the sources could not be written\n");
      return 1;
    }
    (void)fuset::sh("sync -f " + fuset::quoted(plain));
    Result r{.label = set.label};
    auto start = Clock::now();
    (void)fuset::sh("cp -r " + fuset::quoted(sources / name) + " " + fuset::quoted(plain / name));
    r.plain = seconds_since(start);
    start = Clock::now();
    if (trace) trace->zero(start);
    const bool copied = fuset::sh("cp -r " + fuset::quoted(sources / name) + " " + fuset::quoted(one.folder())) == 0;
    r.cp = seconds_since(start);
    Arrival arrival;
    r.ok = copied && arrives(sources / name, two.folder() / name, limit, start, arrival);
    r.total = seconds_since(start);
    results.push_back(r);
    const auto e = engine.find(set.label);
    std::printf("%-22s %9.2f %9.2f %9.2f %9.2f %7.2f%s\n", set.label.c_str(), r.plain, r.cp, r.total,
                e != engine.end() ? e->second : 0.0, e != engine.end() && e->second > 0 ? r.total / e->second : 0.0,
                r.ok ? "" : "  (did not arrive)");
    const auto when = [](const std::optional<double>& t) { return t ? *t : -1.0; };
    std::printf("  device 2: listed at %.2f s, first read %.2f s, last read %.2f s\n", when(arrival.listed),
                when(arrival.first_read), when(arrival.last_read));
    if (trace) trace->write(*trace_dir, name);
    std::fflush(stdout);
    if (r.ok && e != engine.end() && e->second > 0) {
      kestrove::bench::report_target("app_e2e_bench", set.label + ": total / the engine's", r.total / e->second,
                                     kestrove::bench::Aim::AtMost, set.files > 1 ? 2.0 : 1.5);
    }
    // One byte changed in one file of the small-file set with the most files, device to device.
    const bool last_small = set.files > 1 && (s + 1 == sets.size() || sets[s + 1].files <= 1 ||
                                              sets[s + 1].files < set.files);
    if (r.ok && last_small && set.files > 1) {
      // A change to a folder at rest: device 1's rounds of the copy have ended (no round ended for 3 s, at
      // most 30 s), so the change does not land in the rest between two of them.
      const auto settle_until = Clock::now() + 30s;
      auto quiet_since = Clock::now();
      for (auto seen = one.rounds_ended(); Clock::now() < settle_until;) {
        std::this_thread::sleep_for(100ms);
        if (const auto now_seen = one.rounds_ended(); now_seen != seen) {
          seen = now_seen;
          quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= 3s) {
          break;
        }
      }
      const auto changed = sources / name / file_name(set.files / 2);
      {
        std::fstream f(changed, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(100);
        f.put('!');
      }
      const auto at = Clock::now();
      const bool put = fuset::sh("cp " + fuset::quoted(changed) + " " +
                                 fuset::quoted(one.folder() / name / file_name(set.files / 2))) == 0;
      // Only the changed file is watched: the others are there already.
      const bool seen = put && fuset::eventually([&] {
        return same_bytes(changed, two.folder() / name / file_name(set.files / 2));
      }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      const double took = seconds_since(at);
      std::printf("%-22s %9s %9s %9.2f%s\n", ("one change in " + std::to_string(set.files)).c_str(), "", "", took,
                  seen ? "" : "  (did not arrive)");
      std::fflush(stdout);
      if (seen) {
        kestrove::bench::report_target("app_e2e_bench", "one change in " + std::to_string(set.files) + ": seconds",
                                       took, kestrove::bench::Aim::AtMost, 0.5);
      }
    }
    std::error_code ec;
    fs::remove_all(sources / name, ec);
    fs::remove_all(plain / name, ec);
  }
  two.stop();
  one.stop();
  for (const auto& r : results) {
    if (!r.ok) return 1;
  }
  return 0;
}
