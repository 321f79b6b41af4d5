// Two units in a store for planning and writing moves, built from rows (no server, no keys):
//
//   kSource (root unit of kUser, private)       kTarget (kUser alone, owner)
//     kRoot                                        kTargetRoot
//       kFolder "map"/                                kDest "doel"/
//         kA "a"   kB "b"
//         kSub "sub"/
//           kC "c"
//
// Both units carry unit info that asks for no key rotation, so moves out of kSource qualify for fast moves
// until a test changes that.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/random.h"

#include "engine/across/moves_plan.h"
#include "engine/moves/moves_settle.h"
#include "engine/moves_fixture.h"
#include "snapshot/snapshot.h"

namespace kestrove::sync::engine::across::test {

using moves::test::MovesTest;
using store::tables::test::bytes;
using store::tables::test::hash;
using store::tables::test::ok;
using kestrove::test::id;

inline std::vector<std::uint8_t> unit_snapshot(const core::Id16& unit, const core::Id16& owner,
                                               const std::map<core::Id16, core::Role>& members,
                                               const core::Id16& root, std::uint32_t generation = 1) {
  core::FolderState state;
  state.folder_id = unit;
  state.owner = owner;
  state.members = members;
  state.generation = generation;
  return snapshot::encode(state, root, false, std::vector<core::Id16>{owner}, {}, {});
}

class PlanTest : public MovesTest {
 protected:
  void SetUp() override {
    unit(kSource, true, {{kUser, core::Role::Owner}}, kRoot);
    unit(kTarget, false, {{kUser, core::Role::Owner}}, kTargetRoot);
    folder(kSource, kRoot, std::nullopt, "");
    folder(kSource, kFolder, kRoot, "map");
    file(kSource, kA, kFolder, "a", 0xA1);
    file(kSource, kB, kFolder, "b", 0xB1);
    folder(kSource, kSub, kFolder, "sub");
    file(kSource, kC, kSub, "c", 0xC1);
    folder(kTarget, kTargetRoot, std::nullopt, "");
    folder(kTarget, kDest, kTargetRoot, "doel");
  }

  static std::string quiet_info() {
    client::api::FolderInfo info;
    info.role = "owner";
    return client::api::write_folder_info(info);
  }
  void unit(const core::Id16& unit_id, bool is_root, const std::map<core::Id16, core::Role>& members,
            const core::Id16& root, const core::Id16& owner = core::Id16{}) {
    auto row = store::tables::FolderRow::fresh(unit_id, is_root);
    row.snapshot = unit_snapshot(unit_id, owner == core::Id16{} ? kUser : owner, members, root);
    row.info_json = quiet_info();
    put_folder(row);
  }
  store::tables::NodeRow& remember(store::tables::NodeRow row) {
    put(row);
    rows_[{row.folder_id, row.node_id}] = row;
    return rows_[{row.folder_id, row.node_id}];
  }
  void folder(const core::Id16& unit_id, const core::Id16& node_id, std::optional<core::Id16> parent,
              std::string_view name) {
    auto row = store::tables::test::node(unit_id, node_id);
    row.kind = 2;
    row.parent_id = parent;
    row.name = bytes(name);
    row.size = 0;
    row.key_generation = 1;
    remember(row);
  }
  void file(const core::Id16& unit_id, const core::Id16& node_id, const core::Id16& parent, std::string_view name,
            std::uint8_t content) {
    auto row = store::tables::test::node(unit_id, node_id, 3);
    row.kind = 1;
    row.parent_id = parent;
    row.name = bytes(name);
    row.content_hash = hash(content);
    row.size = content;
    row.modified_ms = 1234;
    row.key_generation = 1;
    row.chunks = {{hash(content), 100}, {hash(content + 1), 20}};
    remember(row);
  }
  // Changes a stored node and puts it back.
  template <class Change>
  void change(const core::Id16& unit_id, const core::Id16& node_id, Change change_row) {
    auto& row = rows_.at({unit_id, node_id});
    change_row(row);
    put(row);
  }
  void set_info(const core::Id16& unit_id, const std::string& info) {
    auto row = ok(read([&](store::Connection& c) { return store::tables::get_folder(c, unit_id); }));
    ASSERT_TRUE(row.has_value());
    row->info_json = info;
    put_folder(*row);
  }

  Result<Plan> plan(const ItemId& item, const ItemId& destination,
                    std::optional<std::set<core::Id16>> links = std::set<core::Id16>{},
                    std::optional<std::vector<std::uint8_t>> new_name = std::nullopt) {
    return read([&](store::Connection& c) {
      return plan_in(c, kUser, item, destination, new_name, links, core::system_random());
    });
  }
  Plan planned(const ItemId& item, std::optional<std::set<core::Id16>> links = std::set<core::Id16>{}) {
    return ok(plan(item, {kTarget, kDest}, std::move(links)));
  }
  // A committed earlier move of `node` to `copy` in the target, with the copy's row and the move's create,
  // which landed as the copy's version `landed` with `content` (none: on the copy's content, without a version
  // of its own).
  void earlier_move(const core::Id16& node, const core::Id16& copy, std::uint8_t content,
                    std::optional<std::uint64_t> landed = 3) {
    file(kTarget, copy, kDest, "kopie", content);
    const model::ItemId at{kTarget, copy};
    const model::OpResult result =
        landed ? model::OpResult{model::OpResult::Done{at, *landed}}
               : model::OpResult{model::OpResult::RemoteWins{at, std::string(moves::kSameContentReason), "kopie", "kopie"}};
    // A create that met the same content already there planned its own id; one that landed took its id along.
    const core::Id16 planned_id = landed ? copy : core::Id16::random(core::system_random());
    const auto create = op(kTarget, planned_id, outbox::OpKind::CreateFile,
                           landed ? outbox::OpState::Done : outbox::OpState::Conflict, [&](outbox::OutboxRow& row) {
                             row.content_hash = hash(content);
                             row.outcome_json = model::encode_outcome_at(result, 1, 1);
                           });
    move(node, {create}, {});
    ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<bool> {
      if (auto planned_row = store::tables::plan_moved(t, {kSource, node}, {kTarget, copy}); !planned_row)
        return std::unexpected(planned_row.error());
      return store::tables::commit_moved(t, kTarget, copy, copy, 10);
    }));
  }

  std::map<std::pair<core::Id16, core::Id16>, store::tables::NodeRow> rows_;
  const core::Id16 kUser = id(0xAA);
  const core::Id16 kRoot = id(0x10);
  const core::Id16 kFolder = id(0x11);
  const core::Id16 kA = id(0x12);
  const core::Id16 kB = id(0x13);
  const core::Id16 kSub = id(0x14);
  const core::Id16 kC = id(0x15);
  const core::Id16 kTargetRoot = id(0x20);
  const core::Id16 kDest = id(0x21);
};

}  // namespace kestrove::sync::engine::across::test
