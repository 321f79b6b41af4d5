// The sync pass against the loopback server: Yara's own unit is her root; Xander shares his unit "Vakantie" with
// her. One unit failing does not stop the others; a gone session stops the pass at once; her pass gives the
// shared unit one mount point in her root, also when two of her devices run passes.
#include "engine/pass/pass.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/account.h"
#include "engine/intake/intake.h"
#include "engine/mounts/mounts.h"
#include "engine/across/moves_across.h"
#include "engine/pull/pull.h"
#include "engine/splits/splits.h"
#include "engine/splits/splits_advance.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"

#include "engine/harness.h"
#include "engine/shared_unit_world.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::ItemId;
using model::OpResult;
using model::PauseReason;

// Split steps for passes without open splits: any call is a fault of the test.
class NoSplits : public SplitSteps {
 public:
  Result<bool> ensure_unit(const SplitRow&) override { return unexpected(); }
  Result<split::Mount> ensure_mount(const SplitRow&) override { return unexpected(); }
  Result<ChildMoves> move_children(const SplitRow&, const core::CancelFlag&) override { return unexpected(); }
  Result<FinishStep> finish(const SplitRow&) override { return unexpected(); }

 private:
  static std::unexpected<SyncError> unexpected() {
    ADD_FAILURE() << "a split step was called";
    return std::unexpected(SyncError::not_found());
  }
};

// Split steps of a split that stays in moving: its mount point is on its way and each pass moves children
// (queues work) or not, as set.
class MovingSplit : public SplitSteps {
 public:
  bool moves_work = true;
  std::size_t moves = 0;

  Result<bool> ensure_unit(const SplitRow&) override { return true; }
  Result<split::Mount> ensure_mount(const SplitRow&) override { return split::Mount{split::Mount::Kind::Pending, {}}; }
  Result<ChildMoves> move_children(const SplitRow&, const core::CancelFlag&) override {
    ++moves;
    return ChildMoves{std::nullopt, moves_work, false};
  }
  Result<FinishStep> finish(const SplitRow&) override { return FinishStep{}; }
};

struct World : SharedUnitWorld {
  World() : SharedUnitWorld(41, 42) {}
  NoSplits no_splits;

  ItemId root_of(const core::Id16& unit) const {
    return ItemId{unit, unit == root_unit() ? root_node : shared_root};
  }
  // A new device of Yara's with an engine over it.
  std::shared_ptr<Engine> open_device(bool root_meta = true, std::string holder = "app-1") {
    return SharedUnitWorld::open_device(harness.add_device(yara), root_meta, std::move(holder));
  }

  // The untrashed mount points of the shared unit as `engine` stores them.
  static std::vector<tables::NodeRow> mount_points(Engine& engine, const core::Id16& mounted) {
    auto rows = engine.with_read([&](store::Connection& c) { return tables::mount_points_of(c, mounted); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<tables::NodeRow>{});
  }
  static std::size_t open_ops(Engine& engine, const core::Id16& unit) {
    auto rows = engine.with_read([&](store::Connection& c) { return outbox::open_outbox(c, unit); });
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }
};

std::size_t pulls_of(const SyncReport& report, const core::Id16& unit) {
  return static_cast<std::size_t>(
      std::ranges::count_if(report.pulls, [&](const PullReport& pull) { return pull.folder_id == unit; }));
}

// The world's two units, the one listed first failing its every pull (a pass that stopped at its error would
// leave the other alone).
struct FailingFirst {
  core::Id16 bad;
  core::Id16 good;
};
FailingFirst fail_the_first_unit(World& world) {
  const auto bad = std::min(world.root_unit(), world.shared_unit());
  const auto good = bad == world.root_unit() ? world.shared_unit() : world.root_unit();
  const std::string bad_path = "/api/v1/folders/" + bad.to_uuid_text();
  for (int i = 0; i < 50; ++i) world.harness.server().fail_next("GET", bad_path, 400, "bad_request");
  return {bad, good};
}

TEST(SyncPass, NoUnitsGiveAnEmptyReport) {
  Harness harness;
  const auto& ana = harness.add_account("ana@example.test");
  auto engine = harness.open(harness.add_device(ana));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  NoSplits steps;
  auto pass = sync_all(**engine, steps);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  EXPECT_EQ(*pass, SyncReport{});
}

TEST(SyncPass, AUnitWhosePullsFailDoesNotStopTheOthers) {
  World world;
  world.serve();
  auto phone = world.open_device(false);
  ASSERT_NE(phone, nullptr);
  const auto [bad, good] = fail_the_first_unit(world);
  auto op = create_folder(*phone, world.root_of(good), "nieuw");
  ASSERT_TRUE(op.has_value()) << op.error().message();

  SyncReport done;
  auto pass = sync_all(*phone, world.no_splits, &done);
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().kind(), SyncError::Kind::Api);
  EXPECT_EQ(pass.error().code(), "bad_request");
  EXPECT_EQ(done.failed_units, std::vector<core::Id16>{bad});

