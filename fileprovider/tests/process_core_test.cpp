// The real program over a real core: a profile of the loopback server in the device's container, its key in
// the device's keyring. The extension opens the core on start; removing the domain closes the core's state
// database before the answer arrives.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/fileprovider/control/process.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove_ffi_core_fixture.h"
#include "provider/two_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using namespace std::chrono_literals;
namespace provider = platform::provider;

// The descriptors of `pid` whose target ends with `suffix`.
int open_files_ending(int pid, std::string_view suffix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(e.path(), read_ec).string();
    if (!read_ec && target.ends_with(suffix)) ++n;
  }
  return n;
}

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return false;
  return state != "Z" && state != "X";
}

struct Fixture {
  KestroveTestCore* core = kestrove_test_core_new();
  ~Fixture() { kestrove_test_core_free(core); }
};

TEST(ExtensionProcessCoreTest, RemovingTheDomainClosesTheCoresStateDatabaseBeforeItAnswers) {
  provider::testing::TestDevice device("extensie");
  if (!device.ready()) GTEST_SKIP() << device.why();
  Fixture fixture;
  ASSERT_NE(fixture.core, nullptr);

  // The device's container holds a copy of the profile (the database with its journal; the shared-memory
  // index is rebuilt by whoever opens it) and the key is in its keyring.
  appshared::container::PathLayout layout(device.container());
  std::filesystem::create_directories(layout.home());
  for (const auto& e : std::filesystem::recursive_directory_iterator(kestrove_test_core_home(fixture.core))) {
    const auto relative = std::filesystem::relative(e.path(), kestrove_test_core_home(fixture.core));
    if (e.is_directory()) {
      std::filesystem::create_directories(layout.home() / relative);
    } else if (!e.path().string().ends_with("-shm")) {
      std::filesystem::copy_file(e.path(), layout.home() / relative);
    }
  }
  ASSERT_EQ(std::filesystem::path(kestrove_test_core_db_path(fixture.core)).filename(), layout.db().filename());
  provider::testing::TestDevice::Inside inside(device);
  auto store = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
  const auto* kek = kestrove_test_core_kek(fixture.core);
  ASSERT_TRUE(store->save(appshared::account::kKekAccount, std::span<const std::uint8_t>(kek, 32)));
  ASSERT_TRUE(provider::save_registry(device.container(), {{"kestrove", "Kestrove", true}}));

  auto pid = provider::launch_detached(KESTROVE_FILEPROVIDER_PROGRAM, {"--versie", "3.0.0"});
  ASSERT_TRUE(pid) << pid.error().description;
  struct Killer {
    int pid;
    ~Killer() { if (alive(pid)) ::kill(pid, SIGKILL); }
  } killer{*pid};
  provider::DomainClient app(device.runtime_dir() / "kestrove" / provider::kControlSocket, "3.0.0");
  for (int i = 0; i < 200 && !app.running_version(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(app.running_version().value_or("?"), "3.0.0");
  // The extension opened the core at its start.
  for (int i = 0; i < 200 && open_files_ending(*pid, "toestand.sqlite") == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(open_files_ending(*pid, "toestand.sqlite"), 0);

  auto kept = app.remove(provider::RemoveMode::PreserveDirty);
  ASSERT_TRUE(kept) << kept.error().description;
  // The answer came after the core's database (and its journal) was closed.
  EXPECT_EQ(open_files_ending(*pid, "toestand.sqlite"), 0);
  EXPECT_EQ(open_files_ending(*pid, "toestand.sqlite-wal"), 0);
  for (int i = 0; i < 100 && alive(*pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(*pid));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
