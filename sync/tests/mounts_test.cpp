/*
 * Exercises the table functions that deal with mounts: finding nodes that mount a unit, writing
 * feed rows for them, reading and retiring mount operations in the outbox, and deriving id remaps
 * from operations that gave a node a new id. Tests seed rows through fixture helpers or raw SQL,
 * call the function inside `tx` when it writes or `read` when it only looks, and compare results
 * or count rows. `Mounts` supplies three units and the seeding helpers, and the other two fixtures
 * build on it.
 */
#include "store/tables/mounts.h"

#include <set>

#include <gtest/gtest.h>

#include "nodes_test_fixture.h"
#include "store/outbox/tables.h"
#include "store/tables/feed.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::store::tables {
namespace {

using namespace test;

// Gives an SQLite blob literal that can be pasted into a statement. The high half of a byte comes
// first: 0x1F becomes digits[1] and digits[15], so 1F.
std::string hex(const core::Id16& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "x'";
  for (auto b : id.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

class Mounts : public StoreTest {
 protected:
  void SetUp() override {
    for (const auto& unit : {kRoot, kA, kB}) add_unit(unit);
  }
  void mount_point(const core::Id16& unit, std::uint8_t node_byte, const core::Id16& mounted, bool trashed = false,
                   std::uint64_t version = 1) {
    auto row = node(unit, id(node_byte), version);
    row.mount = mounted;
    row.trashed = trashed;
    put(row);
  }
  // Inserts an outbox row and gives its op id.
  std::int64_t op(const core::Id16& unit, const core::Id16& node_id, int kind, int state,
                  std::optional<core::Id16> effective = std::nullopt, int successor = 0, const char* error = nullptr) {
    sql("INSERT INTO outbox (folder_id, node_id, effective_node_id, successor, kind, state, created_ms, error) "
        "VALUES (" +
        hex(unit) + ", " + hex(node_id) + ", " + (effective ? hex(*effective) : "NULL") + ", " +
        std::to_string(successor) + ", " + std::to_string(kind) + ", " + std::to_string(state) + ", 0, " +
        (error ? "'" + std::string(error) + "'" : "NULL") + ")");
    // The row just inserted is taken to have the highest op_id, which holds while ids grow and
    // nothing else writes in between.
    return scalar("SELECT max(op_id) FROM outbox");
  }
  const core::Id16 kRoot = id(1);
  const core::Id16 kA = id(2);
  const core::Id16 kB = id(3);
};

TEST_F(Mounts, MountTargetsAndPointsLeaveOutTheTrash) {
  mount_point(kRoot, 0x20, kA);
  mount_point(kRoot, 0x10, kA, false, 4);
  mount_point(kB, 0x05, kA, false, 6);
  mount_point(kRoot, 0x30, kB, /*trashed=*/true);
  auto targets = ok(read([](Connection& c) { return mount_targets(c); }));
  EXPECT_EQ(targets, std::vector<core::Id16>{kA});

  auto points = ok(read([&](Connection& c) { return mount_points_of(c, kA); }));
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].node_id, id(0x10));
  EXPECT_EQ(points[1].node_id, id(0x20));
  // Folder goes before node id in the order: the point in kB comes last although 0x05 is the
  // lowest node id.
  EXPECT_EQ(points[2].folder_id, kB);
  EXPECT_EQ(ok(read([&](Connection& c) { return mount_points_of(c, kB); })).size(), 0u);

  auto first = ok(read([&](Connection& c) { return live_node_with_mount(c, kRoot, kA); }));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->node_id, id(0x10));
  EXPECT_EQ(ok(read([&](Connection& c) { return live_node_with_mount(c, kRoot, kB); })), std::nullopt);
}

