// The account flows over the production backend, the real core and the loopback server (ffi's account
// fixture): a login with a one-time code computed from the server's secret, a sign-up by invitation that a
// second device then logs in to, a password change whose new key reopens the real core, and a recovery with
// the recovery code and the mailed code that ends in a new recovery code. Each device is a container of its
// own (its profile home, its keychain in memory); the flows run on a fake main loop with one real worker.
#include <chrono>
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

bool same_bytes(const core::SecretBuffer& a, const core::SecretBuffer& b) { return a.text() == b.text(); }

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
  // A code reset works on the profile alone: a backend without a server address starts one.
  const auto reset = KernBackend("").begin_recovery_code_reset(device.home_text(), kek->view());
  ASSERT_TRUE(reset.has_value()) << reset.error().describe();
  EXPECT_EQ((*reset)->factors(), std::vector<Factor>{Factor::Totp});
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

TEST_F(AccountFlowsOnTheRealCore, ASignUpASecondDeviceAndAPasswordChangeThatTheOtherDeviceLearnsOnce) {
  const std::string email = "nieuw@voorbeeld.nl";
  const std::string password = "eerste-wachtwoord-7";
  const std::string token = kestrove_test_account_invite(fixture_, email.c_str());
  Device first(dir_ / "apparaat-1");
  Device second(dir_ / "apparaat-2");

  // Sign-up by invitation with a one-time-code app.
  std::string uri;
  {
    SignUpFlow flow(threads(), backend_, first.layout.home(), first.store, "Laptop", clock_);
    const auto invitation = run(loop_, flow.begin_sign_up("https://kestrove.nl/uitnodiging#" + token));
    ASSERT_TRUE(invitation.has_value()) << invitation.error().describe();
    EXPECT_EQ(invitation->email, email);
    const auto accepted = run(loop_, flow.password(secret(password)));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().describe();
    const auto link = run(loop_, flow.start_totp());
    ASSERT_TRUE(link.has_value()) << link.error().describe();
    uri = *link;
    ASSERT_FALSE(code_for(uri).empty()) << "the set-up link holds the factor's secret";
    int sessions = 0;
    flow.set_on_session([&](const Session& session) {
      ++sessions;
      EXPECT_EQ(session.email, email);
    });
    const auto signed_in = run(loop_, flow.finish_totp(secret(code_for(uri))));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().describe();
    EXPECT_EQ(signed_in->kind, SignUpFlow::Outcome::Kind::SignedIn);
    EXPECT_EQ(flow.stage(), SignUpFlow::Stage::Recovery);
    EXPECT_EQ(sessions, 1);
    ASSERT_TRUE(flow.recovery_code().has_value());
    const auto check = first.stored(account::kRecoveryCheckAccount);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->size(), 32u);
    // The check stored is the check of the code shown.
    auto kek = first.stored_kek();
    ASSERT_TRUE(kek.has_value());
    const auto verified = kern::functions::verify_recovery_code(
        first.home_text(), Secret(std::move(*kek)), kern::records::Bytes(check->begin(), check->end()),
        SecretText::from_text(flow.recovery_code()->text()));
    ASSERT_TRUE(verified.has_value()) << verified.error().describe();
    EXPECT_TRUE(*verified);
    flow.recovery_confirmed();
    EXPECT_EQ(flow.stage(), SignUpFlow::Stage::Done);
  }
  EXPECT_TRUE(account::device_mark::profile_is_this_device(first.layout.home(), *first.store));

  // The same account on a second computer.
  log_in(second, email, password, uri, std::nullopt, LoginFlow::Outcome::SecondFactor);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(second.stored_kek().has_value());

  // A password change on the first computer, with the engine object open; the backend needs no server for it.
  auto opened = ReopeningEnvironment::open(first);
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  auto old_kek = first.stored_kek();
  ASSERT_TRUE(old_kek.has_value());
  auto environment = std::make_shared<ReopeningEnvironment>(first, std::move(*opened));
  const std::string changed_password = "tweede-wachtwoord-8";
  {
    PasswordChangeFlow flow(threads(), std::make_shared<KernBackend>(""), first.layout.home(), first.store,
                            environment, clock_, PasswordChangeFlow::Options{3, std::chrono::milliseconds(1)});
    const auto begun =
        run(loop_, flow.begin(secret(password), secret(changed_password), secret(changed_password)));
    ASSERT_TRUE(begun.has_value()) << begun.error().describe();
    EXPECT_EQ(begun->kind, PasswordChangeFlow::Outcome::Kind::SecondFactor);
    EXPECT_EQ(flow.factors(), std::vector<Factor>{Factor::Totp});
    const auto changed = run(loop_, flow.finish_code(secret(code_for(uri))));
    ASSERT_TRUE(changed.has_value()) << changed.error().describe();
    EXPECT_EQ(changed->kind, PasswordChangeFlow::Outcome::Kind::Changed);
    EXPECT_EQ(flow.stage(), PasswordChangeFlow::Stage::Done);
    auto stored = first.stored_kek();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(same_bytes(*stored, changed->kek)) << "the new key is in the keychain";
    EXPECT_FALSE(same_bytes(*stored, *old_kek));
  }
  EXPECT_EQ(environment->suspends, 1);
  EXPECT_EQ(environment->resumes, 1);
  ASSERT_TRUE(environment->reopened.has_value());
  EXPECT_TRUE(environment->reopened->has_value()) << "the real core reopens with the new key: "
                                                  << environment->reopened->error().describe();
  environment->reopened.reset();
  // The old key no longer opens the profile.
  const auto with_old = kern::synccore::SyncCore::open(kern::records::CoreConfig{
      first.home_text(), first.layout.db().string(), first.layout.app_temp().string(), Secret(std::move(*old_kek)),
      "app", false, ""});
  ASSERT_FALSE(with_old.has_value());
  EXPECT_EQ(with_old.error(), kern::error::Error(CoreError::of(CoreError::Kind::WrongKek)));

  // The second computer logs in anew with the new password and is asked once for the old one.
  log_in(second, email, changed_password, uri, password, LoginFlow::Outcome::OldPasswordNeeded);
}

