// Sharing a folder end to end: a unit of one account on the loopback server (the chain's own device A and a
// second device B of the same account), a folder "bron" in it with files and a subfolder, pushed and pulled by
// both. The split is driven as the sync pass would drive it: advance, push every unit (the new unit before the
// one the children leave, so the moves' creates land before their deletes are let through), pull every unit.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/cancel.h"

#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/splits/splits.h"
#include "engine/splits/splits_request.h"
#include "engine/splits/splits_steps.h"
#include "engine/two_devices.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {

class ShareFolderTest : public ::testing::Test, protected TwoDevices {
 protected:
  ShareFolderTest() : TwoDevices(61) {}

  // A node of a unit's live tree: its path from the unit's root (the root itself is ""), its kind and its mount.
  struct Entry {
    std::uint8_t kind = 0;
    std::optional<core::Id16> mount;
    bool operator==(const Entry&) const = default;
  };
  using Tree = std::map<std::string, Entry>;

  void SetUp() override;

  void open_a();

  const core::Id16& unit() const { return chain_.folder(); }
  model::ItemId root() const { return model::ItemId{unit(), root_}; }

  core::Id16 node_of(Engine& engine, std::int64_t op_id);

  // The folder "bron" with two files and a subfolder holding a third, pushed by A and pulled by B.
  core::Id16 make_source();
  void add_file(const model::ItemId& parent, const std::string& name, const std::string& bytes);

  static void pull_everything(Engine& engine);

  static std::vector<core::Id16> local_units(Engine& engine);

  // The operations still on their way, over every unit the engine knows.
  static std::size_t open_ops(Engine& engine);

  std::int64_t split_id_of(Engine& engine, const core::Id16& new_unit);

  // Advances, pushes and pulls until the split is done or failed, at most `rounds` times; the last state.
  SplitState drive(Engine& engine, std::int64_t split_id, int rounds = 12);
  // Split passes as the sync pass runs them, each that queued work followed by a push and a pull; how many
  // passes queued work before one queued none.
  int drive_passes(Engine& engine, int passes = 12);
  void push_and_pull(Engine& engine);

  // The live tree of `of` as the engine holds it, by path.
  static Tree tree(Engine& engine, const core::Id16& of);

  // The unit's root node (a live node without a parent).
  static std::optional<store::tables::NodeRow> root_row(Engine& engine, const core::Id16& of);

  // Every file of the unit by name, with its content as `engine` fetches it from the server.
  std::map<std::string, std::string> files(Engine& engine, const Device& device, const core::Id16& of);

  bool listed_on_server(Engine& engine, const core::Id16& of);

  // What a finished split of "bron" leaves, on the device of `engine`: the mount point stands in the root under
  // the old name, the folder is gone, the new unit's root carries the name and holds the children.
  void expect_shared(Engine& engine, const Device& device, const core::Id16& new_unit);

  std::map<std::string, std::string> contents_;
};

}  // namespace kestrove::sync::engine::test
