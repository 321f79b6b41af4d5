// Two devices on one machine, for tests that need both ends of a sync: each TestDevice has its own container
// (KESTROVE_ROOT), runtime directory (0700), home, its own private session bus (dbus-daemon) and its own
// throwaway keyring (gnome-keyring-daemon, unlocked with a fixed password), so both keep their key under the
// same keychain item without meeting. Nothing of the test process's environment changes while the devices
// live; `spawn` starts a program with a device's environment, and `Inside` puts this process into a device
// for a while (one device at a time) and back.
//
// The daemons are children of the test, stopped by their process ids at the end; a mount left on the device's
// synced folder is taken away then too. When a daemon cannot be
// started, ready() is false and why() says what failed, so the test can skip with that message.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_daemons.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/keychain/test_access.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::provider::testing {

class TestDevice {
 public:
  explicit TestDevice(std::string name) : name_(std::move(name)), dir_("device-" + name_) { start(); }
  ~TestDevice() {
    release_folder();
    stop(keyring_);
    stop(bus_);
  }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  std::filesystem::path container() const { return dir_.path() / "container"; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // The variables a program of this device sees.
  std::map<std::string, std::string> environment() const {
    return {{"KESTROVE_ROOT", container().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"HOME", home().string()},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
  }

  // Starts `argv` (searched on PATH) with the device's environment, its output on /dev/null; `input` goes to
  // its standard input, then end of file.
  std::optional<pid_t> spawn(const std::vector<std::string>& argv, std::optional<std::string> input = {}) const {
    return test::spawn_with(argv, environment(), input);
  }

  // While it lives, this process is on the device: its environment, and the keychain connection made anew.
  class Inside {
   public:
    explicit Inside(const TestDevice& device) {
      for (const auto& [k, v] : device.environment()) {
        const char* old = std::getenv(k.c_str());
        saved_[k] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(k.c_str(), v.c_str(), 1);
      }
      keychain::disconnect_secret_service();
    }
    ~Inside() {
      for (const auto& [k, v] : saved_) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      keychain::disconnect_secret_service();
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    std::map<std::string, std::optional<std::string>> saved_;
  };

  // Whether a mount is at `path` (the mount table, not the folder: a folder whose process is gone hangs).
  static bool mounted_at(const std::filesystem::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string wanted = path.lexically_normal().string();
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, at;
      if (fields >> id >> parent >> device >> root >> at && at == wanted) return true;
    }
    return false;
  }

  template <class Check>
  static bool wait_for(Check check, std::chrono::milliseconds limit) {
    return test::wait_for(std::move(check), limit);
  }

 private:
  void start() {
    using namespace std::chrono_literals;
    for (const char* sub : {"home", "data", "config", "run", "container"}) {
      std::filesystem::create_directories(dir_.path() / sub);
    }
    ::chmod(runtime_dir().c_str(), 0700);
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    address_ = test::write_bus_config(config, socket);
    bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
    if (!bus_ || !wait_for([&] { return ::access(socket.c_str(), F_OK) == 0; }, 5s)) {
      why_ = "dbus-daemon did not start (is the dbus package installed?)";
      return;
    }
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     std::string("kestrove-test-keyring"));
    if (!keyring_) {
      why_ = "gnome-keyring-daemon could not be started (is the gnome-keyring package installed?)";
      return;
    }
    Inside inside(*this);
    auto store = keychain::make_secret_service_store("nl.kestrove.fixture");
    if (!wait_for([&] { return store->load("probe").has_value(); }, 10s)) {
      why_ = "gnome-keyring-daemon did not answer on the device's session bus";
    }
  }

  static void stop(std::optional<pid_t>& pid) { test::stop_child(pid); }

  // The synced folder's place in this device's home: whatever a test started on the device (an extension, an app
  // that started one), and however it ended (a failed or timed-out start, a kill whose watchdog was slow, an early
  // return), no mount stays behind once the device goes. Lazy, so a process still serving it cannot block it.
  void release_folder() const {
    const auto folder = home() / "Kestrove";
    for (int attempt = 0; attempt < 3 && mounted_at(folder); ++attempt) {
      if (!unmount_lazily(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // fusermount3 -u -z with the path as its own argument (no shell reads it), as the front clears a dead mount.
  static bool unmount_lazily(const std::filesystem::path& at) {
    const auto pid = test::spawn_with({"fusermount3", "-u", "-z", at.string()}, {}, std::nullopt);
    int status = 0;
    return pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string name_;
  test::TempDir dir_;
  std::string address_;
  std::optional<pid_t> bus_;
  std::optional<pid_t> keyring_;
  std::string why_;
};

// The two devices of a test.
struct TwoDevices {
  TestDevice first{"een"};
  TestDevice second{"twee"};
  bool ready() const { return first.ready() && second.ready(); }
  std::string why() const { return first.why().empty() ? second.why() : first.why(); }
};

}  // namespace kestrove::platform::provider::testing
