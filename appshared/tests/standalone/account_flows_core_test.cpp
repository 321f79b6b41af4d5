// The account flows over the production backend, the real core and the loopback server (ffi's account
// fixture): a login with a one-time code computed from the server's secret, a sign-up by invitation that a
// second device then logs in to, a password change whose new key reopens the real core, and a recovery with
// the recovery code and the mailed code that ends in a new recovery code. Each device is a container of its
// own (its profile home, its keychain in memory); the flows run on a fake main loop with one real worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/appshared/flows/login_flow.h"
#include "kestrove/appshared/flows/password_change_flow.h"
#include "kestrove/appshared/flows/recovery_flow.h"
#include "kestrove/appshared/flows/sign_up_flow.h"
#include "kestrove/kern/account/recovery.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::appshared::flows {
namespace {

namespace fs = std::filesystem;
using kern::records::Factor;
using kern::records::Secret;
using kern::records::SecretText;
using platform::keychain::MemorySecretStore;

core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

// Runs the loop until the task is done. The core's calls take real time (key derivation, the server).
template <class T>
T run(platform::loop::FakeLoop& loop, platform::loop::Task<T> task) {
  EXPECT_TRUE(loop.run_until([&] { return task.done(); }, std::chrono::seconds(60)));
  return std::move(task.result());
}

// One computer: its container (a profile home under the container's root) and its keychain.
struct Device {
  explicit Device(const fs::path& root) : layout(root) { EXPECT_TRUE(layout.ensure().has_value()); }

  std::optional<std::string> stored(std::string_view account) {
    auto loaded = secrets.load(account);
    if (!loaded || !*loaded) return std::nullopt;
    return std::string((*loaded)->text());
  }
  std::optional<core::SecretBuffer> stored_kek() {
    auto loaded = secrets.load(account::kKekAccount);
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
  }
  // The writer id in the profile file of the home, as the core wrote it.
  std::string home_text() const { return layout.home().string(); }

  container::PathLayout layout;
  MemorySecretStore secrets;
  account::Keychain keychain{secrets};
  std::shared_ptr<account::SessionStore> store =
      std::make_shared<account::KeychainSessionStore>(keychain, std::nullopt);
};

// The application's part around a password change: the core is let go of before the change and reopened after
// it with the key the keychain then holds.
class ReopeningEnvironment : public PasswordChangeEnvironment {
 public:
  ReopeningEnvironment(Device& device, std::shared_ptr<kern::synccore::SyncCore> core)
      : device_(device), core_(std::move(core)) {}

  platform::loop::Task<FlowResult<void>> suspend() override {
    ++suspends;
    core_.reset();
    co_return FlowResult<void>{};
  }
  platform::loop::Task<void> resume() override {
    ++resumes;
    reopened = open(device_);
    co_return;
  }
  static kern::Result<std::shared_ptr<kern::synccore::SyncCore>> open(Device& device) {
    auto kek = device.stored_kek();
    if (!kek) return std::unexpected(kern::error::Error(kern::error::CoreError::of(kern::error::CoreError::Kind::NotLoggedIn)));
    return kern::synccore::SyncCore::open(kern::records::CoreConfig{
        device.home_text(), device.layout.db().string(), device.layout.app_temp().string(),
        Secret(std::move(*kek)), "app", false, ""});
  }

  int suspends = 0;
  int resumes = 0;
  std::optional<kern::Result<std::shared_ptr<kern::synccore::SyncCore>>> reopened;

 private:
  Device& device_;
  std::shared_ptr<kern::synccore::SyncCore> core_;
};

class AccountFlowsOnTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    backend_ = std::make_shared<KernBackend>(kestrove_test_account_server(fixture_));
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  FlowThreads threads() { return FlowThreads{workers_, loop_}; }
  std::string code() { return kestrove_test_account_code(fixture_); }
  std::string code_for(const std::string& uri) { return kestrove_test_account_code_for(fixture_, uri.c_str()); }

  // Logs `device` in with a one-time code (of the fixture's factor, or of the factor set up by `uri`).
  void log_in(Device& device, const std::string& email, const std::string& password,
              const std::optional<std::string>& uri, const std::optional<std::string>& old_password,
              LoginFlow::Outcome first) {
    LoginFlow flow(threads(), backend_, device.layout.home(), device.store, "Laptop", clock_);
    const auto begun = run(loop_, flow.login(email, secret(password)));
    ASSERT_TRUE(begun.has_value()) << begun.error().describe();
    ASSERT_EQ(*begun, first);
    if (first == LoginFlow::Outcome::OldPasswordNeeded) {
      ASSERT_TRUE(old_password.has_value());
      flow.old_password(secret(*old_password));
    }
    EXPECT_EQ(flow.stage(), LoginFlow::Stage::SecondFactor);
    const auto done = run(loop_, flow.finish_code(secret(uri ? code_for(*uri) : code())));
    ASSERT_TRUE(done.has_value()) << done.error().describe();
    EXPECT_EQ(*done, LoginFlow::Outcome::SignedIn);
    EXPECT_EQ(flow.stage(), LoginFlow::Stage::Done);
  }

  KestroveTestAccount* fixture_ = nullptr;
  test::TempDir dir_{"flows-core"};
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool workers_{1};
  std::shared_ptr<KernBackend> backend_;
};

TEST_F(AccountFlowsOnTheRealCore, ALoginWithAOneTimeCodeStoresTheKeyTheCheckAndTheDeviceMark) {
  Device device(dir_ / "apparaat");
  // A check kept from before (a login brings none: the core gives a check only with an enrolment) stays.
  const std::vector<std::uint8_t> earlier_check(32, 0x5a);
  ASSERT_TRUE(device.store->store_recovery_check(earlier_check).has_value());

  log_in(device, kestrove_test_account_email(fixture_), kestrove_test_account_password(fixture_), std::nullopt,
         std::nullopt, LoginFlow::Outcome::SecondFactor);
  if (HasFatalFailure()) return;

  // The core wrote this device's profile into the container's profile home.
  EXPECT_TRUE(fs::exists(device.layout.home() / "profiel.json"));
  auto kek = device.stored_kek();
  ASSERT_TRUE(kek.has_value());
  EXPECT_EQ(kek->size(), 32u);
  EXPECT_EQ(device.stored(account::kRecoveryCheckAccount),
            std::optional<std::string>(std::string(earlier_check.begin(), earlier_check.end())));
  const auto mark = device.store->device_mark();
  ASSERT_TRUE(mark.has_value() && mark->has_value());
  EXPECT_EQ(mark->value().size(), 36u) << "a writer id";
  EXPECT_TRUE(account::device_mark::profile_is_this_device(device.layout.home(), *device.store));
  // The stored key opens the profile the core wrote: the engine object opens on it.
  const auto opened = ReopeningEnvironment::open(device);
  EXPECT_TRUE(opened.has_value()) << opened.error().describe();
}

TEST_F(AccountFlowsOnTheRealCore, TheBackendPassesTheCoresRefusalOnUnchanged) {
  const auto looked_up = backend_->lookup_invitation("https://kestrove.nl/uitnodiging#geen-echte-uitnodiging");
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_TRUE(looked_up.error().is(CoreError::Kind::InvalidInvitation)) << looked_up.error().describe();
  const auto login = backend_->begin_login(Device(dir_ / "a").home_text(), kestrove_test_account_email(fixture_),
                                           "niet-het-wachtwoord", "Laptop");
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().is(CoreError::Kind::WrongPassword)) << login.error().describe();
}

}  // namespace
}  // namespace kestrove::appshared::flows
