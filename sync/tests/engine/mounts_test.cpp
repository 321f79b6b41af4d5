// Mount planning against the loopback server: Yara's own unit is her root; Xander shares his unit "Vakantie"
// with her. Her engine pulls both, then plans mount points in her root unit.
#include "engine/mounts/mounts.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/account.h"
#include "kestrove/core/node.h"
#include "engine/pull/pull.h"
#include "kestrove/sync/names.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/model/codecs.h"
#include "store/tables/mounts.h"
#include "store/tables/pins.h"

#include "engine/harness.h"
#include "engine/shared_unit_world.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// Encodes the extra that turns a folder node into a mount point of the given unit. Tests put it
// straight into the root chain to get mount points that exist before the phone opens, without any
// outbox row.
core::Bytes mount_extra(const core::Id16& unit) {
  return core::node::extra::encode({core::ExtraMount{unit}});
}

// One world: Yara's root unit and Xander's shared unit on a fresh server; the chains may be extended before
// start() serves them and opens Yara's phone.
struct World : SharedUnitWorld {
  World() : SharedUnitWorld(31, 32) {}
  // Null until start() has run. The helpers below all go through it, so a test extends the chains,
  // calls start() and only then inserts rows or plans.
  std::shared_ptr<Engine> phone;

  // Returns void because ASSERT_NE can only be used in a void function. The value-returning
  // helpers below use EXPECT and a fallback value instead.
  void start() {
    serve();
    phone = open_device(harness.add_device(yara));
    ASSERT_NE(phone, nullptr);
  }

  // A failed read marks the test as failed and returns an empty list, so a caller that expects no
  // rows cannot pass by accident. Cancelled rows are not among those returned: the retry test
  // below finds one CreateMount here beside eleven cancelled ones.
  std::vector<OutboxRow> open_rows() {
    auto rows = phone->with_read([&](store::Connection& c) { return outbox::pending_outbox(c, root_unit()); });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<OutboxRow>{};
  }
  // Gives the new row's op id, which tests use to find the row again. On a failed write the test
  // is marked failed and the id is 0.
  std::int64_t insert(OutboxRow row) {
    auto op_id = phone->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(op_id.has_value());
    return op_id.value_or(0);
  }
  // An earlier CreateMount of the shared unit in `state`, created at `created_ms`.
  std::int64_t attempt(OpState state, std::int64_t created_ms, std::optional<std::string> error = std::nullopt) {
    // Each attempt gets a random node id, so ten attempts are ten different nodes. What ties them
    // together for the planner is the unit they mount.
    auto row = OutboxRow::make_mount(root_unit(), core::Id16::random(core::system_random()), shared_unit(),
                                     created_ms);
    row.parent_id = root_node;
    row.name = bytes_of("Vakantie");
    // State and error are written as given, without running the engine through the steps that lead
    // there. A retired attempt is Cancelled with kRetiredMountError as its error; a failed one is
    // Failed.
    row.state = state;
    row.error = std::move(error);
    return insert(std::move(row));
  }
  // Plans inside a read, so nothing is queued or cancelled and a test can call it repeatedly
  // between changes. An empty result means there was nothing to plan with; an error gives the same
  // empty result but also fails the test. `retry` names a unit to plan in spite of the retry
  // limit.
  std::optional<MountPlan> plan(std::optional<core::Id16> retry = std::nullopt) {
    auto planned = phone->with_read([&](store::Connection& c) {
      return plan_mounts(c, yara.user, harness.clock()->now_ms(), retry);
    });
    EXPECT_TRUE(planned.has_value()) << planned.error().message();
    return planned ? *planned : std::nullopt;
  }
};

// Returns copies in the order of the input, so the result stays valid when the argument is a
// temporary such as open_rows().
std::vector<OutboxRow> of_kind(const std::vector<OutboxRow>& rows, OpKind kind) {
  std::vector<OutboxRow> out;
  std::ranges::copy_if(rows, std::back_inserter(out), [&](const OutboxRow& row) { return row.kind == kind; });
  return out;
}

