// What a program saw closed in the synced folder survives a SIGKILL of the app, of its extension process, or of
// both, right after the close: device A runs the real app (which starts its extension process, detached), device
// B an extension process of its own, both signed in to one account on the loopback server of this process. Each
// round copies a few small files into A's folder (`cp -r`), kills at once, brings A's programs back (the app
// again; a killed extension is started again by the app), and every file of every round reaches B as it was
// written. Where FUSE does not mount, the test says so and skips.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mount/process_devices.h"
#include "program_child.h"
#include "test_daemons.h"

namespace kestrove::app {
namespace {

namespace fs = std::filesystem;
namespace fpt = fileprovider::testing;
namespace fuse = platform::fuse::testing;
namespace provider = platform::provider;
using namespace std::chrono_literals;

// Device A's app, started by the test; the extension process it starts answers on the control socket.
class AppOnDevice {
 public:
  AppOnDevice(const provider::testing::TestDevice& device, std::string server)
      : device_(device), server_(std::move(server)) {}
  ~AppOnDevice() {
    stop();
    if (::testing::Test::HasFailure()) {
      std::printf("-- the end of A's programs' log:\n");
      std::fflush(stdout);
      (void)fuse::sh("tail -n 60 " + fuse::quoted(log()));
    }
    (void)fuse::eventually([&] { return !mounted(); }, 5s);
    fileprovider::control::release_mount_point(folder());
  }
  AppOnDevice(const AppOnDevice&) = delete;
  AppOnDevice& operator=(const AppOnDevice&) = delete;

  fs::path folder() const { return device_.home() / "Kestrove"; }
  fs::path socket() const { return device_.runtime_dir() / "kestrove" / provider::kControlSocket; }
  fs::path log() const { return device_.container().parent_path() / "programs.log"; }
  bool mounted() const { return fuse::sh("mountpoint -q " + fuse::quoted(folder())) == 0; }
  std::optional<pid_t> extension() const { return testing::pid_behind(socket()); }

  // Starts the app and waits until an extension answers and the folder is mounted.
  bool start() {
    if (!provider::save_registry(device_.container(), {{"kestrove", "Kestrove", true}})) return false;
    auto env = device_.environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["KESTROVE_SERVER"] = server_;
    app_ = test::spawn_with({"sh", "-c", "exec \"$0\" 2>>\"$1\"", KESTROVE_APP_PROGRAM, log().string()}, env,
                            std::nullopt);
    return app_ && serving();
  }
  bool serving() const {
    return fuse::eventually([&] { return extension().has_value(); }, 60s) &&
           fuse::eventually([&] { return mounted(); }, 30s);
  }
  void kill_app() {
    if (!app_) return;
    ::kill(*app_, SIGKILL);
    ::waitpid(*app_, nullptr, 0);
    app_.reset();
  }
  // SIGKILL of the extension process (not a child of the test: it is gone once its socket no longer answers).
  bool kill_extension() {
    const auto pid = extension();
    if (!pid || *pid == ::getpid()) return false;
    ::kill(*pid, SIGKILL);
    if (!fuse::eventually([&] { return ::kill(*pid, 0) != 0 || extension() != pid; }, 10s)) return false;
    // Its watchdog takes the mount away; a mount seen after that is the new process's.
    (void)fuse::eventually([&] { return !mounted(); }, 5s);
    return true;
  }
  void stop() {
    if (app_) {
      ::kill(*app_, SIGTERM);
      if (!testing::wait_exit(*app_, 20s)) kill_app();
      app_.reset();
    }
    testing::stop_extension(socket(), folder());
  }

 private:
  const provider::testing::TestDevice& device_;
  std::string server_;
  std::optional<pid_t> app_;
};

TEST(ClosedFilesKillTest, FilesClosedRightBeforeAKillOfTheAppTheExtensionOrBothArrive) {
  if (auto why = fpt::why_no_processes()) GTEST_SKIP() << *why;
  provider::testing::TwoDevices devices;
  if (!devices.ready()) GTEST_SKIP() << devices.why();
  fpt::SignedInAccount account;
  ASSERT_TRUE(account.ready());
  ASSERT_TRUE(account.sign_in(devices.first, "Laptop"));
  ASSERT_TRUE(account.sign_in(devices.second, "Desktop"));
  AppOnDevice a(devices.first, kestrove_test_account_server(account.fixture()));
  fpt::ExtensionProcess b(devices.second);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  fuse::MountedFolder on_a(a.folder());
  fuse::MountedFolder on_b(b.folder());

  enum class Kill { App, Extension, Both };
  const struct {
    const char* name;
    Kill kill;
  } rounds[] = {{"app", Kill::App}, {"extensie", Kill::Extension}, {"beide", Kill::Both}};
  test::TempDir source("gesloten-kill");
  std::map<std::string, std::string> written;  // path in the folder → bytes
  unsigned seed = 7;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    const std::string folder = std::string("Na-") + round.name;
    fs::create_directories(source / folder);
    for (int i = 0; i < 12; ++i) {
      const auto name = "f" + std::to_string(i) + ".bin";
      const auto bytes = fpt::random_bytes(4096 + static_cast<std::size_t>(i), ++seed);
      std::ofstream(source / folder / name, std::ios::binary) << bytes;
      written[folder + "/" + name] = bytes;
    }
    ASSERT_TRUE(on_a.copy_in(source / folder, ""));
    switch (round.kill) {
      case Kill::App:
        a.kill_app();
        ASSERT_TRUE(a.start());
        break;
      case Kill::Extension:
        // The app sees its extension stop and starts it again.
        ASSERT_TRUE(a.kill_extension());
        ASSERT_TRUE(a.serving());
        break;
      case Kill::Both:
        a.kill_app();
        ASSERT_TRUE(a.kill_extension());
        ASSERT_TRUE(a.start());
        break;
    }
  }
  auto arrived = [&](const std::string& path, const std::string& bytes) {
    return fpt::sees(on_b, path) && on_b.read(path) == bytes;
  };
  (void)fuse::eventually(
      [&] {
        return std::all_of(written.begin(), written.end(), [&](const auto& w) { return arrived(w.first, w.second); });
      },
      90s);
  for (const auto& [path, bytes] : written)
    EXPECT_TRUE(arrived(path, bytes)) << path << " did not reach B as it was written";
}

}  // namespace
}  // namespace kestrove::app
