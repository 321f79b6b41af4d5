/*
 * Holds two TestDevice fixtures against each other, then one against a dead mount. The first test
 * steps into the devices one at a time, saves a different key under the same item on each, and
 * reads them back only after both saves. The second mounts FUSE itself, closes the serving end and
 * leaves the rest to the device's destructor. A test skips when the daemons or the mount cannot be
 * had.
 */
#include "provider/two_devices.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::platform::provider::testing {
namespace {

// A failed load and an item that is not there both give nullopt, so comparing with the expected
// key fails instead of reading an empty value.
std::optional<std::string> text_of(const keychain::KeychainResult<std::optional<core::SecretBuffer>>& loaded) {
  if (!loaded || !*loaded) return std::nullopt;
  return std::string((*loaded)->text());
}

TEST(TwoDevicesTest, EachDeviceHasItsOwnContainerAndKeyringUnderTheSameItem) {
  TwoDevices devices;
  if (!devices.ready()) GTEST_SKIP() << devices.why();
  EXPECT_NE(devices.first.container(), devices.second.container());
  EXPECT_NE(devices.first.environment().at("DBUS_SESSION_BUS_ADDRESS"),
            devices.second.environment().at("DBUS_SESSION_BUS_ADDRESS"));
  const std::string_view keys[] = {"sleutel van een", "sleutel van twee"};
  const TestDevice* both[] = {&devices.first, &devices.second};
  // Both saves come before the first load: in a shared keyring the second would replace the first,
  // and device 0 would then read "sleutel van twee".
  for (int i = 0; i < 2; ++i) {
    TestDevice::Inside inside(*both[i]);
    EXPECT_EQ(files::container_root().value(), both[i]->container());
    auto store = keychain::make_secret_service_store("nl.kestrove");
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size());
    ASSERT_TRUE(store->save("kek", bytes));
  }
  for (int i = 0; i < 2; ++i) {
    TestDevice::Inside inside(*both[i]);
    auto store = keychain::make_secret_service_store("nl.kestrove");
    EXPECT_EQ(text_of(store->load("kek")), std::string(keys[i]));
  }
  // A program started on a device sees that device's places.
  auto pid = devices.second.spawn({"sh", "-c", "test \"$KESTROVE_ROOT\" = \"" + devices.second.container().string() +
                                                   "\" && touch \"$XDG_RUNTIME_DIR/hier\""});
  ASSERT_TRUE(pid);
  int status = 0;
  // The file can be looked for only once the shell has ended; exit status 0 means the comparison
  // held and touch succeeded.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(files::exists(devices.second.runtime_dir() / "hier"));
  EXPECT_FALSE(files::exists(devices.first.runtime_dir() / "hier"));
}

}  // namespace
}  // namespace kestrove::platform::provider::testing

namespace kestrove::platform::provider::testing {
namespace {

// A FUSE mount on a device's synced folder whose process is gone (what a killed extension whose watchdog did not
// get to it leaves): the device takes it away as it goes, and its folders with it.
TEST(TwoDevicesTest, AMountLeftOnTheSyncedFolderGoesWithTheDevice) {
  std::filesystem::path root;
  std::filesystem::path folder;
  {
    TestDevice device("proef");
    if (!device.ready()) GTEST_SKIP() << device.why();
    // The parent of home is the device's whole temporary directory, kept outside the block because
    // it is checked after the device is gone.
    root = device.home().parent_path();
    folder = device.home() / "Kestrove";
    std::filesystem::create_directories(folder);
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no /dev/fuse here";
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    // Mounting directly needs privileges, so a refusal skips the test.
    const int mounted = ::mount("kestrove", folder.c_str(), "fuse.kestrove", MS_NOSUID | MS_NODEV, options.c_str());
    ::close(fuse);  // nobody serves it from here on
    if (mounted != 0) GTEST_SKIP() << "this process may not mount a file system";
    ASSERT_TRUE(TestDevice::mounted_at(folder));
  }
  EXPECT_FALSE(TestDevice::mounted_at(folder));
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kestrove::platform::provider::testing