TEST(MountName, FreeNameWithCollisionNumbering) {
  // With " (2)" added this name would be 259 bytes. The cases below expect the fallback name then,
  // and it keeps the number: "Gedeelde map (2)", although plain "Gedeelde map" is free.
  const std::string long_name(255, 'a');
  struct Case {
    const char* what;
    std::string unit_name;
    std::vector<std::string> taken;  // names whose keys are taken
    std::string expected;
  };
  // Numbering starts at 2 and takes the first free number, so a taken "Vakantie (2)" does no harm
  // while "Vakantie" itself is free. The slash case takes its expected name from safe_mount_name,
  // so it checks that both agree, not what the replacement looks like.
  const std::vector<Case> cases{
      {"free", "Vakantie", {}, "Vakantie"},
      {"other names only", "Vakantie", {"Werk", "Vakantie (2)"}, "Vakantie"},
      {"taken in another case", "Vakantie", {"VAKANTIE"}, "Vakantie (2)"},
      {"base and (2) taken", "Vakantie", {"vakantie", "VAKANTIE (2)"}, "Vakantie (3)"},
      {"other normalisation form", "Caf\xC3\xA9", {"Cafe\xCC\x81"}, "Caf\xC3\xA9 (2)"},
      {"numbered form too long", long_name, {long_name}, "Gedeelde map (2)"},
      {"numbered fallback taken too", long_name, {long_name, "gedeelde map (2)"}, "Gedeelde map (3)"},
      {"nothing usable", "", {}, "Gedeelde map"},
      {"slash replaced", "a/b", {}, names::safe_mount_name("a/b")},
  };
  for (const auto& c : cases) {
    // mount_name compares keys, not names, so the set must hold name_key results. That is how
    // "VAKANTIE" blocks "Vakantie", and how an e with a combining accent blocks the
    // single-character form.
    std::set<std::string> taken;
    for (const auto& name : c.taken) taken.insert(names::name_key(name));
    EXPECT_EQ(mount_name(bytes_of(c.unit_name), taken), c.expected) << c.what;
  }
}

TEST(MountName, NotValidUtf8BecomesAValidName) {
  // The byte 0xFF never occurs in UTF-8. The test asks only for a valid name and leaves its exact
  // text open.
  const std::vector<std::uint8_t> raw{'V', 0xFF, 'k'};
  const auto name = mount_name(raw, {});
  EXPECT_TRUE(names::check_name(name).has_value()) << name;
  const auto second = mount_name(raw, {names::name_key(name)});
  EXPECT_TRUE(names::check_name(second).has_value()) << second;
  // Compares the keys because two names that differ only in case would still collide in the root.
  EXPECT_NE(names::name_key(second), names::name_key(name));
}

TEST(MountPlanning, SharedUnitGetsOneMountPointNamedAfterItsRoot) {
  World world;
  world.start();
  auto report = auto_mount(*world.phone);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->mounted, std::vector<core::Id16>{world.shared_unit()});
  EXPECT_TRUE(report->duplicate_mounts.empty());
  EXPECT_TRUE(report->mounts_refused.empty());

  // The report only names the unit, so the queued row is checked as well: its target, parent, name
  // and state, and that the node key is already wrapped at this point.
  const auto mounts = of_kind(world.open_rows(), OpKind::CreateMount);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_unit, world.shared_unit());
  EXPECT_EQ(mounts[0].parent_id, world.root_node);
  EXPECT_EQ(mounts[0].name, bytes_of("Vakantie"));
  EXPECT_EQ(mounts[0].state, OpState::Queued);
  EXPECT_TRUE(mounts[0].wrapped_node_key.has_value());

  // Planned again, the unit is a known mount target: nothing more is queued.
  auto again = auto_mount(*world.phone);
  ASSERT_TRUE(again.has_value());
  // Equal to a default report: the unit appears neither as mounted again nor as refused or held
  // back.
  EXPECT_EQ(*again, model::MountReport{});
  EXPECT_EQ(of_kind(world.open_rows(), OpKind::CreateMount).size(), 1u);
}

