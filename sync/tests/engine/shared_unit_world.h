// Two units on a fresh loopback server: Yara's own unit is her root ("Kestrove"); Xander shares his unit
// "Vakantie" with her as an editor. The chains may be extended before serve(); open_device gives a device of
// Yara's an engine that has pulled both units.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kestrove/core/account.h"

#include "engine/harness.h"
#include "engine/pull/pull.h"
#include "store/model/codecs.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine::test {

struct SharedUnitWorld {
  SharedUnitWorld(std::uint64_t root_seed, std::uint64_t shared_seed)
      : root_chain(root_seed, "yara@example.test"), shared(shared_seed, "xander@example.test") {
    build();
  }
  // With a server that keeps its state in `server_data`, so that it can be stopped and started again.
  SharedUnitWorld(std::uint64_t root_seed, std::uint64_t shared_seed, const fs::path& server_data)
      : harness(server_data), root_chain(root_seed, "yara@example.test"), shared(shared_seed, "xander@example.test") {
    build();
  }

  const core::Id16& root_unit() const { return root_chain.folder(); }
  const core::Id16& shared_unit() const { return shared.folder(); }

  void serve() {
    harness.serve(root_chain);
    harness.serve(shared);
  }
  // An engine over `device` that has pulled every unit; with `root_meta`, her root unit is known as her root.
  // She has confirmed Xander's keys before, so his unit loads without asking her.
  std::shared_ptr<Engine> open_device(Device& device, bool root_meta = true, std::string holder = "app-1") {
    {
      auto store = store::Store::open(device.db_path());
      EXPECT_TRUE(store.has_value());
      if (!store) return nullptr;
      const auto& owner = shared.owner();
      store::PinRow pin{owner.user, owner.keys.encode(), core::account::fingerprint(owner.keys), owner.email, 1, true};
      EXPECT_TRUE(
          (*store)->with_tx([&](store::WriteTx& tx) { return store::tables::put_pin(tx, pin); }).has_value());
    }
    auto opened = harness.open(device, {.holder = std::move(holder), .events = log.sink()});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return nullptr;
    for (const auto& pulled : pull_all(**opened)) EXPECT_TRUE(pulled.has_value()) << pulled.error().message();
    if (root_meta) {
      auto set = (*opened)->with_tx([&](store::WriteTx& tx) {
        return store::tables::set_meta(tx, kMetaRootFolder, root_unit().to_uuid_text());
      });
      EXPECT_TRUE(set.has_value());
    }
    return *opened;
  }

  void build() {
    root_chain.add_folder_node(root_chain.owner_device(), root_node, "Kestrove");
    shared.add_folder_node(shared.owner_device(), shared_root, "Vakantie");
    shared.add_member(root_chain.owner(), core::Role::Editor);
  }

  Harness harness;
  kestrove::test::TestChain root_chain;
  kestrove::test::TestChain shared;
  const core::Id16 root_node = root_chain.new_node();
  const core::Id16 shared_root = shared.new_node();
  const Account& yara = harness.adopt(root_chain.owner());
  EventLog log;
};

}  // namespace kestrove::sync::engine::test
