// The two real programs of two devices of one account with a large unit in the synced folder: how much memory
// the app and the extension hold, and what a round of the app costs, once with every item new (the first full
// round) and once after one change.
//
// Device 1's core, opened in this process before its programs start, makes the items (folders of 1,000 small
// files under the account's root, each folder through the engine's batch intake) and sends them to the loopback server, which runs in this process. Then both
// devices' apps start with the extension processes they start; device 2 takes in the whole unit. Printed, beside
// each other:
//
//   first round     device 1's app: the CPU time until its first round ended (it starts with every item in its
//                   state database), wall time of that round from its log;
//   resident        VmRSS of each device's app and extension, once both have gone quiet (no round ended and
//                   neither app nor extension busy for 3 s; device 2 lists its whole folder first, as a user's
//                   `find` would), for how long each extension had been quiet then, and the most it had
//                   been resident until then (its intake of the listing included);
//   one change      one small file rewritten with `cp` in device 1's folder until device 2 reads it
//                   byte-identical, in seconds; then each app's CPU time per round, over the rounds that ended
//                   from the change until both were quiet again (CPU time and rounds counted from the app's log).
//
// Targets: with 50,000 items the app at most 300 MB resident and the extension at most 150 MB; one change costs
// at most 50 ms of the app's CPU per round; one change at most 0.5 s device to device. `--quick` makes 5,000
// items (no targets); `--items N` makes N. Where FUSE cannot mount or the programs cannot run, it says why.
// `--perf DIR` records the four programs with `perf record` (call graphs) from just before the change until both
// apps are quiet again, into DIR/change.data, and keeps both devices' program logs there.
//
//   app_scale_bench [--quick] [--items N] [--perf DIR]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_programs.h"
#include "engine/core_state.h"
#include "ids/ids.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/intake.h"
#include "mount/process_devices.h"
#include "target_line.h"