TEST(MountPlanning, NameAvoidsNamesInTheRootInAnyCase) {
  World world;
  const auto folder = world.root_chain.new_node();
  const auto file = world.root_chain.new_node();
  // Folders and files take names from the same set. The folder "VAKANTIE" blocks the plain name
  // and the file "vakantie (2)" blocks the first number, which leaves "Vakantie (3)".
  world.root_chain.add_folder_node(world.root_chain.owner_device(), folder, "VAKANTIE", world.root_node);
  world.root_chain.add_file(world.root_chain.owner_device(), file, "vakantie (2)", world.root_node);
  world.start();
  auto report = auto_mount(*world.phone);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const auto mounts = of_kind(world.open_rows(), OpKind::CreateMount);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].name, bytes_of("Vakantie (3)"));
}

TEST(MountPlanning, UnitOwnedHereOrReleasedIsNotPlanned) {
  World world;
  world.start();
  auto plan = world.plan();
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->candidates.size(), 1u);  // the root unit, owned here, is never one
  EXPECT_EQ(plan->candidates[0].unit, world.shared_unit());
  EXPECT_EQ(plan->candidates[0].name, bytes_of("Vakantie"));
  EXPECT_EQ(plan->root_node, world.root_node);
  EXPECT_TRUE(plan->writable);
  EXPECT_FALSE(plan->waiting);

  ASSERT_TRUE(world.phone->release_unit(world.shared_unit()).has_value());
  plan = world.plan();
  // After the release there is still a plan, only without candidates. That differs from the last
  // check of this test, where there is no plan at all.
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->candidates.empty());

  // Without meta "root_folder" there is nothing to plan with.
  auto cleared = world.phone->with_tx(
      [&](store::WriteTx& tx) { return tables::set_meta(tx, kMetaRootFolder, "geen uuid"); });
  ASSERT_TRUE(cleared.has_value());
  // The stored text cannot be read as an id. plan() itself expects the read to succeed, so this is
  // an empty result and not an error.
  EXPECT_FALSE(world.plan().has_value());
}

// Two devices of Yara each mounted the unit: the mount point whose first version came later is deleted.
TEST(MountPlanning, SecondMountPointOfOneUnitIsDeleted) {
  World world;
  auto a = world.root_chain.new_node();
  auto b = world.root_chain.new_node();
  // The later mount point has the smaller id, so the order by first version is what keeps the earlier one.
  const auto earlier = std::max(a, b);
  const auto later = std::min(a, b);
  // A second writer stands for the other device. The order of the two add_content calls below
  // decides which mount point has the earlier first version; swapping them would turn the expected
  // result around.
  const auto laptop = world.root_chain.make_device(world.root_chain.owner());
  world.root_chain.add_writer(laptop);
  const auto mount_spec = [&](const core::Id16& node, std::string name) {
    return kestrove::test::NodeSpec{.node = node, .name = std::move(name), .parent = world.root_node,
                                    .kind = core::NodeMeta::kKindFolder, .extra = mount_extra(world.shared_unit())};
  };
  world.root_chain.add_content(world.root_chain.owner_device(), {mount_spec(earlier, "Vakantie")});
  world.root_chain.add_content(laptop, {mount_spec(later, "Vakantie (2)")});
  world.start();

  auto report = auto_mount(*world.phone);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->duplicate_mounts, (std::vector<model::ItemId>{{world.root_unit(), later}}));
  // The mount point that stays already mounts the unit, so no CreateMount is queued in place of
  // the deleted one.
  EXPECT_TRUE(report->mounted.empty());
  const auto rows = world.open_rows();
  const auto deletes = of_kind(rows, OpKind::Delete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].node_id, later);
  EXPECT_TRUE(of_kind(rows, OpKind::CreateMount).empty());

  // The delete is open: the next run does not queue another.
  auto again = auto_mount(*world.phone);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->duplicate_mounts.empty());
  EXPECT_EQ(of_kind(world.open_rows(), OpKind::Delete).size(), 1u);

  // A delete of it that ended in conflict is cancelled, and a new one is planned in the same run.
  const auto conflicted = world.open_rows();
  auto plan = world.plan();
  ASSERT_TRUE(plan.has_value());
  // An open delete keeps the duplicate out of the plan. Once the same row is in conflict, the
  // duplicate comes back.
  EXPECT_TRUE(plan->duplicates.empty());
  auto moved = world.phone->with_tx([&](store::WriteTx& tx) {
    return outbox::set_outbox_state(tx, of_kind(conflicted, OpKind::Delete)[0].op_id, OpState::Conflict,
                                    std::nullopt);
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  plan = world.plan();
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->duplicates.size(), 1u);
  EXPECT_EQ(plan->duplicates[0].node_id, later);
  // Planning only reads, so the conflicted row is unchanged here. The plan hands over its op id as
  // the one to cancel when the new delete is queued.
  EXPECT_EQ(plan->stale_ops, std::vector<std::int64_t>{of_kind(conflicted, OpKind::Delete)[0].op_id});
}

