// The devices pane end to end: two computers log in to one account (password and a one-time code) through the
// account controller over the real core and the loopback server, each opens its core, and the first signs the
// second off through the devices pane. The server wants a fresh second factor before it signs a device off, so
// the pane asks for a code first; after it, the revoke goes through, and the signed-off computer's next round
// ends with DeviceRevoked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computer.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"
#include "settings/devices_model.h"
#include "settings/kern_devices_core.h"

namespace kestrove::app::settings {
namespace {

using account::e2e::Computer;
using kern::error::CoreError;
using platform::loop::Task;

core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

// The account has no passkey: the pane never asks for one.
class NoPasskey final : public PasskeyPrompt {
 public:
  Task<appshared::flows::FlowResult<std::string>> assertion(std::string) override {
    ADD_FAILURE() << "a passkey was asked for";
    co_return std::unexpected(appshared::flows::FlowError::core(CoreError::Kind::Cancelled));
  }
};

class DevicesOnTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    server_ = kestrove_test_account_server(fixture_);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  void run(Task<void> task) {
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }, std::chrono::seconds(60)));
    loop_.run_ready();
  }
  bool settle(const DevicesModel& model) {
    return loop_.run_until([&] { return !model.busy() && !model.loading(); }, std::chrono::seconds(60));
  }
  // A computer logged in with the account's password and its next one-time code.
  std::unique_ptr<Computer> logged_in(const char* name) {
    auto computer = std::make_unique<Computer>(dir_.path() / name, server_, loop_, workers_, clock_,
                                               std::make_shared<platform::fido::FakeAuthenticator>(), name);
    auto& controller = *computer->controller;
    controller.show_login(std::nullopt);
    run(controller.login().login(kestrove_test_account_email(fixture_),
                                 secret(kestrove_test_account_password(fixture_))));
    EXPECT_EQ(controller.state().login_step, account::LoginStep::SecondFactor);
    run(controller.login().finish_login(secret(kestrove_test_account_code(fixture_))));
    EXPECT_EQ(controller.state().message, std::nullopt);
    EXPECT_EQ(controller.state().login_step, account::LoginStep::Done);
    return computer;
  }
  // The computer's core, opened from its container with the key its login stored.
  static std::shared_ptr<kern::synccore::SyncCore> core_of(Computer& computer) {
    auto opened = appshared::container::open_sync_core_now(
        computer.layout, appshared::container::kAppLabel, computer.layout.app_temp(), "",
        [&computer] { return computer.secrets.load(appshared::account::kKekAccount); });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().describe());
    return opened ? *opened : nullptr;
  }

  KestroveTestAccount* fixture_ = nullptr;
  std::string server_;
  kestrove::test::TempDir dir_{"devices-revoke-core"};
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool workers_{2};
};

TEST_F(DevicesOnTheRealCore, SigningOffAnotherDeviceAsksForACodeAndEndsThatDevicesRounds) {
  kestrove_test_account_require_step_up_to_revoke(fixture_);
  auto desk = logged_in("Bureau");
  auto laptop = logged_in("Laptop");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto desk_core = core_of(*desk);
  const auto laptop_core = core_of(*laptop);
  ASSERT_TRUE(desk_core && laptop_core);
  ASSERT_TRUE(laptop_core->sync_all().has_value()) << "the laptop's rounds run before it is signed off";

  NoPasskey passkeys;
  DevicesModel pane(loop_, workers_, passkeys);
  const auto devices = std::make_shared<KernDevicesCore>(desk_core);
  pane.set_core([devices] { return devices; });
  pane.refresh();
  ASSERT_TRUE(settle(pane));
  // The device that enrolled the account, and the two computers.
  ASSERT_EQ(pane.devices().size(), 3u) << pane.message().value_or("");
  EXPECT_TRUE(pane.devices().front().this_device) << "this device first";
  EXPECT_EQ(pane.devices().front().name, "Bureau");
  const auto other = std::ranges::find_if(pane.devices(), [](const Device& d) { return d.name == "Laptop"; });
  ASSERT_NE(other, pane.devices().end());
  const Device laptop_device = *other;
  EXPECT_FALSE(laptop_device.this_device);

  pane.ask_revoke(laptop_device);
  ASSERT_TRUE(std::holds_alternative<DevicesModel::Confirm>(pane.step()));
  pane.revoke(laptop_device);
  ASSERT_TRUE(settle(pane));
  const auto* asked = std::get_if<DevicesModel::SecondFactor>(&pane.step());
  ASSERT_NE(asked, nullptr) << "the server wants a fresh second factor: " << pane.message().value_or("");
  EXPECT_TRUE(asked->has_totp);
  EXPECT_FALSE(asked->has_passkey);

  pane.set_code(kestrove_test_account_code(fixture_));
  pane.finish_code();
  ASSERT_TRUE(settle(pane));
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(pane.step())) << pane.message().value_or("");
  EXPECT_EQ(pane.message(), std::nullopt);
  EXPECT_TRUE(pane.code().empty()) << "the typed code is not kept";

  const auto next = laptop_core->sync_all();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), kern::Error(CoreError::of(CoreError::Kind::DeviceRevoked)));
  EXPECT_TRUE(desk_core->sync_all().has_value()) << "the device that signed the other off syncs on";
}

}  // namespace
}  // namespace kestrove::app::settings
