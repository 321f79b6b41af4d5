// One computer of the end-to-end tests of the account window: its container, its keychain in memory and its
// account controller over the shared flows on the real core (KernBackend) and the loopback server, with the
// security-key ceremonies over a fake key. The clipboard and the printer take nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account/account_controller.h"
#include "account/flow_adapters.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/fido/fake_authenticator.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "webauthn/core_answers.h"
#include "webauthn/webauthn_controller.h"

namespace kestrove::app::account::e2e {

namespace fs = std::filesystem;
using platform::loop::Task;

// The dialogs as the user answers them (the fake key verifies its user itself: no PIN is asked).
class Prompts final : public webauthn::CeremonyPrompts {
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

// One computer: its container, its keychain, its account controller with the ceremonies over `key`.
struct Computer {
  Computer(const fs::path& root, const std::string& server, platform::loop::FakeLoop& loop,
           platform::loop::WorkerPool& workers, platform::clock::FakeClock& clock,
           std::shared_ptr<platform::fido::FakeAuthenticator> key, std::string device_name = "Laptop")
      : layout(root) {
    auto store = std::make_shared<appshared::account::KeychainSessionStore>(keychain, std::nullopt);
    auto maker = std::make_shared<SharedFlowMaker>(SharedFlowMaker::Config{
        appshared::flows::FlowThreads{workers, loop}, clock, std::make_shared<appshared::flows::KernBackend>(server),
        store, std::move(device_name), [this] { return appshared::SharedResult<appshared::container::PathLayout>(layout); }});
    auto ceremonies = std::make_shared<webauthn::WebAuthnController>(webauthn::WebAuthnController::Setup{
        loop, workers, std::move(key), prompts, std::make_shared<webauthn::CoreAnswers>(),
        webauthn::relying_party_for(server).value_or(""), std::chrono::milliseconds(50)});
    output = std::make_shared<RecoveryCodeOutput>(loop, clipboard, printer);
    controller = std::make_unique<AccountController>(AccountController::Setup{loop, maker, ceremonies, output});
    controller->on_signed_in = [this]() -> Task<void> {
      ++signed_in;
      co_return;
    };
  }

  appshared::container::PathLayout layout;
  platform::keychain::MemorySecretStore secrets;
  appshared::account::Keychain keychain{secrets};
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  NoClipboard clipboard;
  NoPrinter printer;
  std::shared_ptr<RecoveryCodeOutput> output;
  std::unique_ptr<AccountController> controller;
  int signed_in = 0;
};

}  // namespace kestrove::app::account::e2e