TEST(MountPlanning, RetryLimitHoldsBackAUnitWhoseAttemptsKeepFailing) {
  // One hour in milliseconds. Ages below are subtracted from the clock's now, so a negative age
  // puts the attempt in the future.
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    const char* what;
    int retired;
    std::optional<std::int64_t> failed_age_ms;  // none: no failed attempt
    bool as_retry_unit;
    bool exhausted;
  };
  // A unit is held back only with ten retired attempts and a failed one younger than the window.
  // The window's edge is exclusive: at kMountRetryWindowMs - 1 the unit is exhausted, at exactly
  // kMountRetryWindowMs it is a candidate again. A failure dated in the future does not count, and
  // neither does the limit for a unit being retried.
  const std::vector<Case> cases{
      {"9 retired, failed an hour ago", 9, kHour, false, false},
      {"10 retired, failed an hour ago", 10, kHour, false, true},
      {"10 retired, failed just inside the window", 10, kMountRetryWindowMs - 1, false, true},
      {"10 retired, failed 24 hours ago", 10, kMountRetryWindowMs, false, false},
      {"10 retired, no failed attempt", 10, std::nullopt, false, false},
      {"10 retired, failed attempt in the future", 10, -kHour, false, false},
      {"10 retired, failed an hour ago, retried", 10, kHour, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, since attempts left by an earlier case would add to the count.
    World world;
    world.start();
    const auto now = world.harness.clock()->now_ms();
    for (int i = 0; i < c.retired; ++i) {
      world.attempt(OpState::Cancelled, now - 10 * kHour, std::string(tables::kRetiredMountError));
    }
    std::optional<std::int64_t> failed;
    if (c.failed_age_ms) failed = world.attempt(OpState::Failed, now - *c.failed_age_ms);
    const auto plan = world.plan(c.as_retry_unit ? std::optional(world.shared_unit()) : std::nullopt);
    ASSERT_TRUE(plan.has_value());
    if (c.exhausted) {
      EXPECT_TRUE(plan->candidates.empty());
      EXPECT_EQ(plan->exhausted, std::vector<core::Id16>{world.shared_unit()});
      continue;
    }
    EXPECT_TRUE(plan->exhausted.empty());
    ASSERT_EQ(plan->candidates.size(), 1u);
    // Only the failed attempt is listed, not the retired ones. With no failed attempt the list is
    // empty even after ten retired ones.
    EXPECT_EQ(plan->candidates[0].failed_ops,
              failed ? std::vector<std::int64_t>{*failed} : std::vector<std::int64_t>{});
  }
}

