// One computer of the end-to-end tests of the account window: its container, its keychain in memory and its
// account controller over the shared flows on the real core (KernBackend) and the loopback server, with the
// security-key ceremonies over a fake key (the shared account steps of tests/support). The clipboard and the
// printer take nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "account_steps.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"

namespace kestrove::app::account::e2e {

namespace fs = std::filesystem;

using Prompts = testing::KeyPrompts;

// One computer: its container, its keychain, its account controller with the ceremonies over `key`.
struct Computer {
  Computer(const fs::path& root, const std::string& server, platform::loop::FakeLoop& loop,
           platform::loop::WorkerPool& workers, platform::clock::FakeClock& clock,
           std::shared_ptr<platform::fido::FakeAuthenticator> key, std::string device_name = "Laptop")
      : layout(root),
        steps({.loop = loop, .workers = workers, .clock = clock, .server = server, .keychain = keychain,
               .layout = layout,
               .run_until = [&loop](const std::function<bool()>& done, std::chrono::milliseconds limit) {
                 const bool ended = loop.run_until(done, limit);
                 loop.run_ready();
                 return ended;
               },
               .device_name = std::move(device_name), .key = std::move(key)}) {}

  appshared::container::PathLayout layout;
  platform::keychain::MemorySecretStore secrets;
  appshared::account::Keychain keychain{secrets};
  testing::AccountSteps steps;
  std::shared_ptr<Prompts>& prompts = steps.prompts;
  std::unique_ptr<AccountController>& controller = steps.controller;
  int& signed_in = steps.signed_in;
};

}  // namespace kestrove::app::account::e2e
