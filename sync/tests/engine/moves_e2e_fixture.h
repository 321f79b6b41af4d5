// One world for moves between units on the loopback server, shared by the end-to-end and kill tests of moves.
// Yara's phone makes her root unit ("Kestrove") and a unit only she can read ("Prive") the way the app makes
// units; Xander's unit "Samen" has Yara as an editor (a shared unit). A second device of Yara (the laptop)
// reads what the phone did. Units are driven one push and one pull at a time, as a test chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/core/account.h"
#include "kestrove/sync/cancel.h"

#include "engine/across/moves_across.h"
#include "engine/core/facts.h"
#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "store/tables/moves.h"
#include "engine/pull/pull.h"
#include "engine/pull/pull_report.h"
#include "engine/push/push.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine::test {

// A subtree as paths below its top ("a/b/c"), each with a file's content or "/" for a folder.
using PathTree = std::map<std::string, std::string>;

struct MoveWorld {
  Harness harness;
  kestrove::test::TestChain shared{41, "xander@example.test"};
  const core::Id16 shared_root = shared.new_node();
  kestrove::test::ChainAccount yara_chain = shared.make_account("yara@example.test");
  const Account& yara = harness.adopt(yara_chain);
  Device& phone_device = harness.add_device(yara);
  Device& laptop_device = harness.add_device(yara);
  const core::Id16 root_unit = core::Id16::random(core::system_random());
  const core::Id16 private_unit = core::Id16::random(core::system_random());
  EventLog phone_log;
  std::shared_ptr<Engine> phone;
  std::shared_ptr<Engine> laptop;

  MoveWorld() {
    shared.add_folder_node(shared.owner_device(), shared_root, "Samen");
    shared.add_member(yara_chain, core::Role::Editor);
  }

  // Serves Xander's unit, opens the phone, which makes Yara's two units, and the laptop.
  void start() {
    harness.serve(shared);
    pin_xander(phone_device);
    pin_xander(laptop_device);
    phone = open(phone_device, phone_log.sink());
    ASSERT_NE(phone, nullptr);
    make_unit(*phone, root_unit, "Kestrove", true);
    make_unit(*phone, private_unit, "Prive", false);
    pull_everything(*phone);
    laptop = open(laptop_device, {});
    ASSERT_NE(laptop, nullptr);
    pull_everything(*laptop);
  }

