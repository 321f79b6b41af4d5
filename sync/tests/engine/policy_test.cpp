// Content policy: a node's own policy, inheritance up the tree and across mount points, the feed row of a
// change, the materialized mark, and when content may be evicted.
#include <gtest/gtest.h>

#include "engine/intake_fixture.h"
#include "engine/items/feed.h"
#include "engine/items/policy.h"
#include "store/tables/feed.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// The helpers turn engine calls into plain values, so a test reads as policies set and policies
// seen. A failing call is recorded as a test failure and the helper still returns a fallback
// value.
class PolicyTest : public IntakeTest {
 protected:
  // Tests take two readings and compare them: the difference is the number of feed rows appended
  // in between.
  std::uint64_t cursor_now() {
    auto cursor = engine_->with_read(
        [](store::Connection& connection) { return store::tables::feed_cursor(connection); });
    EXPECT_TRUE(cursor.has_value());
    return cursor.value_or(0);
  }
  // Reads only the node's own row, without inheritance, so an empty result means that no policy is
  // stored there. A failed read also comes back empty, but then the expectation above has already
  // failed.
  std::optional<ContentPolicy> stored(const core::Id16& unit, const core::Id16& node) {
    auto row = engine_->with_read(
        [&](store::Connection& connection) { return store::tables::get_node(connection, unit, node); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? policy_of_code((*row)->policy) : std::nullopt;
  }
  // The fallback is also a legal answer, so only the expectation tells a failed lookup from a real
  // online-only result.
  ContentPolicy effective(const core::Id16& unit, const core::Id16& node) {
    auto got = effective_policy(*engine_, {unit, node});
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(ContentPolicy::OnlineOnly);
  }
  // A failed assertion leaves this helper only; the calling test runs on.
  void set(const core::Id16& unit, const core::Id16& node, std::optional<ContentPolicy> policy) {
    auto done = set_policy(*engine_, {unit, node}, policy);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

// The walk from the file goes through deep and other_root_, then over to mount_ and root_ in the
// mounting unit. Policies are set from the far end to the near one and alternate, so each
// expectation can only hold if the newest, nearer policy wins.
TEST_F(PolicyTest, ANodeInheritsThroughItsFoldersAndAcrossTheMountPoint) {
  const auto deep = id(0xE1), file = id(0xE2);
  put_node(other_, deep, other_root_, "diep", 2);
  put_node(other_, file, deep, "f", 1);
  // Nothing decides: the engine's default (online only for this engine).
  EXPECT_EQ(effective(other_, file), ContentPolicy::OnlineOnly);
  // The mounting folder's policy reaches through the mounted unit's root.
  set(unit_, root_, ContentPolicy::AlwaysLocal);
  EXPECT_EQ(effective(other_, file), ContentPolicy::AlwaysLocal);
  // A nearer policy wins, and a node's own wins over its parent's.
  set(unit_, mount_, ContentPolicy::OnlineOnly);
  EXPECT_EQ(effective(other_, file), ContentPolicy::OnlineOnly);
  set(other_, deep, ContentPolicy::AlwaysLocal);
  EXPECT_EQ(effective(other_, file), ContentPolicy::AlwaysLocal);
  set(other_, file, ContentPolicy::OnlineOnly);
  EXPECT_EQ(effective(other_, file), ContentPolicy::OnlineOnly);

  // An unknown node is an error and does not get the default.
  auto missing = effective_policy(*engine_, {other_, id(0x66)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

TEST_F(PolicyTest, TheFirstUnvisitedMountPointLeadsAndAMountCycleEndsWithTheDefault) {
  // A third unit that mounts other_ as well, with a lower id than unit_: its mount point comes first.
  const auto first = id(0x90), first_root = id(0x91), first_mount = id(0x92);
  put_unit(first, first_root, false);
  put_node(first, first_mount, first_root, "ook hier", 2, other_);
  set(first, first_mount, ContentPolicy::AlwaysLocal);
  set(unit_, mount_, ContentPolicy::OnlineOnly);
  // The two mount points carry opposite policies, so the answer shows which one was followed.
  EXPECT_EQ(effective(other_, other_root_), ContentPolicy::AlwaysLocal);
  // In the trash it leads nowhere.
  put_node(first, first_mount, first_root, "ook hier", 2, other_, true);
  EXPECT_EQ(effective(other_, other_root_), ContentPolicy::OnlineOnly);

  // other_ mounts unit_ back: the walk up from unit_ goes into other_, then would enter unit_ again, and stops.
  set(unit_, mount_, std::nullopt);
  // mount_ was cleared first: with its online-only policy left in place, the next result could not
  // be told from the default.
  put_node(other_, id(0x93), other_root_, "terug", 2, unit_);
  EXPECT_EQ(effective(unit_, file_), ContentPolicy::OnlineOnly);
  set(other_, other_root_, ContentPolicy::AlwaysLocal);
  // The walk does reach other_root_ before it stops; the cycle cuts off only the second entry into
  // unit_.
  EXPECT_EQ(effective(unit_, file_), ContentPolicy::AlwaysLocal);
}

TEST_F(PolicyTest, AMissingParentContinuesFromTheRoot) {
  // The parent id 0x77 has no row, so the walk cannot climb by parent and goes on at the unit's
  // root.
  const auto stray = id(0xE1);
  put_node(unit_, stray, id(0x77), "zwerver", 1);
  set(unit_, root_, ContentPolicy::AlwaysLocal);
  EXPECT_EQ(effective(unit_, stray), ContentPolicy::AlwaysLocal);
  // A root whose own parent row is missing falls back to the default.
  put_node(unit_, root_, id(0x78), "", 2);
  // Going on from the root would lead back to this same node, so the walk ends here. The expected
  // default also relies on the put leaving root_ without the policy set above, since a node's own
  // policy would win.
  EXPECT_EQ(effective(unit_, root_), ContentPolicy::OnlineOnly);
}

TEST_F(PolicyTest, OnlyAChangeOfTheStoredPolicyWritesAndAppendsOneFeedRow) {
  // The steps run in order on one node, and each count depends on what the step before left
  // stored.
  struct Step {
    std::string_view label;
    std::optional<ContentPolicy> policy;
    // How far the feed cursor must move during this step.
    std::uint64_t feed_rows;
  };
  // The stored policy is compared, not the effective one: setting online only on a node without a
  // policy writes a row, although the effective answer stays the same.
  const Step steps[] = {
      {"clearing nothing", std::nullopt, 0},
      {"setting", ContentPolicy::OnlineOnly, 1},
      {"the same again", ContentPolicy::OnlineOnly, 0},
      {"the other one", ContentPolicy::AlwaysLocal, 1},
      {"clearing", std::nullopt, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    const auto before = cursor_now();
    set(unit_, file_, step.policy);
    EXPECT_EQ(cursor_now(), before + step.feed_rows);
    EXPECT_EQ(stored(unit_, file_), step.policy);
  }
  auto missing = set_policy(*engine_, {unit_, id(0x66)}, ContentPolicy::OnlineOnly);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

// Three conditions must hold together: the content is marked as on the disk, no outbox operation
// is pending, and the effective policy is online only. Each part below changes one of them and
// leaves the others fulfilled.
TEST_F(PolicyTest, ContentMayBeEvictedOnlyWhenPresentIdleAndOnlineOnly) {
  auto absent = mark_materialized(*engine_, {unit_, id(0x66)}, true);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), SyncError::Kind::NotFound);
  auto unknown = evictable(*engine_, {unit_, id(0x66)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);

  const auto evict = [&] {
    auto got = evictable(*engine_, {unit_, file_});
    EXPECT_TRUE(got.has_value());
    return got.value_or(true);
  };
  EXPECT_FALSE(evict()) << "not on the disk";
  ASSERT_TRUE(mark_materialized(*engine_, {unit_, file_}, true));
  EXPECT_TRUE(evict());
  set(unit_, root_, ContentPolicy::AlwaysLocal);
  EXPECT_FALSE(evict()) << "always local from above";
  set(unit_, file_, ContentPolicy::OnlineOnly);
  // The node's own policy outranks the root's and stays in place for the loop below, so there only
  // the outbox decides.
  EXPECT_TRUE(evict());

  for (const auto state : {OpState::Queued, OpState::Uploading, OpState::Committing, OpState::Conflict,
                           OpState::Failed}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto op = OutboxRow::make(unit_, file_, OpKind::Modify, 5);
    op.state = state;
    const auto op_id = insert(op);
    EXPECT_FALSE(evict());
    // Moving the operation to state 4 releases the content, so the next round starts again from an
    // evictable node.
    sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(op_id));
    EXPECT_TRUE(evict());
  }
  // With no pending operation and an online-only policy, only the cleared mark can make the answer
  // false.
  ASSERT_TRUE(mark_materialized(*engine_, {unit_, file_}, false));
  EXPECT_FALSE(evict());
}

// The default is an option given when the engine is opened, so this test opens its own engine
// instead of using the fixture's.
TEST(PolicyDefault, AnEngineOpenedAlwaysLocalGivesThatWhereNothingDecides) {
  Harness harness;
  const auto& account = harness.add_account("bo@example.test");
  auto& device = harness.add_device(account);
  auto engine = harness.open(device, {.default_always_local = true});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // Only ids and kind are filled in; no policy is set on the row, which leaves the decision to the
  // engine's default.
  store::tables::NodeRow row;
  row.folder_id = id(0xA1);
  row.node_id = id(0xB1);
  row.kind = 2;
  // Folder and node are written in one transaction, and an error from the folder returns before
  // the node is tried.
  auto put = (*engine)->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto folder = store::tables::upsert_folder(tx, store::tables::FolderRow::fresh(row.folder_id, true)); !folder) {
      return folder;
    }
    return store::tables::upsert_node(tx, row);
  });
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto got = effective_policy(**engine, {row.folder_id, row.node_id});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ContentPolicy::AlwaysLocal);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