TEST_F(Mounts, NoteMountsOfAppendsOneRowPerLivePoint) {
  ASSERT_TRUE(tx([&](WriteTx& t) { return note_mounts_of(t, kA); }).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM changes_feed"), 0);
  mount_point(kRoot, 0x10, kA, false, 4);
  mount_point(kRoot, 0x11, kA, true, 5);
  mount_point(kB, 0x12, kA, false, 6);
  ASSERT_TRUE(tx([&](WriteTx& t) { return note_mounts_of(t, kA); }).has_value());
  auto rows = ok(read([](Connection& c) { return feed_after(c, 0, 10); }));
  ASSERT_EQ(rows.size(), 2u);
  // A feed row carries the folder and version of the mounting node. The trashed 0x11 with version
  // 5 leaves neither a row nor a gap in the numbering.
  EXPECT_EQ(rows[0], (FeedRow{1, kRoot, id(0x10), kFeedUpdated, 4}));
  EXPECT_EQ(rows[1], (FeedRow{2, kB, id(0x12), kFeedUpdated, 6}));
}

TEST_F(Mounts, ClearFailedMountRetiresOnlyFailedMountOperations) {
  // Kind 7 with state 6 is the failed mount. The other two rows differ from it in one value each,
  // `queued` in state and `failed_file` in kind, so both conditions are tested.
  const auto failed = op(kRoot, id(0x10), 7, 6);
  const auto queued = op(kRoot, id(0x11), 7, 1);
  const auto failed_file = op(kRoot, id(0x12), 1, 6);
  auto clear = [&](std::int64_t op_id) { return ok(tx([&](WriteTx& t) { return clear_failed_mount(t, op_id); })); };
  EXPECT_TRUE(clear(failed));
  EXPECT_FALSE(clear(failed));
  EXPECT_FALSE(clear(queued));
  EXPECT_FALSE(clear(failed_file));
  // Retiring keeps the row. The error text matters, because a row in state 7 with another error
  // still counts as live.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE state = 7 AND error = 'koppelpunt_opnieuw'"), 1);
}

class MountOps_ : public Mounts {
 protected:
  // A CreateMount operation in `unit` for `mounted`, moved to `state` with `error`; gives its op id.
  std::int64_t mount_op(const core::Id16& unit, const core::Id16& mounted, int state, std::int64_t created_ms = 0,
                        const char* error = nullptr) {
    // The counter gives each operation its own node id, so no two rows of a test share one.
    auto row = outbox::OutboxRow::make_mount(unit, id(0x70, static_cast<std::uint8_t>(++count_)), mounted, created_ms);
    const auto op_id = ok(tx([&](WriteTx& t) { return insert_outbox(t, row); }));
    sql("UPDATE outbox SET state = " + std::to_string(state) +
        ", error = " + (error ? "'" + std::string(error) + "'" : "NULL") + " WHERE op_id = " + std::to_string(op_id));
    return op_id;
  }
  MountOps ops() {
    return ok(read([](Connection& c) { return mount_ops_by_unit(c); }));
  }
  int count_ = 0;
};

TEST_F(MountOps_, OperationsCountAsLiveFailedOrRetired) {
  const auto done = mount_op(kRoot, kA, 4);
  const auto failed = mount_op(kRoot, kA, 6, 500);
  auto before = ops();
  EXPECT_EQ(before.live, std::set<core::Id16>{kA});
  // The three fields are the ids of the failed operations, the latest created_ms among them and
  // the number retired. Retiring the failed one below turns {failed}, 500, 0 into {}, 0, 1.
  EXPECT_EQ(before.attempts[kA], (MountAttempts{{failed}, 500, 0}));

  EXPECT_TRUE(ok(tx([&](WriteTx& t) { return clear_failed_mount(t, failed); })));
  auto after = ops();
  EXPECT_EQ(after.attempts[kA], (MountAttempts{{}, 0, 1}));

  // Failed only: not live, so a known target only when a node mounts it (a trashed one counts).
  const auto failed_b1 = mount_op(kRoot, kB, 6, 900);
  const auto failed_b2 = mount_op(kRoot, kB, 6, 300);
  mount_op(kRoot, kB, 7, 0, "anders");  // cancelled for another reason: live
  // 900 belongs to the operation inserted first, so the time is the maximum and not that of the
  // last row. The 'anders' row adds to neither the failed ids nor the retired count.
  EXPECT_EQ(ok(read([](Connection& c) { return mount_attempts(c); }))[kB],
            (MountAttempts{{failed_b1, failed_b2}, 900, 0}));
  EXPECT_EQ(ok(read([](Connection& c) { return known_mount_targets(c); })), (std::set<core::Id16>{kA, kB}));

  // Now just the two failed rows name kB, which is not enough to keep it known. kA stays through
  // its operation in state 4.
  sql("DELETE FROM outbox WHERE folder_id = " + hex(kRoot) + " AND error = 'anders'");
  EXPECT_EQ(ok(read([](Connection& c) { return known_mount_targets(c); })), (std::set<core::Id16>{kA}));
  mount_point(kRoot, 0x30, kB, /*trashed=*/true);
  EXPECT_EQ(ok(read([](Connection& c) { return known_mount_targets(c); })), (std::set<core::Id16>{kA, kB}));
  EXPECT_EQ(ok(read([](Connection& c) { return mount_targets(c); })), std::vector<core::Id16>{});

  // One mount operation whose `extra` cannot be read fails the whole listing instead of being left
  // out of it.
  sql("UPDATE outbox SET extra = x'01' WHERE op_id = " + std::to_string(done));
  auto refused = read([](Connection& c) { return mount_ops_by_unit(c); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kColumnText);
}

TEST_F(MountOps_, LatestMountOpSkipsNewerOperationsForOtherUnits) {
  EXPECT_EQ(ok(read([&](Connection& c) { return latest_mount_op(c, kRoot, kA); })), std::nullopt);
  mount_op(kRoot, kA, 6);
  const auto wanted = mount_op(kRoot, kA, 4);
  mount_op(kRoot, kB, 1);
  mount_op(kB, kA, 1);  // another folder
  auto latest = ok(read([&](Connection& c) { return latest_mount_op(c, kRoot, kA); }));
  ASSERT_TRUE(latest.has_value());
  // The last two rows have higher op ids, but one mounts kB and the other lies in folder kB, so
  // neither may win.
  EXPECT_EQ(latest->op_id, wanted);
  EXPECT_EQ(latest->mount_unit, kA);
}

// Runs the recording of remaps for kRoot against a view the test controls. Ids in `live_` count as
// live and as known, ids in `listed_` as known only. The sets are read anew on each `record()`, so
// a test can change them between calls.
class Remaps : public Mounts {
 protected:
  std::uint32_t record() {
    RemapView view{[&](const core::Id16& n) { return live_.contains(n); },
                   [&](const core::Id16& n) { return live_.contains(n) || listed_.contains(n); }};
    return ok(tx([&](WriteTx& t) { return record_observed_remaps(t, kRoot, view); }));
  }
  RemapMap stored() {
    return ok(read([&](Connection& connection) { return persisted_remap(connection, kRoot); }));
  }
  void store_remap(const core::Id16& from, const core::Id16& to) {
    sql("INSERT INTO remaps (folder_id, from_id, to_id) VALUES (" + hex(kRoot) + ", " + hex(from) + ", " + hex(to) +
        ")");
  }
  std::set<core::Id16> live_;
  std::set<core::Id16> listed_;
  const core::Id16 a = id(0xA0), b = id(0xB0), c = id(0xC0);
};

TEST_F(Remaps, OnlySettledSuccessorsOfThisUnitAreObserved) {
  // The old ids stay out of `live_`, since a live old id is never remapped, and both targets are
  // in it. That leaves the state, successor, unit and ids of each row to decide.
  live_ = {b, c};
  op(kRoot, a, 1, 3, b, 1);                // new id, committing: counts
  op(kRoot, id(0xA1), 1, 3, c, 2);         // merge, committing: not yet
  op(kRoot, id(0xA2), 1, 4, c, 0);         // no successor
  op(kRoot, id(0xA3), 1, 6, c, 1);         // failed
  op(kA, id(0xA4), 1, 4, c, 1);            // another unit
  op(kRoot, id(0xA5), 1, 4, id(0xA5), 1);  // same id
  op(kRoot, id(0xA6), 1, 4, c, 2);         // merge, done: counts
  EXPECT_EQ(record(), 2u);
  EXPECT_EQ(stored(), (RemapMap{{a, b}, {id(0xA6), c}}));
  EXPECT_EQ(record(), 0u);  // nothing twice
}

TEST_F(Remaps, ChainsResolveAndCyclesAreSkipped) {
  live_ = {b};
  op(kRoot, a, 1, 4, b, 1);
  op(kRoot, b, 1, 4, a, 1);  // would close a cycle
  EXPECT_EQ(record(), 1u);
  EXPECT_EQ(stored(), (RemapMap{{a, b}}));

  // With a to b stored and b gone, a later (a, c) continues the chain from b.
  live_ = {c};
  op(kRoot, a, 1, 4, c, 1);
  // The stored row for a is left as it is and the new pair goes in under b, so following a leads
  // through b to c.
  EXPECT_EQ(record(), 1u);
  EXPECT_EQ(stored(), (RemapMap{{a, b}, {b, c}}));
}

TEST_F(Remaps, LiveOldIdsUnknownTargetsAndSelfMapsRecordNothing) {
  live_ = {a, b};
  op(kRoot, a, 1, 4, b, 1);  // a still lives
  EXPECT_EQ(record(), 0u);

  live_ = {};
  listed_ = {};
  EXPECT_EQ(record(), 0u);  // b is not known to the view
  // A target needs only to be known, not live, so listing b is enough to record a to b.
  listed_ = {b};
  EXPECT_EQ(record(), 1u);

  // A stored self-map stops resolution: the old id stays a key, so nothing is added for it.
  store_remap(c, c);
  op(kRoot, c, 1, 4, b, 1);
  EXPECT_EQ(record(), 0u);
  EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
}  // namespace kestrove::sync::store::tables