  // The other unit was pulled in both pull steps and its operation pushed.
  EXPECT_GE(pulls_of(done, good), 2u);
  ASSERT_EQ(done.pushes.size(), 1u);
  EXPECT_EQ(done.pushes[0].folder_id, good);
  ASSERT_EQ(done.pushes[0].outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OpResult::Done>(done.pushes[0].outcomes[0].result.value));
  EXPECT_EQ(World::open_ops(*phone, good), 0u);

  // The failure is on the failing unit: paused offline with a retry time, so the second pull step left it alone.
  EXPECT_EQ(phone->folder_status(bad).value(), FolderStatus::paused(PauseReason::Offline));
  EXPECT_EQ(pulls_of(done, bad), 1u);
  EXPECT_EQ(phone->folder_status(good).value(), FolderStatus::ok());

  // Once its retry time has come it is tried again, fails again, and the others still sync.
  world.harness.clock()->advance(10'000);
  auto again = sync_all(*phone, world.no_splits, &done);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(done.failed_units, std::vector<core::Id16>{bad});
  EXPECT_GE(pulls_of(done, good), 2u);
}

TEST(SyncPass, ItsOutcomeHandsBackTheReportBesideAUnitsErrorButNotBesideTheSessionsEnd) {
  World world;
  world.serve();
  auto phone = world.open_device(false);
  ASSERT_NE(phone, nullptr);
  const auto [bad, good] = fail_the_first_unit(world);
  auto outcome = sync_pass(*phone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_TRUE(outcome->first_unit_error.has_value());
  EXPECT_EQ(outcome->first_unit_error->code(), "bad_request");
  EXPECT_EQ(outcome->report.failed_units, std::vector<core::Id16>{bad});
  EXPECT_GE(pulls_of(outcome->report, good), 2u);

  world.harness.clock()->advance(3'600'000);
  world.harness.server().fail_next("GET", "/api/v1/folders/" + good.to_uuid_text(), 401, "unauthorized");
  world.harness.server().fail_next("GET", "/api/v1/folders/" + bad.to_uuid_text(), 401, "unauthorized");
  auto ended = sync_pass(*phone);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(login_needed(ended.error())) << ended.error().message();
}

TEST(SyncPass, AGoneSessionStopsThePassAtOnceWithNothingRecorded) {
  World world;
  world.serve();
  auto phone = world.open_device(false);
  ASSERT_NE(phone, nullptr);
  const auto first = std::min(world.root_unit(), world.shared_unit());
  const auto second = first == world.root_unit() ? world.shared_unit() : world.root_unit();
  auto op = create_folder(*phone, world.root_of(second), "nieuw");
  ASSERT_TRUE(op.has_value()) << op.error().message();
  world.harness.server().fail_next("GET", "/api/v1/folders/" + first.to_uuid_text(), 401, "unauthorized");
  world.harness.server().http().clear_requests();

  SyncReport done;
  auto pass = sync_all(*phone, world.no_splits, &done);
  ASSERT_FALSE(pass.has_value());
  EXPECT_TRUE(login_needed(pass.error())) << pass.error().message();
  EXPECT_TRUE(done.pulls.empty());
  EXPECT_TRUE(done.pushes.empty());
  EXPECT_TRUE(done.failed_units.empty());
  for (const auto& request : world.harness.server().http().requests()) {
    EXPECT_EQ(request.path.find(second.to_uuid_text()), std::string::npos) << request.path;
  }
  for (const auto& unit : {first, second}) EXPECT_EQ(phone->folder_status(unit).value(), FolderStatus::ok());
  EXPECT_EQ(World::open_ops(*phone, second), 1u);
}

TEST(SyncPassMounts, ASharedUnitGetsOneMountPointNamedAfterItsRootWithCollisionNumbering) {
  World world;
  // Yara already has a folder of that name in her root, in another case.
  world.root_chain.add_folder_node(world.root_chain.owner_device(), world.root_chain.new_node(), "VAKANTIE",
                                   world.root_node);
  world.serve();
  auto phone = world.open_device();
  ASSERT_NE(phone, nullptr);

  auto pass = sync_all(*phone, world.no_splits);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  EXPECT_EQ(pass->mounted, std::vector<core::Id16>{world.shared_unit()});
  EXPECT_TRUE(pass->duplicate_mounts.empty());
  EXPECT_TRUE(pass->mounts_refused.empty());
  EXPECT_TRUE(pass->failed_units.empty());
  EXPECT_EQ(pass->pulls.size(), 2u * 3u);  // two units, pulled twice and once more after the mount pass
  // The mount point went out within the same pass: pushed, and back from the server as a node.
  const auto points = World::mount_points(*phone, world.shared_unit());
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].folder_id, world.root_unit());
  EXPECT_EQ(points[0].parent_id, world.root_node);
  EXPECT_EQ(points[0].name, bytes_of("Vakantie (2)"));
  EXPECT_EQ(World::open_ops(*phone, world.root_unit()), 0u);
  EXPECT_TRUE(std::ranges::any_of(pass->pushes, [&](const PushReport& push) {
    return push.folder_id == world.root_unit() && push.outcomes.size() == 1 &&
           std::holds_alternative<OpResult::Done>(push.outcomes[0].result.value);
  }));

