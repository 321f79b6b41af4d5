// Moves between units end to end on the loopback server: the phone moves trees out of Yara's root unit through
// move_across and pushes each unit in an order the test chooses; the laptop pulls and must see the final trees
// byte for byte. The source items leave only after every create landed; the fast way into a unit only Yara reads
// takes the blocks along, and falls back to uploading them when the server refuses; an edit of the original
// during the move leaves the item in both units; a cancelled create closes the move and keeps the original.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/intake/intake_modify.h"
#include "engine/intake/intake_ops.h"
#include "engine/moves_e2e_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::MoveOutcome;
using model::OpResult;

std::string hex(const store::tables::Hash32& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : id) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

class MovesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(world_.start()); }

  // A tree queued and pushed into the root unit, and its top item.
  std::pair<model::ItemId, PathTree> pushed_tree(const std::string& top, int folders, int files) {
    auto made = world_.queue_tree(world_.root_folder(), top, folders, files);
    MoveWorld::push_out(*world_.phone, world_.root_unit);
    return made;
  }
  // The block ids of every file under `top` in the phone's store.
  std::set<std::string> blocks_under(const model::ItemId& top) {
    std::set<std::string> out;
    std::vector<core::Id16> stack{top.node_id};
    while (!stack.empty()) {
      const auto node = stack.back();
      stack.pop_back();
      auto rows = world_.phone->with_read(
          [&](store::Connection& c) { return store::tables::live_children(c, top.folder_id, node); });
      for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
        if (row.kind != 1) stack.push_back(row.node_id);
        for (const auto& chunk : row.chunks) out.insert(hex(chunk.id));
      }
    }
    return out;
  }
  std::size_t puts_of(const core::Id16& unit, const std::set<std::string>& blocks) {
    std::size_t count = 0;
    for (const auto& r : world_.harness.server().http().requests()) {
      if (r.method != "PUT" || r.path.find(unit.to_uuid_text() + "/blocks/") == std::string::npos) continue;
      count += blocks.contains(r.path.substr(r.path.rfind('/') + 1)) ? 1 : 0;
    }
    return count;
  }
  // The laptop's view after a pull: the moved tree in the target, nothing left of it in the root unit.
  void expect_laptop_sees(const std::string& top, const model::ItemId& target_parent, const PathTree& expected) {
    MoveWorld::pull_everything(*world_.laptop);
    const model::ItemId laptop_root{world_.root_unit, MoveWorld::root_of(*world_.laptop, world_.root_unit)};
    EXPECT_FALSE(MoveWorld::child(*world_.laptop, laptop_root, top).has_value()) << top << " is still in the root";
    const auto moved = MoveWorld::child(*world_.laptop, target_parent, top);
    ASSERT_TRUE(moved.has_value()) << top << " did not arrive";
    EXPECT_EQ(MoveWorld::tree(*world_.laptop, world_.laptop_device, {target_parent.folder_id, moved->node_id}),
              expected);
  }

  MoveWorld world_;
};

TEST_F(MovesEndToEnd, AThousandItemsReachASharedUnitBeforeTheSourceLetsGo) {
  // 1 + 9 folders + 990 files.
  const auto [top, expected] = pushed_tree("project", 9, 110);
  ASSERT_EQ(expected.size() + 1, 1000u);

  int fetches = 0;
  auto moved = world_.move(top, world_.shared_folder(), &fetches);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->folder_id, world_.shared.folder());
  EXPECT_EQ(fetches, 990);  // a shared unit takes no blocks along: every file's content goes through the spool
  EXPECT_EQ(MoveWorld::pending(*world_.phone, world_.shared.folder()).size(), 1000u);
  // In the source, each item's mark (where it went) and its delete.
  EXPECT_EQ(MoveWorld::pending(*world_.phone, world_.root_unit).size(), 2000u);

  // The source unit first: its deletes wait for the creates, so the root unit's chain does not move.
  world_.harness.server().http().clear_requests();
  const auto held = MoveWorld::push(*world_.phone, world_.root_unit);
  EXPECT_EQ(held.status, model::FolderStatus::ok());
  EXPECT_TRUE(held.outcomes.empty());
  EXPECT_EQ(world_.requests_to(world_.root_unit, "POST", "/changes"), 0u);
  EXPECT_EQ(MoveWorld::pending(*world_.phone, world_.root_unit).size(), 2000u);
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.shared.folder())->outcome, MoveOutcome::Pending);

  MoveWorld::push_out(*world_.phone, world_.shared.folder());
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.shared.folder())->outcome, MoveOutcome::Pending);
  MoveWorld::push_out(*world_.phone, world_.root_unit);
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.shared.folder())->outcome, MoveOutcome::Done);

  EXPECT_FALSE(MoveWorld::child(*world_.phone, world_.root_folder(), "project").has_value());
  expect_laptop_sees("project", world_.shared_folder(), expected);
}

