// Two accounts on the loopback server, for the share tests above the core: Yara's phone has pulled both units
// of the engine tests' shared-unit world and knows her root; Xander (the shared unit's owner) has a phone of his
// own. set_up() serves the world, opens both cores as the app opens them (label "app", through the bindings) and
// makes the folder "Foto's" in Yara's root, pushed, ready to be shared with Xander.
//
// Needs the engine tests' harness (ffi's core fixture brings it) and the bindings. Fatal failures of set_up()
// are recorded in the running test; the caller checks HasFatalFailure().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/shared_unit_world.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::test {

// A core over the profile at `home` and `db`, opened with `kek` as the app opens it; null (the failure recorded)
// when it does not open.
inline std::shared_ptr<kern::synccore::SyncCore> open_app_core(const std::string& home, const std::string& db,
                                                               std::span<const std::uint8_t> kek) {
  kern::records::CoreConfig config{home, db, home + "/tmp", kern::records::Secret::from_bytes(kek), "app", false, ""};
  auto opened = kern::synccore::SyncCore::open(config);
  EXPECT_TRUE(opened.has_value()) << opened.error().describe();
  return opened.value_or(nullptr);
}

inline std::shared_ptr<kern::synccore::SyncCore> open_app_core(const sync::engine::test::Device& device) {
  return open_app_core(device.home->path().string(), device.db_path().string(), device.kek.view());
}

struct TwoAccountShare {
  // The world's two seeds.
  TwoAccountShare(std::uint64_t seed, std::uint64_t other_seed) : world(seed, other_seed) {}

  void set_up() {
    world.serve();
    ASSERT_NE(world.open_device(phone), nullptr);
    yara = open_app_core(phone);
    ASSERT_NE(yara, nullptr);
    xander = open_app_core(xander_phone);
    ASSERT_NE(xander, nullptr);
    root_item = world.root_unit().to_uuid_text() + "/" + world.root_node.to_uuid_text();
    auto made = yara->create_folder_item(root_item, "Foto's");
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    folder_item = made->item.id;
    auto pushed = yara->push_now(world.root_unit().to_uuid_text());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().describe();
  }

  sync::engine::test::SharedUnitWorld world;
  sync::engine::test::Device& phone = world.harness.add_device(world.yara);
  const sync::engine::test::Account& xander_account = world.harness.adopt(world.shared.owner());
  sync::engine::test::Device& xander_phone = world.harness.add_chain_device(xander_account, world.shared.owner_device());
  std::shared_ptr<kern::synccore::SyncCore> yara;
  std::shared_ptr<kern::synccore::SyncCore> xander;
  std::string root_item;    // Yara's root folder's item
  std::string folder_item;  // "Foto's" in it
};

}  // namespace kestrove::test