  // The next pass has nothing to mount, and neither has another device of hers, which finds the same node.
  auto again = sync_all(*phone, world.no_splits);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->mounted.empty());
  EXPECT_TRUE(again->pushes.empty());
  auto laptop = world.open_device();
  ASSERT_NE(laptop, nullptr);
  auto other = sync_all(*laptop, world.no_splits);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_TRUE(other->mounted.empty());
  const auto seen = World::mount_points(*laptop, world.shared_unit());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node_id, points[0].node_id);
}

TEST(SyncPassMounts, TwoDevicesLeaveOneMountPoint) {
  World world;
  world.serve();
  auto phone = world.open_device();
  auto laptop = world.open_device();
  ASSERT_NE(phone, nullptr);
  ASSERT_NE(laptop, nullptr);

  // The phone's mount pass queued a mount point, and its pass ended before the push (it went offline, say).
  auto queued = auto_mount(*phone);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_EQ(queued->mounted, std::vector<core::Id16>{world.shared_unit()});
  // Meanwhile the laptop's pass mounts the unit and pushes its mount point.
  auto first = sync_all(*laptop, world.no_splits);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->mounted, std::vector<core::Id16>{world.shared_unit()});
  const auto kept = World::mount_points(*laptop, world.shared_unit());
  ASSERT_EQ(kept.size(), 1u);

  // The phone's next pass pushes its own mount point too, finds two, and deletes the later one, its own.
  auto second = sync_all(*phone, world.no_splits);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_EQ(second->duplicate_mounts.size(), 1u);
  EXPECT_NE(second->duplicate_mounts[0].node_id, kept[0].node_id);
  EXPECT_TRUE(second->mounted.empty());
  // Then the laptop's pass finds one mount point: nothing to delete, nothing to mount.
  auto third = sync_all(*laptop, world.no_splits);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_TRUE(third->mounted.empty());
  EXPECT_TRUE(third->duplicate_mounts.empty());
  auto fourth = sync_all(*phone, world.no_splits);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  EXPECT_TRUE(fourth->mounted.empty());
  EXPECT_TRUE(fourth->duplicate_mounts.empty());

  // One mount point on both devices, the laptop's; the one deletion was queued by the phone alone.
  const auto on_phone = World::mount_points(*phone, world.shared_unit());
  const auto on_laptop = World::mount_points(*laptop, world.shared_unit());
  ASSERT_EQ(on_phone.size(), 1u);
  ASSERT_EQ(on_laptop.size(), 1u);
  EXPECT_EQ(on_phone[0].node_id, kept[0].node_id);
  EXPECT_EQ(on_laptop[0].node_id, kept[0].node_id);
  EXPECT_TRUE(first->duplicate_mounts.empty());
  EXPECT_EQ(World::open_ops(*phone, world.root_unit()), 0u);
  EXPECT_EQ(World::open_ops(*laptop, world.root_unit()), 0u);
}