TEST_F(MovesEndToEnd, TheFastWayTakesTheBlocksAlongOrUploadsThemWhenRefused) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "adoption refused" : "adoption answered");
    const std::string name = refused ? "geweigerd" : "snel";
    const auto [top, expected] = pushed_tree(name, 3, 12);
    const auto blocks = blocks_under(top);
    ASSERT_FALSE(blocks.empty());

    int fetches = 0;
    auto moved = world_.move(top, world_.private_folder(), &fetches);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(moved->node_id, top.node_id);  // the fast way keeps the ids
    EXPECT_EQ(fetches, 0);

    world_.harness.server().refuse_adopt(refused);
    world_.harness.server().http().clear_requests();
    MoveWorld::push_out(*world_.phone, world_.private_unit);
    world_.harness.server().refuse_adopt(false);
    EXPECT_GT(world_.requests_to(world_.private_unit, "POST", "/blocks/adopt"), 0u);
    if (refused) {
      // Materialized from the source under a fresh key: new blocks, every one sent.
      EXPECT_GE(world_.requests_to(world_.private_unit, "PUT", "/blocks/"), blocks.size());
    } else {
      EXPECT_EQ(puts_of(world_.private_unit, blocks), 0u) << "a block's bytes were sent";
    }
    MoveWorld::push_out(*world_.phone, world_.root_unit);
    EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.private_unit)->outcome, MoveOutcome::Done);
    expect_laptop_sees(name, {world_.private_unit, MoveWorld::root_of(*world_.laptop, world_.private_unit)},
                       expected);
  }
}

TEST_F(MovesEndToEnd, AnOriginalEditedDuringTheMoveStaysInBothUnits) {
  const auto [top, expected] = pushed_tree("notities", 1, 2);
  MoveWorld::pull_everything(*world_.laptop);
  auto moved = world_.move(top, world_.shared_folder());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  MoveWorld::push_out(*world_.phone, world_.shared.folder());

  // The laptop edits one original before the phone's deletes reach the root unit.
  const model::ItemId laptop_root{world_.root_unit, MoveWorld::root_of(*world_.laptop, world_.root_unit)};
  const auto folder = MoveWorld::child(*world_.laptop, laptop_root, "notities");
  ASSERT_TRUE(folder.has_value());
  const auto map = MoveWorld::child(*world_.laptop, {world_.root_unit, folder->node_id}, "map-0");
  ASSERT_TRUE(map.has_value());
  const auto file = MoveWorld::child(*world_.laptop, {world_.root_unit, map->node_id}, "bestand-1.txt");
  ASSERT_TRUE(file.has_value());
  const auto edited = world_.laptop_device.home->path() / "bewerkt.txt";
  std::ofstream(edited, std::ios::binary) << "bewerkt op de laptop";
  auto modified = modify_file(*world_.laptop, {world_.root_unit, file->node_id}, file->version, edited);
  ASSERT_TRUE(modified.has_value()) << modified.error().message();
  MoveWorld::push_out(*world_.laptop, world_.root_unit);

  PushReport last;
  for (int i = 0; i < 4 && !MoveWorld::pending(*world_.phone, world_.root_unit).empty(); ++i) {
    auto report = MoveWorld::push(*world_.phone, world_.root_unit);
    last.move_notices.insert(last.move_notices.end(), report.move_notices.begin(), report.move_notices.end());
  }
  EXPECT_TRUE(MoveWorld::pending(*world_.phone, world_.root_unit).empty());
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.shared.folder())->outcome, MoveOutcome::Duplicate);
  ASSERT_EQ(last.move_notices.size(), 1u);
  EXPECT_EQ(last.move_notices[0].outcome, MoveOutcome::Duplicate);
  EXPECT_EQ(last.move_notices[0].source, top);

  // The edited original stays where it was, with the laptop's content; the copy in the shared unit keeps what
  // was moved.
  MoveWorld::pull_everything(*world_.laptop);
  const auto kept = MoveWorld::child(*world_.laptop, laptop_root, "notities");
  ASSERT_TRUE(kept.has_value());
  const PathTree original = MoveWorld::tree(*world_.laptop, world_.laptop_device, {world_.root_unit, kept->node_id});
  ASSERT_TRUE(original.contains("map-0/bestand-1.txt"));
  EXPECT_EQ(original.at("map-0/bestand-1.txt"), "bewerkt op de laptop");
  const auto copy = MoveWorld::child(*world_.laptop, world_.shared_folder(), "notities");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(MoveWorld::tree(*world_.laptop, world_.laptop_device, {world_.shared.folder(), copy->node_id}), expected);
}

