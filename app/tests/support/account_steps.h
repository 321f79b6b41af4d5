// An account as a person makes it, for the tests that need one on the loopback server: the account controller
// over the real flows and core (KernBackend), the security-key ceremonies over a fake key, into a container and
// a keychain the test names. `sign_up` walks the invitation, the password, the key and the recovery check;
// `log_in` the password and the key. Each answers none when it got to its end, else what stopped it.
//
// The loop is the caller's (a fake loop or Qt's): `run_until` drives it until a condition holds or a real-time
// limit passed, and runs what is ready before it returns. The dialogs take nothing: no clipboard, no printer, the key's
// PIN answered at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/platform/fido/fake_authenticator.h"
#include "kestrove/platform/loop/worker_pool.h"

#include "account/account_controller.h"
#include "account/flow_adapters.h"
#include "webauthn/core_answers.h"
#include "webauthn/webauthn_controller.h"

namespace kestrove::app::account::testing {

// The security key's dialogs as the user answers them (the fake key verifies its user itself).
class KeyPrompts final : public webauthn::CeremonyPrompts {
 public:
  void show_key(webauthn::Purpose, webauthn::KeyStage stage, std::function<void()>) override {
    stages.push_back(stage);
  }
  void ask_pin(bool, std::function<void(std::optional<core::SecretBuffer>)> answer) override {
    answer(core::SecretBuffer::from_text("2468"));
  }
  void close() override {}
  std::vector<webauthn::KeyStage> stages;
};

class NoClipboard final : public Clipboard {
 public:
  void put_secret(std::string_view) override {}
  std::uint64_t change_count() const override { return 0; }
  void clear() override {}
};

class NoPrinter final : public Printer {
 public:
  void print(std::span<const core::SecretBuffer>) override {}
};

// The loopback address with the name the fake key's relying party expects ("localhost").
inline std::string with_localhost(std::string url) {
  if (const auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, "localhost");
  return url;
}

using RunUntil = std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>;

class AccountSteps {
 public:
  struct Setup {
    platform::loop::MainLoop& loop;
    platform::loop::WorkerPool& workers;
    const platform::clock::Clock& clock;
    std::string server;  // with_localhost() of the server's address
    appshared::account::Keychain& keychain;
    appshared::container::PathLayout layout;
    RunUntil run_until;
    std::string device_name = "Proefcomputer";
    std::shared_ptr<platform::fido::FakeAuthenticator> key = plugged_key();
  };

  explicit AccountSteps(Setup setup) : setup_(std::move(setup)) {
    auto store = std::make_shared<appshared::account::KeychainSessionStore>(setup_.keychain, std::nullopt);
    const auto layout = setup_.layout;
    auto maker = std::make_shared<SharedFlowMaker>(SharedFlowMaker::Config{
        appshared::flows::FlowThreads{setup_.workers, setup_.loop}, setup_.clock,
        std::make_shared<appshared::flows::KernBackend>(setup_.server), std::move(store), setup_.device_name,
        [layout] { return appshared::SharedResult<appshared::container::PathLayout>(layout); }});
    auto ceremonies = std::make_shared<webauthn::WebAuthnController>(webauthn::WebAuthnController::Setup{
        setup_.loop, setup_.workers, setup_.key, prompts, std::make_shared<webauthn::CoreAnswers>(),
        webauthn::relying_party_for(setup_.server).value_or(""), std::chrono::milliseconds(50)});
    output_ = std::make_shared<RecoveryCodeOutput>(setup_.loop, clipboard_, printer_);
    controller = std::make_unique<AccountController>(AccountController::Setup{setup_.loop, maker, ceremonies, output_});
    controller->on_signed_in = [this]() -> platform::loop::Task<void> {
      ++signed_in;
      co_return;
    };
  }

  static std::shared_ptr<platform::fido::FakeAuthenticator> plugged_key() {
    auto key = std::make_shared<platform::fido::FakeAuthenticator>();
    key->plug();
    return key;
  }

  // The invitation's link token, then the password twice, the security key and two groups of the recovery code.
  std::optional<std::string> sign_up(const std::string& invite_token, const std::string& password) {
    auto& account = *controller;
    account.receive_link("https://kestrove.nl/uitnodiging#" + invite_token);
    if (!setup_.run_until([&] { return account.state().invitation_email || account.state().message; },
                          std::chrono::seconds(60))) {
      return "the invitation was not read in time";
    }
    if (auto stopped = account.state().message) return "invitation: " + *stopped;
    if (auto stopped = run(account.sign_up().submit_invitation("", secret(password), secret(password)))) return stopped;
    if (account.state().sign_up_step != SignUpStep::SecondFactor) return "password: " + message();
    account.sign_up().choose(Choice::Key);
    if (auto stopped = run(account.sign_up().start_passkey())) return stopped;
    if (account.state().sign_up_step != SignUpStep::Recovery) return "security key: " + message();
    std::vector<std::string> groups;
    for (const auto& group : account.state().recovery_groups) groups.emplace_back(group.text());
    std::vector<std::string> answers;
    for (const auto index : account.state().challenge.groups()) answers.push_back(groups.at(index));
    account.code_pages().check_recovery(answers);
    if (account.state().sign_up_step != SignUpStep::Done) return "recovery check: " + message();
    return std::nullopt;
  }

  // The address and password, then the security key.
  std::optional<std::string> log_in(const std::string& email, const std::string& password) {
    auto& account = *controller;
    account.show_login(email);
    if (auto stopped = run(account.login().login(email, secret(password)))) return stopped;
    if (account.state().login_step != LoginStep::SecondFactor) return "password: " + message();
    if (auto stopped = run(account.login().use_passkey_for_login())) return stopped;
    if (account.state().login_step != LoginStep::Done) return "security key: " + message();
    return std::nullopt;
  }

  std::shared_ptr<KeyPrompts> prompts = std::make_shared<KeyPrompts>();
  std::unique_ptr<AccountController> controller;
  int signed_in = 0;

 private:
  static core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }
  std::string message() const { return controller->state().message.value_or("(no message)"); }
  std::optional<std::string> run(platform::loop::Task<void> task) {
    if (!setup_.run_until([&] { return task.done(); }, std::chrono::seconds(60))) return "a step did not end in time";
    return std::nullopt;
  }

  Setup setup_;
  NoClipboard clipboard_;
  NoPrinter printer_;
  std::shared_ptr<RecoveryCodeOutput> output_;
};

}  // namespace kestrove::app::account::testing