namespace {

namespace fs = std::filesystem;
namespace fpt = kestrove::fileprovider::testing;
namespace fuset = kestrove::platform::fuse::testing;
namespace provider = kestrove::platform::provider;
using Clock = std::chrono::steady_clock;
using kestrove::bench::DevicePrograms;
using namespace std::chrono_literals;

constexpr std::size_t kPerFolder = 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string folder_name(std::size_t i) { return "map" + std::to_string(i); }
std::string file_name(std::size_t i) { return "f" + std::to_string(i) + ".txt"; }
std::string content_of(std::size_t i) { return "inhoud van bestand " + std::to_string(i) + "\n"; }

// Makes `items` files (in folders of kPerFolder) through device 1's core, opened here as the app opens it, and
// sends them; false on a failure. The files of a folder go in through the engine's batch intake, as a folder
// dropped in does.
bool make_items(const provider::testing::TestDevice& device, const kestrove::kern::records::Secret& kek,
                std::size_t items) {
  namespace api = kestrove::coreapi::engine;
  const kestrove::appshared::container::PathLayout layout(device.container());
  const auto key = kek.view();
  auto opened = api::SyncCore::open(api::CoreConfig{layout.home().string(), layout.db().string(),
                                                    layout.app_temp().string(),
                                                    std::vector<std::uint8_t>(key.begin(), key.end()), "app", false,
                                                    ""});
  if (!opened) {
    std::fprintf(stderr, "app_scale_bench: the device's core did not open\n");
    return false;
  }
  auto& core = **opened;
  auto first = core.sync_all();
  auto root = core.root_item();
  if (!first || !root || !*root) {
    std::fprintf(stderr, "app_scale_bench: no root after the first sync\n");
    return false;
  }
  // The intake takes content in from inside the core's home only.
  const fs::path sources = layout.home() / "bron";
  const auto start = Clock::now();
  for (std::size_t f = 0; f * kPerFolder < items; ++f) {
    auto folder = core.create_folder_item((**root).id, folder_name(f));
    auto parent = folder ? kestrove::coreapi::ids::parse_item_id(folder->item.id)
                         : std::unexpected(kestrove::coreapi::CoreError::internal("folder"));
    if (!parent) {
      std::fprintf(stderr, "app_scale_bench: a folder was not made\n");
      return false;
    }
    const fs::path dir = sources / folder_name(f);
    fs::create_directories(dir);
    std::vector<kestrove::sync::engine::NewFile> files;
    for (std::size_t i = f * kPerFolder; i < std::min(items, (f + 1) * kPerFolder); ++i) {
      std::ofstream(dir / file_name(i), std::ios::binary) << content_of(i);
      files.push_back({file_name(i), dir / file_name(i)});
    }
    auto queued = kestrove::sync::engine::create_files(core.state().engine(), *parent, files);
    if (!queued || std::ranges::any_of(*queued, [](const auto& one) { return !one.has_value(); })) {
      std::fprintf(stderr, "app_scale_bench: the intake refused files\n");
      return false;
    }
  }
  const double made_in = seconds_since(start);
  const auto sending = Clock::now();
  for (int pass = 0; pass < 20; ++pass) {
    if (!core.sync_all()) {
      std::fprintf(stderr, "app_scale_bench: the items were not sent\n");
      return false;
    }
    if (auto left = core.unsent_count(); left && *left == 0) break;
  }
  std::printf("made %zu items in %.1f s, sent in %.1f s\n", items, made_in, seconds_since(sending));
  std::fflush(stdout);
  return true;
}

// Waits until neither app's log shows a new round end and neither app used more than 5 % of a CPU for `still`
// (a long round in flight is not quiet), or `limit` passed. With `extensions`, their extensions too must have
// used no more than that for `still`. Returns for how long, in seconds, each program's extension had used no
// more than that when it returned (its intake of a listing ends after the apps' rounds).
std::vector<double> wait_quiet(const std::vector<DevicePrograms*>& programs, std::chrono::milliseconds still,
                               std::chrono::seconds limit, bool extensions = false) {
  const auto give_up = Clock::now() + limit;
  const auto extension_cpu = [](const DevicePrograms& p) {
    auto pid = p.extension();
    return pid ? kestrove::bench::cpu_ms(*pid).value_or(0) : 0.0;
  };
  std::vector<std::size_t> last;
  std::vector<double> cpu;
  std::vector<double> ext_cpu;
  std::vector<Clock::time_point> ext_since(programs.size(), Clock::now());
  for (auto* p : programs) {
    last.push_back(p->rounds_ended());
    cpu.push_back(kestrove::bench::cpu_ms(p->app().value_or(0)).value_or(0));
    ext_cpu.push_back(extension_cpu(*p));
  }
  auto since = Clock::now();
  const auto quiet_for = [&] {
    std::vector<double> out;
    for (const auto& t : ext_since) out.push_back(seconds_since(t));
    return out;
  };
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(500ms);
    bool moved = false;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const auto now = programs[i]->rounds_ended();
      const double used = kestrove::bench::cpu_ms(programs[i]->app().value_or(0)).value_or(0);
      if (now != last[i] || used - cpu[i] > 25) moved = true;
      last[i] = now;
      cpu[i] = used;
      const double ext_used = extension_cpu(*programs[i]);
      if (ext_used - ext_cpu[i] > 25) {
        ext_since[i] = Clock::now();
        if (extensions) moved = true;
      }
      ext_cpu[i] = ext_used;
    }
    if (moved) since = Clock::now();
    if (Clock::now() - since >= still) return quiet_for();
  }
  return quiet_for();
}

