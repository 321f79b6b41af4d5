// Two devices of one account against the loopback server, for the extension over a real core: device A is
// an engine in this process that commits and pushes; device B is the extension's core (the bindings'
// SyncCore over B's own profile and database, label "extensie"), seeded once by a pull of every unit. The
// app runs on neither.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/shared_unit_world.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/sync.h"

namespace kestrove::fileprovider::test {

struct TwoDeviceWorld {
  sync::engine::test::SharedUnitWorld world{71, 72};
  sync::engine::test::Device* a = nullptr;
  sync::engine::test::Device* b = nullptr;
  std::shared_ptr<sync::engine::Engine> a_engine;

  TwoDeviceWorld() {
    world.serve();
    a = &world.harness.add_device(world.yara);
    b = &world.harness.add_device(world.yara);
    a_engine = world.open_device(*a);
    // B knows both units and its root once; its engine then goes, and only the extension's core opens B.
    auto seeded = world.open_device(*b, true, "zaaien");
    EXPECT_NE(seeded, nullptr);
  }

  // A file of `size` bytes (a pattern) put into the root by A and pushed; its content.
  std::string commit(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + name.size() * 7 + i / 4096) & 0xff);
    const auto dir = a->home->path() / "bron";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    auto op = sync::engine::create_file(*a_engine, {world.root_unit(), world.root_node}, name, dir / name);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    auto pushed = sync::engine::push_with(*a_engine, world.root_unit(), true);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
    return bytes;
  }

  // The opener of B's core with the temporary directory the bridge is given.
  bridge::CoreOpener b_opener() {
    return [home = b->home->path(), db = b->db_path(), kek = std::make_shared<core::SecretBuffer>(b->kek.view())](
               const std::filesystem::path& temp) -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
      kern::records::CoreConfig config;
      config.home = home.string();
      config.db_path = db.string();
      config.temp_dir = temp.string();
      config.kek = kern::records::Secret(kek->clone());
      config.process_label = "extensie";
      auto opened = kern::synccore::SyncCore::open(config);
      if (!opened) return std::unexpected(bridge::core_error_of(opened.error()));
      return bridge::bridge_core_over(std::move(*opened));
    };
  }
};

}  // namespace kestrove::fileprovider::test
