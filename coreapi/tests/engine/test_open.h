// Cores opened as the application opens them, on a test's own seams: pid 812, the test's counter of opened cores
// and key store registry, its clock, and its event sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/sync_core.h"

#include "engine/harness.h"
#include "engine/key_stores.h"
#include "engine/open.h"

namespace kestrove::coreapi::engine::test {

inline std::vector<std::uint8_t> key_bytes(const core::SecretKey32& key) {
  return std::vector<std::uint8_t>(key.view().begin(), key.view().end());
}

// The device's profile, database and key, as the application hands them to a core.
inline CoreConfig config_for(const sync::engine::test::Device& device) {
  CoreConfig config;
  config.home = device.home->path().string();
  config.db_path = device.db_path().string();
  config.temp_dir = (device.home->path() / "tmp").string();
  config.kek = key_bytes(device.kek);
  config.process_label = "app";
  return config;
}

struct TestSeams {
  std::atomic<std::uint32_t>* cores_opened = nullptr;
  KeyStoreRegistry* key_stores = nullptr;
  std::shared_ptr<const sync::Clock> clock;
  sync::engine::EventSink events = {};
};

inline CoreResult<std::shared_ptr<SyncCore>> open_with(CoreConfig config, TestSeams test) {
  OpenSeams seams;
  seams.pid = 812;
  seams.cores_opened = test.cores_opened;
  seams.key_stores = test.key_stores;
  seams.events = std::move(test.events);
  seams.clock = std::move(test.clock);
  return open_core(config, std::move(seams));
}

// A core over the device's profile and database; none (and a failed expectation) if it did not open.
inline std::shared_ptr<SyncCore> open_device_core(const sync::engine::test::Device& device, TestSeams seams) {
  auto core = open_with(config_for(device), std::move(seams));
  EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().code_text());
  return core ? *core : nullptr;
}

}  // namespace kestrove::coreapi::engine::test
