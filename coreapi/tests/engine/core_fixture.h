// Engine objects over the engine tests' small tree (intake_fixture.h): the fixture's own engine fills the phone's
// state database, and a SyncCore opened over the same profile and database reads and queues through its own
// engine, as the extension and the application share one database.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/sync_core.h"

#include "engine/core_state.h"
#include "engine/intake_fixture.h"
#include "engine/key_stores.h"
#include "engine/open.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine::test {

namespace fs = std::filesystem;
using sync::engine::test::Device;
using sync::engine::test::EventLog;

inline std::vector<std::uint8_t> key_bytes(const core::SecretKey32& key) {
  return std::vector<std::uint8_t>(key.view().begin(), key.view().end());
}

inline CoreConfig config_for(const Device& device) {
  CoreConfig config;
  config.home = device.home->path().string();
  config.db_path = device.db_path().string();
  config.temp_dir = (device.home->path() / "tmp").string();
  config.kek = key_bytes(device.kek);
  config.process_label = "app";
  return config;
}

class CoreTest : public sync::engine::test::IntakeTest {
 protected:
  // Opens a core with this fixture's seams: pid 812, its own counter and registry, events into core_log_.
  CoreResult<std::shared_ptr<SyncCore>> open(CoreConfig config) {
    OpenSeams seams;
    seams.pid = 812;
    seams.cores_opened = &cores_opened_;
    seams.key_stores = &registry_;
    seams.events = core_log_.sink();
    seams.clock = harness_.clock();
    return open_core(config, std::move(seams));
  }
  std::shared_ptr<SyncCore> open_phone() {
    auto core = open(config_for(phone_));
    EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().code_text());
    return core ? *core : nullptr;
  }

  std::string item_text(const core::Id16& unit, const core::Id16& node) { return ids::item_id_text({unit, node}); }

  std::atomic<std::uint32_t> cores_opened_{0};
  KeyStoreRegistry registry_;
  EventLog core_log_;
};

}  // namespace kestrove::coreapi::engine::test