// What a device that did not move the items reads of the source unit alone (as a member who cannot read the
// other unit): every item a move took away says where it went, an item removed for real says nothing.
TEST_F(MovesEndToEnd, AnotherDeviceReadsAMoveInTheSourceAloneAndARealRemovalStaysOne) {
  const auto [into, into_tree] = pushed_tree("heen", 1, 2);
  const auto source = world_.phone_device.home->path() / "weg.txt";
  std::ofstream(source, std::ios::binary) << "echt weg";
  auto made = create_file(*world_.phone, world_.root_folder(), "weg.txt", source);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const model::ItemId gone{world_.root_unit, MoveWorld::node_of(*world_.phone, *made)};
  auto [out, out_tree] = world_.queue_tree(world_.shared_folder(), "terug", 1, 1);
  MoveWorld::push_out(*world_.phone, world_.root_unit);
  MoveWorld::push_out(*world_.phone, world_.shared.folder());
  MoveWorld::pull_everything(*world_.laptop);

  auto moved_in = world_.move(into, world_.shared_folder());
  ASSERT_TRUE(moved_in.has_value()) << moved_in.error().message();
  auto moved_out = world_.move(out, world_.private_folder());
  ASSERT_TRUE(moved_out.has_value()) << moved_out.error().message();
  auto gone_row = world_.phone->with_read(
      [&](store::Connection& c) { return store::tables::get_node(c, gone.folder_id, gone.node_id); });
  ASSERT_TRUE(gone_row && *gone_row);
  ASSERT_TRUE(delete_item(*world_.phone, gone, (**gone_row).version).has_value());
  for (const auto& unit : {world_.private_unit, world_.shared.folder(), world_.root_unit}) {
    MoveWorld::push_out(*world_.phone, unit);
  }
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, into, world_.shared.folder())->outcome, MoveOutcome::Done);
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, out, world_.private_unit)->outcome, MoveOutcome::Done);

  // Where each trashed item of the unit went, by name (none: removed).
  using Went = std::map<std::string, std::optional<core::Id16>>;
  const auto read_trash = [](Engine& engine, const core::Id16& unit) {
    Went went;
    auto trashed = trash(engine, unit);
    EXPECT_TRUE(trashed.has_value()) << trashed.error().message();
    for (const auto& item : trashed.value_or(std::vector<Item>{})) {
      auto to = moved_to(engine, item.id);
      EXPECT_TRUE(to.has_value()) << to.error().message();
      went[item.name] = to && *to ? std::optional((*to)->folder_id) : std::nullopt;
    }
    return went;
  };
  // Each source unit pulled on its own; the targets stay unread.
  ASSERT_TRUE(pull_with(*world_.laptop, world_.root_unit, {}).has_value());
  EXPECT_EQ(read_trash(*world_.laptop, world_.root_unit),
            (Went{{"heen", world_.shared.folder()},
                  {"map-0", world_.shared.folder()},
                  {"bestand-0.txt", world_.shared.folder()},
                  {"bestand-1.txt", world_.shared.folder()},
                  {"weg.txt", std::nullopt}}));
  ASSERT_TRUE(pull_with(*world_.laptop, world_.shared.folder(), {}).has_value());
  EXPECT_EQ(read_trash(*world_.laptop, world_.shared.folder()),
            (Went{{"terug", world_.private_unit},
                  {"map-0", world_.private_unit},
                  {"bestand-0.txt", world_.private_unit}}));
  // The moving device knows its own moves as before.
  EXPECT_EQ(read_trash(*world_.phone, world_.root_unit).at("heen"), world_.shared.folder());
  // Both moves came through whole.
  expect_laptop_sees("heen", world_.shared_folder(), into_tree);
}

TEST_F(MovesEndToEnd, ACancelledCreateClosesTheMoveAndKeepsTheOriginal) {
  const auto [top, expected] = pushed_tree("klein", 1, 3);
  auto moved = world_.move(top, world_.shared_folder());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  const auto creates = MoveWorld::pending(*world_.phone, world_.shared.folder());
  ASSERT_EQ(creates.size(), 5u);
  ASSERT_TRUE(cancel(*world_.phone, creates.back().op_id).has_value());

  MoveWorld::push_out(*world_.phone, world_.shared.folder());
  MoveWorld::push_out(*world_.phone, world_.root_unit);
  EXPECT_EQ(MoveWorld::move_row(*world_.phone, top, world_.shared.folder())->outcome, MoveOutcome::Cancelled);

  MoveWorld::pull_everything(*world_.laptop);
  const model::ItemId laptop_root{world_.root_unit, MoveWorld::root_of(*world_.laptop, world_.root_unit)};
  const auto kept = MoveWorld::child(*world_.laptop, laptop_root, "klein");
  ASSERT_TRUE(kept.has_value()) << "the original is gone";
  EXPECT_EQ(MoveWorld::tree(*world_.laptop, world_.laptop_device, {world_.root_unit, kept->node_id}), expected);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
