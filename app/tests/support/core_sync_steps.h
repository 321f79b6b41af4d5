// What the tests of the sync controller over the real core share: a bounded wait that keeps Qt's event loop
// running, a device's core opened through the bindings, and a domain service that is registered and switched on.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/harness.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "sync/domain_controller.h"

namespace kestrove::app::sync::testing {

// Runs Qt's event loop until `check` holds or `limit` has passed; whether it held.
template <class Check>
bool until(Check check, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::shared_ptr<kern::synccore::SyncCore> open_core(const kestrove::sync::engine::test::Device& device) {
  const auto home = device.home->path().string();
  std::filesystem::create_directories(device.home->path() / "tmp");
  kern::records::CoreConfig config{home, device.db_path().string(), home + "/tmp",
                                   kern::records::Secret::from_bytes(device.kek.view()), "app", false, ""};
  auto opened = kern::synccore::SyncCore::open(config);
  EXPECT_TRUE(opened.has_value()) << opened.error().describe();
  return opened.value_or(nullptr);
}

// The extension process's domain service: registered and switched on.
struct ReadyDomain : DomainService {
  ServiceResult<std::vector<DomainRecord>> list() override { return std::vector{DomainController::domain()}; }
  ServiceResult<void> add(const DomainRecord&) override { return {}; }
  ServiceResult<std::optional<std::filesystem::path>> remove(RemoveMode) override { return std::nullopt; }
  ServiceResult<void> set_enabled(bool) override { return {}; }
  ServiceResult<void> signal_working_set() override { return {}; }
  ServiceResult<platform::provider::PendingPage> pending(std::string) override { return platform::provider::PendingPage{}; }
  ServiceResult<bool> wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  ServiceResult<std::filesystem::path> visible_path(std::string_view) override { return std::filesystem::path("/"); }
};

}  // namespace kestrove::app::sync::testing
