// A Secret Service of the test's own: a private session bus (dbus-daemon) and a throwaway keyring daemon
// (gnome-keyring-daemon, its login keyring created and unlocked with a fixed password) in a temporary
// directory, with DBUS_SESSION_BUS_ADDRESS pointing at that bus while the fixture lives. Both daemons are
// children of the test, stopped by their process ids at the end. When either cannot be started, ready() is
// false and why() says what failed, so the test can skip with that message.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/keychain/test_access.h"
#include "kestrove/test/temp_dir.h"
#include "test_daemons.h"

namespace kestrove::test {

class PrivateSecretService {
 public:
  PrivateSecretService() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
    start();
  }
  ~PrivateSecretService() {
    platform::keychain::disconnect_secret_service();
    stop(keyring_);
    stop(bus_);
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  void start() {
    using namespace std::chrono_literals;
    const auto socket = dir_ / "bus";
    const auto config = dir_ / "bus.conf";
    const std::string address = write_bus_config(config, socket);
    bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, std::nullopt);
    if (!bus_ || !wait_for([&] { return ::access(socket.c_str(), F_OK) == 0; }, 5s)) {
      why_ = "dbus-daemon did not start (is the dbus package installed?)";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    platform::keychain::disconnect_secret_service();

    for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(dir_ / sub);
    ::chmod((dir_ / "run").c_str(), 0700);
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     std::string("kestrove-test-keyring"));
    if (!keyring_) {
      why_ = "gnome-keyring-daemon could not be started (is the gnome-keyring package installed?)";
      return;
    }
    // Ready once the daemon owns the Secret Service name and its login collection answers.
    auto store = platform::keychain::make_secret_service_store("nl.kestrove.fixture");
    if (!wait_for([&] { return store->load("probe").has_value(); }, 10s)) {
      why_ = "gnome-keyring-daemon did not answer on the private session bus";
    }
  }

  // Starts `argv` with the fixture's environment; `input` goes to its standard input, then end of file.
  std::optional<pid_t> spawn(const std::vector<std::string>& argv, std::optional<std::string> input) const {
    return spawn_with(argv,
                      {{"HOME", (dir_ / "home").string()},
                       {"XDG_DATA_HOME", (dir_ / "data").string()},
                       {"XDG_RUNTIME_DIR", (dir_ / "run").string()}},
                      input);
  }

  static void stop(std::optional<pid_t>& pid) { stop_child(pid); }

  TempDir dir_{"keyring"};
  std::optional<std::string> saved_address_;
  std::optional<pid_t> bus_;
  std::optional<pid_t> keyring_;
  std::string why_;
};

}  // namespace kestrove::test