TEST_F(AccountFlowsOnTheRealCore, ARecoveryWithTheMailedCodeEndsInANewRecoveryCodeAndTheOldOneIsRefused) {
  const std::string email = kestrove_test_account_email(fixture_);
  const std::string old_code = kestrove_test_account_recovery_code(fixture_);
  const std::string new_password = "hersteld-wachtwoord-9";
  Device device(dir_ / "apparaat");
  RecoveryFlow flow(threads(), backend_, device.layout.home(), device.store, "Laptop", clock_);

  const auto begun = run(loop_, flow.begin(email, secret(old_code)));
  ASSERT_TRUE(begun.has_value()) << begun.error().describe();
  EXPECT_EQ(flow.stage(), RecoveryFlow::Stage::SecondFactor);
  const std::string mailed = kestrove_test_account_email_code(fixture_);
  ASSERT_EQ(mailed.size(), 8u) << "the mailed code: " << mailed;
  // Typed with a hyphen, as the page allows.
  const auto confirmed = run(loop_, flow.confirm_code(secret(mailed.substr(0, 4) + "-" + mailed.substr(4))));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().describe();
  EXPECT_EQ(flow.stage(), RecoveryFlow::Stage::NewPassword);
  const auto set = run(loop_, flow.set_password(secret(new_password), secret(new_password)));
  ASSERT_TRUE(set.has_value()) << set.error().describe();
  EXPECT_EQ(flow.stage(), RecoveryFlow::Stage::Enroll);

  // The enrolment registers a new one-time-code factor.
  ASSERT_TRUE(flow.sign_up());
  const auto link = run(loop_, flow.sign_up()->start_totp());
  ASSERT_TRUE(link.has_value()) << link.error().describe();
  const std::string uri = *link;
  const auto enrolled = run(loop_, flow.enroll([this, uri](SignUpFlow& sign_up) {
    return sign_up.finish_totp(secret(code_for(uri)));
  }));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().describe();
  EXPECT_EQ(enrolled->kind, SignUpFlow::Outcome::Kind::SignedIn);
  EXPECT_EQ(flow.stage(), RecoveryFlow::Stage::NewRecoveryCode);
  ASSERT_FALSE(flow.new_code_error().has_value()) << flow.new_code_error()->describe();
  ASSERT_TRUE(flow.code_flow());

  // The new recovery code, behind a step-up with the new factor.
  const auto shown = run(loop_, flow.finish_new_recovery_code(secret(code_for(uri))));
  ASSERT_TRUE(shown.has_value()) << shown.error().describe();
  EXPECT_EQ(*shown, RecoveryCodeFlow::Outcome::Shown);
  EXPECT_EQ(flow.stage(), RecoveryFlow::Stage::Done);
  EXPECT_TRUE(flow.code_flow()->check_saved());
  const auto new_code = flow.code_flow()->code();
  ASSERT_TRUE(new_code.has_value());
  const std::string new_code_text(*new_code);
  EXPECT_FALSE(flow.recovery_groups().empty());
  EXPECT_NE(new_code_text, old_code);

  // The keychain holds the new key and the check of the new code; the old code no longer passes.
  const auto check = device.stored(account::kRecoveryCheckAccount);
  ASSERT_TRUE(check.has_value());
  auto kek = device.stored_kek();
  ASSERT_TRUE(kek.has_value());
  const kern::records::Bytes check_bytes(check->begin(), check->end());
  const Secret key(std::move(*kek));
  EXPECT_EQ(kern::functions::verify_recovery_code(device.home_text(), key, check_bytes,
                                                  SecretText::from_text(new_code_text)),
            kern::Result<bool>(true));
  EXPECT_EQ(kern::functions::verify_recovery_code(device.home_text(), key, check_bytes,
                                                  SecretText::from_text(old_code)),
            kern::Result<bool>(false));
  // And the server refuses a recovery with the old code.
  const auto again = backend_->begin_recovery(email, old_code);
  ASSERT_FALSE(again.has_value()) << "the old recovery code still works";
  EXPECT_TRUE(again.error().is(CoreError::Kind::RecoveryRefused)) << again.error().describe();
  // The new code begins one.
  const auto with_new = backend_->begin_recovery(email, new_code_text);
  EXPECT_TRUE(with_new.has_value()) << with_new.error().describe();
}

}  // namespace
}  // namespace kestrove::appshared::flows