TEST(MountPlanning, ExhaustedUnitIsRefusedUntilRetriedByHand) {
  World world;
  world.start();
  const auto now = world.harness.clock()->now_ms();
  // Ten retired attempts and a failure one minute old: the exhausted case of the test above, now
  // taken through auto_mount, which reports the unit as refused.
  for (int i = 0; i < 10; ++i) world.attempt(OpState::Cancelled, now - 5'000'000, std::string(tables::kRetiredMountError));
  const auto failed = world.attempt(OpState::Failed, now - 60'000);

  auto report = auto_mount(*world.phone);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->mounts_refused, std::vector<core::Id16>{world.shared_unit()});
  EXPECT_TRUE(report->mounted.empty());

  auto retried = retry_unit_mount(*world.phone, world.shared_unit());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_TRUE(*retried);
  // Read by op id, since a cancelled row no longer shows up in open_rows(). The failed attempt now
  // has the same state and error as the ten retired ones.
  auto old = world.phone->with_read([&](store::Connection& c) { return outbox::get_outbox(c, failed); });
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->state, OpState::Cancelled);
  EXPECT_EQ((*old)->error, std::string(tables::kRetiredMountError));
  const auto mounts = of_kind(world.open_rows(), OpKind::CreateMount);
  ASSERT_EQ(mounts.size(), 1u);  // the new attempt; the failed one is retired
  EXPECT_EQ(mounts[0].state, OpState::Queued);
  // The failed attempt's pending name did not count as taken.
  EXPECT_EQ(mounts[0].name, bytes_of("Vakantie"));

  // Now queued, the unit is a known target: a second retry does nothing.
  auto twice = retry_unit_mount(*world.phone, world.shared_unit());
  ASSERT_TRUE(twice.has_value());
  // False means nothing was queued, which is a normal outcome and not an error.
  EXPECT_FALSE(*twice);
}

TEST(MountPlanning, ReadOnlyRootRefusesAndUnloadedMountedUnitHoldsBack) {
  {
    SCOPED_TRACE("read-only root");
    World world;
    world.start();
    auto root = world.phone->with_read(
        [&](store::Connection& c) { return tables::get_folder(c, world.root_unit()); });
    ASSERT_TRUE(root.has_value() && root->has_value());
    // Changes a copy of the stored row, so the upsert writes the other columns back as they were.
    auto row = **root;
    row.read_only = true;
    ASSERT_TRUE(world.phone->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row); }));
    auto report = auto_mount(*world.phone);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->mounts_refused, std::vector<core::Id16>{world.shared_unit()});
    EXPECT_TRUE(report->mounted.empty());
    EXPECT_TRUE(world.open_rows().empty());
  }
  {
    SCOPED_TRACE("a mounted unit never loaded");
    World world;
    // A unit for which no chain is served. The root chain has a mount point for it, and the fresh
    // folder row below makes it known to the phone without any content.
    const auto unloaded = core::Id16::random(core::system_random());
    world.root_chain.add_content(world.root_chain.owner_device(),
                                 {kestrove::test::NodeSpec{.node = world.root_chain.new_node(),
                                                           .name = "Later",
                                                           .parent = world.root_node,
                                                           .kind = core::NodeMeta::kKindFolder,
                                                           .extra = mount_extra(unloaded)}});
    world.start();
    ASSERT_TRUE(world.phone->with_tx([&](store::WriteTx& tx) {
      return tables::upsert_folder(tx, tables::FolderRow::fresh(unloaded, false));
    }));
    auto report = auto_mount(*world.phone);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // The unit held back is the shared one, not the unloaded one. It is reported as held back,
    // where the read-only root above gives refused; in both cases no row is queued.
    EXPECT_EQ(report->mounts_held_back, std::vector<core::Id16>{world.shared_unit()});
    EXPECT_TRUE(report->mounted.empty());
    EXPECT_TRUE(world.open_rows().empty());
    // The log entry is looked up by its message text, so rewording that message in the engine
    // means changing it here too.
    EXPECT_EQ(world.log.field_of("gedeelde mappen wachten op een eenheid die nog niet geladen is", "count"), "1");
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
