// Engine objects that talk to the loopback server: Yara's root unit ("Kestrove") and Xander's unit "Vakantie"
// shared with her (shared_unit_world.h). The fixture's engine is her phone's, having pulled both units; the core
// opens over the same profile and database, as the application beside the extension. A second device of hers
// (the laptop) makes changes elsewhere.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/sync.h"

#include "engine/core_fixture.h"
#include "engine/shared_unit_world.h"

namespace kestrove::coreapi::engine::test {

class RemoteCoreTest : public ::testing::Test {
 protected:
  RemoteCoreTest() : world_(61, 62) {}

  void SetUp() override {
    world_.serve();
    phone_engine_ = world_.open_device(phone_);
    ASSERT_NE(phone_engine_, nullptr);
    core_ = open_core_over(phone_);
    ASSERT_NE(core_, nullptr);
  }

  std::shared_ptr<SyncCore> open_core_over(const sync::engine::test::Device& device) {
    return open_device_core(device, {&cores_opened_, &registry_, world_.harness.clock(), core_log_.sink()});
  }

  // A file of `size` bytes (a repeating pattern) in the device's home, to hand to a create.
  std::filesystem::path source(const sync::engine::test::Device& device, const std::string& name, std::size_t size) {
    const auto dir = device.home->path() / "bron";
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(64 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + name.size()) & 0xff);
    for (std::size_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    return path;
  }

  // Puts a new file of `size` bytes into Yara's root folder through the phone's engine and pushes it; its item id.
  sync::model::ItemId pushed_file(const std::string& name, std::size_t size) {
    auto op = sync::engine::create_file(*phone_engine_, root(), name, source(phone_, name, size));
    EXPECT_TRUE(op.has_value()) << op.error().message();
    auto pushed = sync::engine::push_with(*phone_engine_, world_.root_unit(), true);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
    auto item = sync::engine::item_by_op(*phone_engine_, op.value_or(0));
    EXPECT_TRUE(item.has_value() && item->has_value());
    return item && *item ? (*item)->id : sync::model::ItemId{};
  }

  sync::model::ItemId root() const { return {world_.root_unit(), world_.root_node}; }
  std::string text(const sync::model::ItemId& id) const { return ids::item_id_text(id); }
  std::string text(const core::Id16& unit) const { return ids::unit_id_text(unit); }
  std::size_t requests() { return world_.harness.server().http().requests().size(); }

  sync::engine::test::SharedUnitWorld world_;
  sync::engine::test::Device& phone_ = world_.harness.add_device(world_.yara);
  std::shared_ptr<sync::engine::Engine> phone_engine_;
  std::atomic<std::uint32_t> cores_opened_{0};
  KeyStoreRegistry registry_;
  sync::engine::test::EventLog core_log_;
  std::shared_ptr<SyncCore> core_;
};

}  // namespace kestrove::coreapi::engine::test
