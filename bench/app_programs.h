// One device's two real programs for the benchmarks that run them: the app (on Qt's offscreen platform), started
// here, and the extension process it starts, both signed in through the extension processes' test fixtures.
// What a benchmark reads of them: their process ids, resident memory and CPU time, and the app's log lines.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "mount/process_devices.h"
#include "program_child.h"
#include "test_daemons.h"

namespace kestrove::bench {

// Resident memory of `pid` in MiB (VmRSS; with `peak`, the most it has been resident since it started,
// VmHWM), or nothing when it cannot be read.
inline std::optional<double> resident_mib(pid_t pid, bool peak = false) {
  const std::string_view key = peak ? "VmHWM:" : "VmRSS:";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return std::nullopt;
}

// CPU time (user and system) `pid` used so far, in ms, or nothing.
inline std::optional<double> cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state (3), ..., utime (14), stime (15).
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Signs the account in on both devices ("Laptop" and "Desktop"), as the app leaves a device signed in: the first
// device's key-encryption key, or nothing (what failed printed, `bench` naming the benchmark).
inline std::shared_ptr<kern::records::Secret> sign_in_both(const char* bench,
                                                           platform::provider::testing::TwoDevices& devices,
                                                           fileprovider::testing::SignedInAccount& account) {
  if (!account.ready()) {
    std::fprintf(stderr, "%s: the account could not be made\n", bench);
    return nullptr;
  }
  std::shared_ptr<kern::records::Secret> first;
  for (auto* device : {&devices.first, &devices.second}) {
    auto signed_in = account.sign_in(*device, device == &devices.first ? "Laptop" : "Desktop");
    if (!signed_in) {
      std::fprintf(stderr, "%s: sign-in: %s\n", bench, signed_in.error().c_str());
      return nullptr;
    }
    if (device == &devices.first) first = *signed_in;
  }
  return first;
}

class DevicePrograms {
 public:
  DevicePrograms(const platform::provider::testing::TestDevice& device, std::string server)
      : device_(device), server_(std::move(server)) {}
  ~DevicePrograms() { stop(); }
  DevicePrograms(const DevicePrograms&) = delete;
  DevicePrograms& operator=(const DevicePrograms&) = delete;

  std::filesystem::path folder() const { return device_.home() / "Kestrove"; }
  std::filesystem::path socket() const {
    return device_.runtime_dir() / "kestrove" / platform::provider::kControlSocket;
  }
  std::filesystem::path log() const { return device_.container().parent_path() / "programs.log"; }
  std::optional<pid_t> app() const { return app_; }
  std::optional<pid_t> extension() const { return app::testing::pid_behind(socket()); }

  // How often the app's log says a round ended ("ronde klaar").
  std::size_t rounds_ended() const {
    std::ifstream in(log());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("kestrove[app] ronde klaar")) ++count;
    }
    return count;
  }

  // Starts the app and waits until its extension answers and the folder is mounted.
  bool start() {
    namespace fuset = platform::fuse::testing;
    using namespace std::chrono_literals;
    if (!platform::provider::save_registry(device_.container(), {{"kestrove", "Kestrove", true}})) return false;
    auto env = device_.environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["KESTROVE_SERVER"] = server_;
    // KESTROVE_BENCH_APP: another build's app (its extension beside it), to measure two builds with one driver.
    const char* other = std::getenv("KESTROVE_BENCH_APP");
    const std::string program = other != nullptr && *other != '\0' ? other : KESTROVE_APP_PROGRAM;
    app_ = test::spawn_with({"sh", "-c", "exec \"$0\" 2>>\"$1\"", program, log().string()}, env,
                            std::nullopt);
    if (!app_) return false;
    const bool up = fuset::eventually([&] { return extension().has_value(); }, 60s) &&
                    fuset::eventually([&] { return fuset::sh("mountpoint -q " + fuset::quoted(folder())) == 0; }, 30s);
    if (!up) {
      std::fprintf(stderr, "%s's programs did not come up; the end of their log:\n", device_.name().c_str());
      (void)fuset::sh("tail -n 30 " + fuset::quoted(log()) + " >&2");
    }
    return up;
  }
  void stop() {
    using namespace std::chrono_literals;
    if (app_) {
      ::kill(*app_, SIGTERM);
      if (!app::testing::wait_exit(*app_, 20s)) {
        ::kill(*app_, SIGKILL);
        ::waitpid(*app_, nullptr, 0);
      }
      app_.reset();
    }
    app::testing::stop_extension(socket(), folder());
  }

 private:
  const platform::provider::testing::TestDevice& device_;
  std::string server_;
  std::optional<pid_t> app_;
};

}  // namespace kestrove::bench
