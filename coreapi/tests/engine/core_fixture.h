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
#include "engine/test_open.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine::test {

namespace fs = std::filesystem;
using sync::engine::test::Device;
using sync::engine::test::EventLog;

class CoreTest : public sync::engine::test::IntakeTest {
 protected:
  // Opens a core with this fixture's seams: pid 812, its own counter and registry, events into core_log_.
  CoreResult<std::shared_ptr<SyncCore>> open(CoreConfig config) {
    return open_with(std::move(config), {&cores_opened_, &registry_, harness_.clock(), core_log_.sink()});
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
