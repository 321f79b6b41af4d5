// The account controller end to end: the shared flows over the real core (KernBackend), the ceremonies with the
// fake security key, the core's own builders of the answers, and the loopback server (ffi's account fixture). A
// new account signs up by invitation with a security key, checks its recovery code, and then logs in on a second
// computer with the same key; a key holding another credential gets no login. Each computer is a container of
// its own with its keychain in memory; everything runs on a fake main loop with real workers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computer.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::app::account {
namespace {

using e2e::Computer;
namespace fs = std::filesystem;
using platform::loop::Task;

core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

class AccountWindowOnTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    server_ = kestrove_test_account_server(fixture_);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  // Runs an operation of a controller to its end; the core's calls take real time.
  void run(Task<void> task) {
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }, std::chrono::seconds(60)));
    loop_.run_ready();
  }
  std::unique_ptr<Computer> computer(const char* name, std::shared_ptr<platform::fido::FakeAuthenticator> key) {
    return std::make_unique<Computer>(dir_.path() / name, server_, loop_, workers_, clock_, std::move(key));
  }

  KestroveTestAccount* fixture_ = nullptr;
  std::string server_;
  test::TempDir dir_{"account-window-core"};
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool workers_{2};
};

TEST_F(AccountWindowOnTheRealCore, ASignUpWithASecurityKeyThenALoginWithItOnASecondComputer) {
  const std::string email = "sleutel@voorbeeld.nl";
  const std::string password = "sleutel-wachtwoord-7";
  const std::string token = kestrove_test_account_invite(fixture_, email.c_str());
  auto key = std::make_shared<platform::fido::FakeAuthenticator>();
  key->plug();

  auto first = computer("apparaat-1", key);
  auto& signing_up = *first->controller;
  signing_up.receive_link("https://kestrove.nl/uitnodiging#" + token);
  ASSERT_TRUE(loop_.run_until(
      [&] { return signing_up.state().invitation_email.has_value() || signing_up.state().message.has_value(); },
      std::chrono::seconds(60)));
  ASSERT_EQ(signing_up.state().message, std::nullopt);
  EXPECT_EQ(signing_up.state().invitation_email, std::optional<std::string>(email));
  run(signing_up.sign_up().submit_invitation("", secret(password), secret(password)));
  ASSERT_EQ(signing_up.state().message, std::nullopt);
  ASSERT_EQ(signing_up.state().sign_up_step, SignUpStep::SecondFactor);

  signing_up.sign_up().choose(Choice::Key);
  run(signing_up.sign_up().start_passkey());
  ASSERT_EQ(signing_up.state().message, std::nullopt);
  ASSERT_EQ(signing_up.state().sign_up_step, SignUpStep::Recovery) << "the server accepted the registration";
  EXPECT_EQ(first->signed_in, 1);
  const auto registered = key->seen().registrations;
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].rp_id, "localhost");
  EXPECT_EQ(registered[0].user_name, email);
  EXPECT_FALSE(key->credential_id().empty());
  ASSERT_FALSE(first->prompts->stages.empty());
  EXPECT_EQ(first->prompts->stages.back(), webauthn::KeyStage::Touch);

  // The recovery code is the new account's own: two of its groups asked back.
  ASSERT_EQ(signing_up.state().recovery_groups.size(), 8u);
  std::vector<std::string> groups;
  for (const auto& group : signing_up.state().recovery_groups) groups.emplace_back(group.text());
  const auto& asked = signing_up.state().challenge.groups();
  const std::vector<std::string> answers{groups[asked[0]], groups[asked[1]]};
  signing_up.code_pages().check_recovery(answers);
  EXPECT_EQ(signing_up.state().sign_up_step, SignUpStep::Done);
  const auto stored = first->secrets.load(appshared::account::kKekAccount);
  EXPECT_TRUE(stored.has_value() && stored->has_value()) << "the key-encryption key is in the keychain";

  // A second computer logs in with the same security key.
  auto second = computer("apparaat-2", key);
  auto& logging_in = *second->controller;
  logging_in.show_login(std::nullopt);
  run(logging_in.login().login(email, secret(password)));
  ASSERT_EQ(logging_in.state().message, std::nullopt);
  ASSERT_EQ(logging_in.state().login_step, LoginStep::SecondFactor);
  EXPECT_TRUE(logging_in.state().login_has_passkey);
  run(logging_in.login().use_passkey_for_login());
  EXPECT_EQ(logging_in.state().message, std::nullopt);
  EXPECT_EQ(logging_in.state().login_step, LoginStep::Done) << "the server accepted the assertion";
  EXPECT_EQ(second->signed_in, 1);
  const auto asserted = key->seen().assertions;
  ASSERT_EQ(asserted.size(), 1u);
  EXPECT_EQ(asserted[0].allowed, std::vector<platform::fido::Bytes>{key->credential_id()});
  const auto second_kek = second->secrets.load(appshared::account::kKekAccount);
  EXPECT_TRUE(second_kek.has_value() && second_kek->has_value());

  // A key that holds another credential: the login stays at its second factor with the key's failure.
  auto other_key = std::make_shared<platform::fido::FakeAuthenticator>();
  other_key->plug();
  auto third = computer("apparaat-3", other_key);
  third->controller->show_login(std::nullopt);
  run(third->controller->login().login(email, secret(password)));
  ASSERT_EQ(third->controller->state().login_step, LoginStep::SecondFactor);
  run(third->controller->login().use_passkey_for_login());
  EXPECT_EQ(third->controller->state().login_step, LoginStep::SecondFactor);
  EXPECT_EQ(third->controller->state().message,
            std::optional<std::string>(
                "Een YubiKey of passkey werkt nu niet op dit systeem. Kies de code uit je telefoonapp."));
}

}  // namespace
}  // namespace kestrove::app::account
