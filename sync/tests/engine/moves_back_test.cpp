// An item moved out of a unit and straight back by another device before the first move let go of its source:
// the first move's delete and the second move's create meet in the unit the item left. The content must survive
// both moves, whatever order their halves reach the server in.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/intake/intake_ops.h"
#include "engine/moves_e2e_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

// Pushes the unit until none of its operations is still on its way (a conflict is an end state).
void push_until_settled(Engine& engine, const core::Id16& unit) {
  auto open = [&] {
    return std::ranges::count_if(MoveWorld::pending(engine, unit), [](const outbox::OutboxRow& row) {
      return row.state == outbox::OpState::Queued || row.state == outbox::OpState::Uploading ||
             row.state == outbox::OpState::Committing;
    });
  };
  for (int i = 0; i < 4 && open() > 0; ++i) MoveWorld::push(engine, unit);
  EXPECT_EQ(open(), 0) << "operations still on their way";
}

// The laptop pulls, finds `name` in both units, and moves the private one back into the root unit, pushing
// both units until the move is through.
void move_back_on_laptop(MoveWorld& world, const std::string& name) {
  MoveWorld::pull_everything(*world.laptop);
  const model::ItemId laptop_root{world.root_unit, MoveWorld::root_of(*world.laptop, world.root_unit)};
  const model::ItemId laptop_private{world.private_unit, MoveWorld::root_of(*world.laptop, world.private_unit)};
  ASSERT_TRUE(MoveWorld::child(*world.laptop, laptop_root, name).has_value());
  const auto copy = MoveWorld::child(*world.laptop, laptop_private, name);
  ASSERT_TRUE(copy.has_value());
  core::CancelFlag never;
  auto back = move_across(*world.laptop, {world.private_unit, copy->node_id}, laptop_root, std::nullopt, never,
                          MoveWorld::fetcher(*world.laptop));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  push_until_settled(*world.laptop, world.root_unit);
  MoveWorld::push_out(*world.laptop, world.private_unit);
}

// The root unit's and the private unit's trees as the laptop reads them after a pull.
std::pair<PathTree, PathTree> laptop_trees(MoveWorld& world) {
  MoveWorld::pull_everything(*world.laptop);
  const model::ItemId root{world.root_unit, MoveWorld::root_of(*world.laptop, world.root_unit)};
  const model::ItemId prive{world.private_unit, MoveWorld::root_of(*world.laptop, world.private_unit)};
  return {MoveWorld::tree(*world.laptop, world.laptop_device, root),
          MoveWorld::tree(*world.laptop, world.laptop_device, prive)};
}

TEST(MovesBack, AnItemMovedBackBeforeItsFirstMoveLetGoKeepsItsContent) {
  MoveWorld world;
  ASSERT_NO_FATAL_FAILURE(world.start());
  const std::string bytes = "heen en terug";
  const auto source = world.phone_device.home->path() / "terug.txt";
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  auto created = create_file(*world.phone, world.root_folder(), "terug.txt", source);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const model::ItemId item{world.root_unit, MoveWorld::node_of(*world.phone, *created)};
  MoveWorld::push_out(*world.phone, world.root_unit);

  // The phone moves the file into its private unit; only the create reaches the server, the delete of the
  // original waits in the phone's outbox.
  auto moved = world.move(item, world.private_folder());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  MoveWorld::push_out(*world.phone, world.private_unit);
  ASSERT_FALSE(MoveWorld::pending(*world.phone, world.root_unit).empty());

  // The laptop sees the file in both units and moves the private one back into the root unit, all the way. Its
  // create meets the original under the same name; a copy beside it ends the create (a conflict row).
  ASSERT_NO_FATAL_FAILURE(move_back_on_laptop(world, "terug.txt"));

  // Only now does the phone's delete of the original go out.
  MoveWorld::push_out(*world.phone, world.root_unit);

  const auto [root, prive] = laptop_trees(world);
  EXPECT_EQ(prive, PathTree{});
  std::size_t holders = 0;
  for (const auto& [path, content] : root) holders += content == bytes ? 1 : 0;
  EXPECT_EQ(holders, 1u) << "the root holds " << root.size() << " items";
}

// The phone makes a folder `name` holding a folder "binnen" in the root unit and moves it into its private
// unit: the creates land, the deletes of the originals wait in the phone's outbox.
void move_folder_out(MoveWorld& world, const std::string& name) {
  auto folder_op = create_folder(*world.phone, world.root_folder(), name);
  ASSERT_TRUE(folder_op.has_value()) << folder_op.error().message();
  const model::ItemId folder{world.root_unit, MoveWorld::node_of(*world.phone, *folder_op)};
  ASSERT_TRUE(create_folder(*world.phone, folder, "binnen").has_value());
  MoveWorld::push_out(*world.phone, world.root_unit);
  auto moved = world.move(folder, world.private_folder());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  MoveWorld::push_out(*world.phone, world.private_unit);
  ASSERT_FALSE(MoveWorld::pending(*world.phone, world.root_unit).empty());
}

// The laptop moves the folder straight back: its creates merge into the originals the phone is about to delete,
// and its deletes empty the private unit. The phone, having pulled that, must call its move off rather than
// delete the last place the folders still live.
TEST(MovesBack, AFolderMovedBackOntoTheSourceItsFirstMoveStillDeletesStays) {
  MoveWorld world;
  ASSERT_NO_FATAL_FAILURE(world.start());
  ASSERT_NO_FATAL_FAILURE(move_folder_out(world, "heen"));

  ASSERT_NO_FATAL_FAILURE(move_back_on_laptop(world, "heen"));

  MoveWorld::pull_everything(*world.phone);
  const auto report = MoveWorld::push(*world.phone, world.root_unit);
  EXPECT_EQ(report.move_notices.size(), 1u);
  for (const auto& notice : report.move_notices) EXPECT_EQ(notice.outcome, model::MoveOutcome::Cancelled);
  EXPECT_TRUE(MoveWorld::pending(*world.phone, world.root_unit).empty());
  EXPECT_EQ(laptop_trees(world), (std::pair<PathTree, PathTree>{{{"heen", "/"}, {"heen/binnen", "/"}}, {}}));
}

// The same folder deleted at the target by the device that moved it: that is the user's own delete, and the
// move's deletes go on, so the folder does not come back at its source.
TEST(MovesBack, AFolderItsOwnDeviceDeletedAtTheTargetLeavesTheSourceToo) {
  MoveWorld world;
  ASSERT_NO_FATAL_FAILURE(world.start());
  ASSERT_NO_FATAL_FAILURE(move_folder_out(world, "weg"));
  MoveWorld::pull_everything(*world.phone);
  const auto copy = MoveWorld::child(*world.phone, world.private_folder(), "weg");
  ASSERT_TRUE(copy.has_value());
  auto deleted = delete_tree(*world.phone, {world.private_unit, copy->node_id}, copy->version);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  MoveWorld::push_out(*world.phone, world.private_unit);

  MoveWorld::pull_everything(*world.phone);
  const auto report = MoveWorld::push(*world.phone, world.root_unit);
  EXPECT_TRUE(report.move_notices.empty());
  EXPECT_TRUE(MoveWorld::pending(*world.phone, world.root_unit).empty());
  EXPECT_EQ(laptop_trees(world), (std::pair<PathTree, PathTree>{}));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