  // Yara confirmed Xander's keys before, so his unit loads without asking her.
  void pin_xander(const Device& device) {
    auto store = store::Store::open(device.db_path());
    ASSERT_TRUE(store.has_value());
    const auto& owner = shared.owner();
    store::PinRow pin{owner.user, owner.keys.encode(), core::account::fingerprint(owner.keys), owner.email, 1, true};
    ASSERT_TRUE((*store)->with_tx([&](store::WriteTx& tx) { return store::tables::put_pin(tx, pin); }).has_value());
  }
  std::shared_ptr<Engine> open(const Device& device, EventSink events) {
    auto opened = harness.open(device, {.events = std::move(events)});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? *opened : nullptr;
  }
  static void make_unit(Engine& engine, const core::Id16& unit, std::string_view name, bool root) {
    auto keys = engine.lock_keys();
    SilentIo io;
    client::chain::WriteContext context{engine.api(), io, client::Confirm{client::Confirm::Defer{}},
                                        core::system_random()};
    auto made = client::chain::genesis::create_unit_with_id(context, *keys, name, unit, root);
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  static void pull_everything(Engine& engine) {
    for (const auto& pulled : pull_all(engine)) {
      ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
      EXPECT_EQ(pulled->status, model::FolderStatus::ok());
    }
  }

  static core::Id16 root_of(Engine& engine, const core::Id16& unit) {
    auto root = engine.with_read([&](store::Connection& c) { return root_node_of(c, unit); });
    EXPECT_TRUE(root.has_value() && root->has_value());
    return root && *root ? **root : core::Id16{};
  }
  model::ItemId root_folder() { return {root_unit, root_of(*phone, root_unit)}; }
  model::ItemId private_folder() { return {private_unit, root_of(*phone, private_unit)}; }
  model::ItemId shared_folder() const { return {shared.folder(), shared_root}; }

  static core::Id16 node_of(Engine& engine, std::int64_t op_id) {
    auto row = engine.with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? (*row)->node_id : core::Id16{};
  }

  // Queues on the phone, under `parent`, a folder `top` holding `folders` folders of `files` small files each;
  // what it holds, as `tree` reads it.
  std::pair<model::ItemId, PathTree> queue_tree(const model::ItemId& parent, const std::string& top, int folders,
                                            int files) {
    PathTree expected;
    auto top_op = create_folder(*phone, parent, top);
    EXPECT_TRUE(top_op.has_value()) << top_op.error().message();
    const model::ItemId top_item{parent.folder_id, node_of(*phone, top_op.value_or(0))};
    const auto sources = phone_device.home->path() / ("bron-" + top);
    std::filesystem::create_directories(sources);
    for (int f = 0; f < folders; ++f) {
      const std::string folder = "map-" + std::to_string(f);
      auto folder_op = create_folder(*phone, top_item, folder);
      EXPECT_TRUE(folder_op.has_value()) << folder_op.error().message();
      const model::ItemId folder_item{parent.folder_id, node_of(*phone, folder_op.value_or(0))};
      expected[folder] = "/";
      for (int i = 0; i < files; ++i) {
        const std::string name = "bestand-" + std::to_string(i) + ".txt";
        const std::string bytes = top + " " + folder + " " + std::to_string(i) + std::string(i % 7, 'x');
        const auto path = sources / (folder + "-" + name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto file_op = create_file(*phone, folder_item, name, path);
        EXPECT_TRUE(file_op.has_value()) << file_op.error().message();
        expected[folder + "/" + name] = bytes;
      }
    }
    return {top_item, expected};
  }

  static std::vector<outbox::OutboxRow> pending(Engine& engine, const std::optional<core::Id16>& unit) {
    auto rows = engine.with_read([&](store::Connection& c) { return outbox::pending_outbox(c, unit); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<outbox::OutboxRow>{});
  }
  static PushReport push(Engine& engine, const core::Id16& unit) {
    auto report = push_with(engine, unit, false);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? *report : PushReport{};
  }
  // Pushes the unit until nothing of it is pending (at most `tries` pushes).
  static void push_out(Engine& engine, const core::Id16& unit, int tries = 4) {
    for (int i = 0; i < tries && !pending(engine, unit).empty(); ++i) push(engine, unit);
    EXPECT_TRUE(pending(engine, unit).empty()) << pending(engine, unit).size() << " operations still open";
  }

  // The engine's content fetch, as the move takes it.
  static ContentFetch fetcher(Engine& engine, int* calls = nullptr) {
    return [&engine, calls](const model::ItemId& item, std::uint64_t version, const std::filesystem::path& path,
                            const core::CancelFlag& cancel) -> Result<void> {
      if (calls != nullptr) ++*calls;
      auto fetched = fetch_content_with(engine, item.folder_id, item.node_id, version, path, cancel);
      if (!fetched) return std::unexpected(fetched.error());
      return {};
    };
  }
  Result<model::ItemId> move(const model::ItemId& item, const model::ItemId& to, int* fetches = nullptr) {
    core::CancelFlag never;
    return move_across(*phone, item, to, std::nullopt, never, fetcher(*phone, fetches));
  }

  // The live item named `name` under `parent` in the engine's store, if any.
  static std::optional<store::tables::NodeRow> child(Engine& engine, const model::ItemId& parent,
                                                     std::string_view name) {
    auto rows = engine.with_read(
        [&](store::Connection& c) { return store::tables::live_children(c, parent.folder_id, parent.node_id); });
    EXPECT_TRUE(rows.has_value());
    for (auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
      if (std::string(row.name.begin(), row.name.end()) == name) return row;
    }
    return std::nullopt;
  }

  // The subtree below `top` as the engine's store holds it, every file's content fetched by that engine.
  static PathTree tree(Engine& engine, const Device& device, const model::ItemId& top) {
    PathTree out;
    const auto dir = device.home->path() / "uit";
    std::filesystem::create_directories(dir);
    std::vector<std::pair<core::Id16, std::string>> stack{{top.node_id, ""}};
    while (!stack.empty()) {
      const auto [node, prefix] = stack.back();
      stack.pop_back();
      auto rows = engine.with_read(
          [&](store::Connection& c) { return store::tables::live_children(c, top.folder_id, node); });
      EXPECT_TRUE(rows.has_value());
      for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
        const std::string path = prefix + std::string(row.name.begin(), row.name.end());
        if (row.kind != 1) {
          out[path] = "/";
          stack.emplace_back(row.node_id, path + "/");
          continue;
        }
        const auto file = dir / ("f-" + row.node_id.to_uuid_text());
        core::CancelFlag never;
        auto fetched = fetch_content_with(engine, top.folder_id, row.node_id, std::nullopt, file, never);
        EXPECT_TRUE(fetched.has_value()) << path << ": " << fetched.error().message();
        std::ifstream in(file, std::ios::binary);
        out[path] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return out;
  }

  static std::optional<store::tables::MoveRow> move_row(Engine& engine, const model::ItemId& source, const core::Id16& target) {
    auto row = engine.with_read([&](store::Connection& c) { return store::tables::latest_move_of(c, source, target); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  // Requests of `method` to the unit's path ending in `tail`, counted since the last clear.
  std::size_t requests_to(const core::Id16& unit, std::string_view method, std::string_view tail) {
    const std::string prefix = "/api/v1/folders/" + unit.to_uuid_text() + "/";
    std::size_t count = 0;
    for (const auto& r : harness.server().http().requests()) {
      if (r.method == method && r.path.starts_with(prefix) && r.path.find(tail) != std::string::npos) ++count;
    }
    return count;
  }
};

}  // namespace kestrove::sync::engine::test