TEST(SyncPass, SplitPassesThatQueueWorkAreEachFollowedByAPushAndAPullAtMostFourTimes) {
  World world;
  world.serve();
  auto phone = world.open_device(false);
  ASSERT_NE(phone, nullptr);
  auto split = phone->with_tx([&](store::WriteTx& tx) {
    return store::tables::insert_split(tx, SplitRow::make(world.root_of(world.root_unit()),
                                                   core::Id16::random(core::system_random()), bytes_of("F"), 5));
  });
  ASSERT_TRUE(split.has_value());

  struct Case {
    bool moves_work;
    std::size_t advances;
    std::size_t pull_steps;
  };
  for (const Case c : {Case{true, kSplitPasses, 2 + kSplitPasses}, Case{false, 1, 2}}) {
    SCOPED_TRACE(c.moves_work);
    MovingSplit steps;
    steps.moves_work = c.moves_work;
    auto pass = sync_all(*phone, steps);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    EXPECT_EQ(steps.moves, c.advances);
    EXPECT_EQ(pass->pulls.size(), 2 * c.pull_steps);  // two units per pull step
  }
}

TEST(SyncPass, CrossingMovesBetweenTwoUnitsGoThroughInOnePushOfAll) {
  World world;
  world.serve();
  auto phone = world.open_device(false);
  ASSERT_NE(phone, nullptr);
  // The folders made and sent by the phone (their empty block is on the server, as the moves' marks need).
  const auto made = [&](const ItemId& parent, std::string_view name) {
    auto op = create_folder(*phone, parent, name);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    auto row = phone->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op.value_or(0)); });
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->node_id : core::Id16{};
  };
  const auto to_shared = made(world.root_of(world.root_unit()), "heen");
  const auto to_root = made(world.root_of(world.shared_unit()), "terug");
  for (const auto& entry : push_all(*phone)) ASSERT_TRUE(entry.result.has_value()) << entry.result.error().message();
  // Folders only: nothing to fetch.
  const ContentFetch no_fetch = [](const ItemId&, std::uint64_t, const std::filesystem::path&,
                                   const core::CancelFlag&) -> Result<void> {
    return std::unexpected(SyncError::offline("geen inhoud nodig"));
  };
  core::CancelFlag cancel;
  auto there = move_across(*phone, {world.root_unit(), to_shared}, world.root_of(world.shared_unit()), std::nullopt,
                           cancel, no_fetch);
  ASSERT_TRUE(there.has_value()) << there.error().message();
  auto back = move_across(*phone, {world.shared_unit(), to_root}, world.root_of(world.root_unit()), std::nullopt,
                          cancel, no_fetch);
  ASSERT_TRUE(back.has_value()) << back.error().message();

  // Both units are move sources. The one pushed first holds its deletes until the other's push has landed
  // their creates, and goes once more; after that no source is ready and the push of all ends.
  const auto pushed = push_all(*phone);
  ASSERT_EQ(pushed.size(), 3u);
  for (const auto& entry : pushed) ASSERT_TRUE(entry.result.has_value()) << entry.result.error().message();
  EXPECT_NE(pushed[0].unit, pushed[1].unit);
  EXPECT_EQ(pushed[2].unit, pushed[0].unit);
  EXPECT_EQ(world.log.field_of("M16: bronnen van kruisende verplaatsingen nog een keer", "units"), "1");
  EXPECT_EQ(World::open_ops(*phone, world.root_unit()), 0u);
  EXPECT_EQ(World::open_ops(*phone, world.shared_unit()), 0u);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