// The number of entries `find` lists in `folder` (the folder itself not counted).
std::size_t listed(const fs::path& folder, const fs::path& scratch) {
  const fs::path out = scratch / "find.out";
  if (fuset::sh("find " + fuset::quoted(folder) + " -mindepth 1 > " + fuset::quoted(out) + " 2>/dev/null") != 0) {
    return 0;
  }
  std::ifstream in(out);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t items = 50000;
  bool targets = true;
  std::optional<fs::path> perf_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--perf" && i + 1 < argc) {
      perf_dir = fs::absolute(argv[++i]);
    } else if (arg == "--quick") {
      items = 5000;
      targets = false;
    } else if (arg == "--items" && i + 1 < argc) {
      items = std::strtoull(argv[++i], nullptr, 10);
      targets = items >= 50000;
    } else {
      std::fprintf(stderr, "usage: app_scale_bench [--quick] [--items N] [--perf DIR]\n");
      return 2;
    }
  }
  if (auto why = fpt::why_no_processes()) {
    std::printf("app_scale_bench: %s; nothing measured\n", why->c_str());
    return 0;
  }
  provider::testing::TwoDevices devices;
  if (!devices.ready()) {
    std::printf("app_scale_bench: the devices: %s; nothing measured\n", devices.why().c_str());
    return 0;
  }
  fpt::SignedInAccount account;
  const auto kek = kestrove::bench::sign_in_both("app_scale_bench", devices, account);
  if (!kek) return 1;
  if (!make_items(devices.first, *kek, items)) return 1;

  const std::string server = kestrove_test_account_server(account.fixture());
  DevicePrograms one(devices.first, server);
  DevicePrograms two(devices.second, server);
  const auto started = Clock::now();
  if (!one.start()) return 1;
  const pid_t app_one = *one.app();
  // Device 1's first round: every item is in its state database from the start.
  (void)fuset::eventually([&] { return one.rounds_ended() > 0; }, 600s);
  const double first_cpu = kestrove::bench::cpu_ms(app_one).value_or(0);
  const double first_wall = seconds_since(started);
  if (!two.start()) return 1;
  kestrove::test::TempDir scratch("app-scale");
  const std::size_t expected = items + (items + kPerFolder - 1) / kPerFolder;
  const auto listing = Clock::now();
  const bool all = fuset::eventually([&] { return listed(two.folder(), scratch.path()) >= expected; }, 900s);
  std::printf("device 2 lists %s%zu entries after %.1f s\n", all ? "all " : "not all ", expected,
              seconds_since(listing));
  // Read once the extensions are quiet too: just after its intake of the listing an extension holds more than
  // it keeps, and a reading then would depend on how long ago the intake ended.
  const auto ext_quiet = wait_quiet({&one, &two}, 3s, 300s, true);

  std::printf("%-34s %10s %10s\n", "", "device 1", "device 2");
  std::printf("%-34s %10.0f %10s\n", "first round: app CPU ms", first_cpu, "");
  std::printf("%-34s %10.1f %10s\n", "first round: until it ended, s", first_wall, "");
  double resident[2][2] = {};
  double peak[2] = {};
  for (int d = 0; d < 2; ++d) {
    auto& p = d == 0 ? one : two;
    resident[d][0] = kestrove::bench::resident_mib(*p.app()).value_or(0);
    if (auto ext = p.extension()) {
      resident[d][1] = kestrove::bench::resident_mib(*ext).value_or(0);
      peak[d] = kestrove::bench::resident_mib(*ext, true).value_or(0);
    }
  }
  std::printf("%-34s %10.0f %10.0f\n", "resident MB: app", resident[0][0], resident[1][0]);
  std::printf("%-34s %10.0f %10.0f\n", "resident MB: extension", resident[0][1], resident[1][1]);
  std::printf("%-34s %10.0f %10.0f\n", "  the extension's peak until then", peak[0], peak[1]);
  std::printf("%-34s %10.1f %10.1f\n", "  the extension quiet for, s", ext_quiet[0], ext_quiet[1]);
  std::fflush(stdout);

  // One change: a file in the middle of the unit rewritten on device 1.
  const std::size_t which = items / 2;
  const fs::path source = scratch / "nieuw.txt";
  {
    std::ofstream out(source, std::ios::binary);
    out << "gewijzigd " << content_of(which);
  }
  const std::string relative = folder_name(which / kPerFolder) + "/" + file_name(which);
  const std::size_t rounds_before[2] = {one.rounds_ended(), two.rounds_ended()};
  const double cpu_before[2] = {kestrove::bench::cpu_ms(app_one).value_or(0),
                                kestrove::bench::cpu_ms(*two.app()).value_or(0)};
  std::optional<pid_t> recorder;
  if (perf_dir) {
    fs::create_directories(*perf_dir);
    std::string pids;
    for (auto* p : {&one, &two}) {
      for (auto pid : {p->app(), p->extension()}) {
        if (pid) pids += (pids.empty() ? "" : ",") + std::to_string(*pid);
      }
    }
    recorder = kestrove::test::spawn_with({"perf", "record", "-q", "-F", "997", "--call-graph", "dwarf,32768", "-o",
                                           (*perf_dir / "change.data").string(), "-p", pids},
                                          {}, std::nullopt);
    std::this_thread::sleep_for(1s);  // perf is attached before the change
  }
  const auto at = Clock::now();
  const bool put = fuset::sh("cp " + fuset::quoted(source) + " " + fuset::quoted(one.folder() / relative)) == 0;
  std::string wanted;
  {
    std::ifstream in(source, std::ios::binary);
    wanted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const bool seen = put && fuset::eventually([&] {
    std::ifstream in(two.folder() / relative, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == wanted;
  }, 120s);
  const double took = seconds_since(at);
  wait_quiet({&one, &two}, 3s, 120s);
  if (recorder) {
    ::kill(*recorder, SIGINT);
    ::waitpid(*recorder, nullptr, 0);
    std::error_code ignored;
    fs::copy_file(one.log(), *perf_dir / "device1.log", fs::copy_options::overwrite_existing, ignored);
    fs::copy_file(two.log(), *perf_dir / "device2.log", fs::copy_options::overwrite_existing, ignored);
  }
  double per_round[2] = {};
  std::size_t rounds[2] = {};
  for (int d = 0; d < 2; ++d) {
    auto& p = d == 0 ? one : two;
    rounds[d] = p.rounds_ended() - rounds_before[d];
    const double cpu = kestrove::bench::cpu_ms(*p.app()).value_or(0) - cpu_before[d];
    per_round[d] = rounds[d] > 0 ? cpu / static_cast<double>(rounds[d]) : cpu;
  }
  std::printf("%-34s %10.2f%s\n", "one change: device to device, s", took, seen ? "" : "  (did not arrive)");
  std::printf("%-34s %10zu %10zu\n", "one change: rounds", rounds[0], rounds[1]);
  std::printf("%-34s %10.1f %10.1f\n", "one change: app CPU ms per round", per_round[0], per_round[1]);
  std::fflush(stdout);
  if (targets) {
    const std::string at_size = std::to_string(items) + " items: ";
    for (int d = 0; d < 2; ++d) {
      const std::string device = "device " + std::to_string(d + 1) + " ";
      kestrove::bench::report_target("app_scale_bench", at_size + device + "app resident MB", resident[d][0],
                                     kestrove::bench::Aim::AtMost, 300);
      kestrove::bench::report_target("app_scale_bench", at_size + device + "extension resident MB", resident[d][1],
                                     kestrove::bench::Aim::AtMost, 150);
      kestrove::bench::report_target("app_scale_bench", at_size + device + "extension peak resident MB", peak[d],
                                     kestrove::bench::Aim::AtMost, 150);
      kestrove::bench::report_target("app_scale_bench", at_size + device + "app CPU ms per round after one change",
                                     per_round[d], kestrove::bench::Aim::AtMost, 50);
    }
    if (seen) {
      kestrove::bench::report_target("app_scale_bench", at_size + "one change device to device, s", took,
                                     kestrove::bench::Aim::AtMost, 0.5);
    }
  }
  two.stop();
  one.stop();
  return seen && all ? 0 : 1;
}
