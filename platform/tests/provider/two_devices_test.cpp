#include "provider/two_devices.h"

#include <gtest/gtest.h>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::platform::provider::testing {
namespace {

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
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(files::exists(devices.second.runtime_dir() / "hier"));
  EXPECT_FALSE(files::exists(devices.first.runtime_dir() / "hier"));
}

}  // namespace
}  // namespace kestrove::platform::provider::testing
