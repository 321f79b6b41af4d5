/*
 * Checks how a folder's stored flags, status and tamper report turn into rights, and which
 * change-feed rows a write to them leaves behind. The tests share one small tree in which one
 * folder is mounted inside another. The usual path is to remember the feed cursor, run a setter in
 * a write transaction, and compare the rows added after that cursor with an exact, ordered list. A
 * write that leaves the rights as they were must add no rows, and a failed one must leave neither
 * its own change nor any rows.
 */
#include "store/tables/rights.h"

#include <gtest/gtest.h>

#include "kestrove/sync/model/status.h"

#include "nodes_test_fixture.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"

namespace kestrove::sync::store::tables {
namespace {

using namespace test;

// The engine's rule as far as these tests need it: the row's flags, and a role table keyed by user.
const ReadOnlyRule kRule = [](const FolderRow& row, const core::Id16& user) {
  // The fixture's own user is 0xAA, so here only the two flags can make a folder read-only until a
  // test stores another user id.
  return row.read_only || row.unlisted || user == id(0xBB);
};

// The tree: kRoot holds 0x20 and the trashed 0x21, both mounting kUnit, and kUnit holds 0x10 and
// the trashed 0x11. The last number given to node() comes back as seq in the feed, so each node
// has its own.
class Rights_ : public StoreTest {
 protected:
  void SetUp() override {
    // Without a usable user id a folder reads as read-only whatever its flags, and switching a
    // flag on would then change nothing.
    ASSERT_TRUE(tx([](WriteTx& t) { return set_meta(t, "user_id", id(0xAA).to_uuid_text()); }).has_value());
    auto loaded = FolderRow::fresh(kUnit, false);
    loaded.snapshot = bytes("momentopname");
    put_folder(loaded);
    // kUnit was given a snapshot above; kRoot is merely added, and rights() gives nullopt for it.
    add_unit(kRoot);
    put(node(kUnit, id(0x10), 5));
    auto trashed = node(kUnit, id(0x11), 6);
    trashed.trashed = true;
    put(trashed);
    auto point = node(kRoot, id(0x20), 8);
    point.mount = kUnit;
    put(point);
    auto old_point = node(kRoot, id(0x21), 9);
    old_point.mount = kUnit;
    old_point.trashed = true;
    put(old_point);
  }

  // (folder byte, node byte, seq) of every feed row after `after`.
  std::vector<std::tuple<int, int, std::uint64_t>> feed_since(std::uint64_t after) {
    std::vector<std::tuple<int, int, std::uint64_t>> out;
    // The limit of 1000 lies far above what a test writes. The kind is checked here, so the tuples
    // need not carry it.
    for (const auto& row : ok(read([&](Connection& c) { return feed_after(c, after, 1000); }))) {
      EXPECT_EQ(row.kind, kFeedUpdated);
      // The first byte is enough to tell the ids apart: id(0x10) shows up as 0x10.
      out.emplace_back(row.folder_id.bytes[0], row.node_id.bytes[0], row.seq);
    }
    return out;
  }
  std::uint64_t cursor() {
    return ok(read([](Connection& c) { return feed_cursor(c); }));
  }
  std::optional<Rights> rights(const core::Id16& unit) {
    return ok(read([&](Connection& c) { return rights_of(c, unit, kRule); }));
  }
  model::StoredStatus status(const model::FolderStatus& s) { return model::encode_status(s); }
  // The result tells whether the folder row was found, not whether rights changed: pausing returns
  // true without a feed row, a missing folder returns false.
  bool set_status(const core::Id16& unit, const model::FolderStatus& s) {
    const auto stored = status(s);
    return ok(
        tx([&](WriteTx& t) { return set_folder_status(t, unit, stored.code, stored.detail, std::nullopt, kRule); }));
  }

  const core::Id16 kUnit = id(1);
  const core::Id16 kRoot = id(2);
  // Every node of the unit, trashed ones too, then its one untrashed mount point.
  const std::vector<std::tuple<int, int, std::uint64_t>> kAllItems = {{1, 0x10, 5}, {1, 0x11, 6}, {2, 0x20, 8}};
  const std::vector<std::tuple<int, int, std::uint64_t>> kMountPoints = {{2, 0x20, 8}};
  const std::vector<std::tuple<int, int, std::uint64_t>> kNothing = {};
};

TEST_F(Rights_, RightsAndBlockFollowTheFolderRow) {
  EXPECT_EQ(rights(id(9)), std::nullopt);
  EXPECT_EQ(rights(kRoot), std::nullopt);  // never loaded
  EXPECT_EQ(ok(read([&](Connection& c) { return blocked_of(c, id(9)); })), std::nullopt);
  EXPECT_EQ(ok(read([&](Connection& c) { return blocked_of(c, kRoot); })), false);
  EXPECT_EQ(rights(kUnit), (Rights{false, false}));

  // There is no WHERE, so both folders get the report, and blocked_of answers for kRoot although
  // it has no rights to give.
  sql("UPDATE folders SET tamper = '{}'");
  EXPECT_EQ(ok(read([&](Connection& c) { return blocked_of(c, kRoot); })), true);
  EXPECT_EQ(rights(kUnit), (Rights{false, true}));
  sql("UPDATE folders SET tamper = NULL, status = 12345");  // an unknown code counts as a block
  EXPECT_EQ(rights(kUnit), (Rights{false, true}));
  // Clears the block, so the loop below sees read-only alone.
  sql("UPDATE folders SET status = 0");

  // No user id and an unparsable one both end as read-only although the folder's flags are off.
  // The third value is id(0xBB), which kRule itself turns down.
  const char* users[] = {nullptr, "geen-uuid", "bb000000-0000-0000-0000-000000000000"};
  for (const char* user : users) {
    SCOPED_TRACE(user ? user : "(none)");
    ASSERT_TRUE(
        tx([&](WriteTx& t) { return user ? set_meta(t, "user_id", user) : delete_meta(t, "user_id"); }).has_value());
    EXPECT_EQ(rights(kUnit), (Rights{true, false}));
  }
}

TEST_F(Rights_, ReadOnlyAndUnlistedChangesNoteEveryItemOnce) {
  auto start = cursor();
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_read_only(t, kUnit, true, kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kAllItems);
  start = cursor();
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_read_only(t, kUnit, true, kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kNothing);
  // The cursor need not be read again: the repeated call above added nothing.
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_read_only(t, kUnit, false, kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kAllItems);

  // read_only is off again by now, so unlisted alone moves the rule from false to true. With both
  // set the rights would have stayed the same.
  start = cursor();
  EXPECT_TRUE(ok(tx([&](WriteTx& t) { return set_folder_unlisted(t, kUnit, true, kRule); })));
  EXPECT_EQ(feed_since(start), kAllItems);
}

TEST_F(Rights_, StatusChangesNoteOnlyBlocks) {
  auto start = cursor();
  // A pause changes the stored status but is no block, so the feed stays silent.
  EXPECT_TRUE(set_status(kUnit, model::FolderStatus::paused(model::PauseReason::Offline)));
  EXPECT_EQ(feed_since(start), kNothing);
  EXPECT_TRUE(set_status(kUnit, model::FolderStatus::blocked({model::BlockReason::KeyChanged{id(0xCC)}})));
  EXPECT_EQ(feed_since(start), kAllItems);
  start = cursor();
  // Lifting a block changes the rights as much as setting one, so the same three items are noted
  // again.
  EXPECT_TRUE(set_status(kUnit, model::FolderStatus::ok()));
  EXPECT_EQ(feed_since(start), kAllItems);
  EXPECT_EQ(scalar("SELECT status FROM folders WHERE folder_id = x'01000000000000000000000000000000'"), 0);
}

TEST_F(Rights_, AUnitNeverLoadedNotesItsMountPointsWhenBlockedOnly) {
  // Gives kRoot a mount point of its own, inside kUnit. Its nodes 0x20 and 0x21 must stay out of
  // the feed, since it was never loaded.
  auto point = node(kUnit, id(0x30), 3);
  point.mount = kRoot;
  put(point);
  auto start = cursor();
  EXPECT_TRUE(set_status(kRoot, model::FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}})));
  EXPECT_EQ(feed_since(start), (std::vector<std::tuple<int, int, std::uint64_t>>{{1, 0x30, 3}}));
  start = cursor();
  EXPECT_TRUE(set_status(kRoot, model::FolderStatus::ok()));
  EXPECT_EQ(feed_since(start), kNothing);
}

TEST_F(Rights_, TheFirstTamperReportStays) {
  auto start = cursor();
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_tamper(t, kUnit, "{\"a\":1}", kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kAllItems);
  start = cursor();
  // A second report is accepted without an error, but it neither replaces the first nor touches
  // the feed.
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_tamper(t, kUnit, "{\"b\":2}", kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kNothing);
  EXPECT_EQ(scalar("SELECT tamper = '{\"a\":1}' FROM folders WHERE folder_id = x'01000000000000000000000000000000'"),
            1);
}

TEST_F(Rights_, SettersOnAMissingUnitChangeNothing) {
  auto start = cursor();
  // Two setters report the missing row as false; the other two succeed silently.
  EXPECT_FALSE(set_status(id(9), model::FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}})));
  EXPECT_FALSE(ok(tx([&](WriteTx& t) { return set_folder_unlisted(t, id(9), true, kRule); })));
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_read_only(t, id(9), true, kRule); }).has_value());
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_folder_tamper(t, id(9), "{}", kRule); }).has_value());
  EXPECT_EQ(feed_since(start), kNothing);
}

TEST_F(Rights_, AFailedWriteOrNoteLeavesNothingBehind) {
  auto start = cursor();
  auto failed = tx([&](WriteTx& t) {
    // The body first makes a real change and then fails, so a released flag of 0 afterwards proves
    // the rollback.
    return with_rights(
        t, kUnit,
        [](WriteTx& inner) -> Result<int> {
          if (auto done = set_folder_released(inner, id(1), true); !done) return std::unexpected(done.error());
          return std::unexpected(SyncError::cancelled());
        },
        kRule);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(scalar("SELECT released FROM folders WHERE folder_id = x'01000000000000000000000000000000'"), 0);

  // A negative version cannot become a feed seq, so noting this node fails after read_only was
  // set. In kAllItems 0x10 comes before it, so a partly written feed would show up in the last
  // check.
  sql("UPDATE nodes SET version = -1 WHERE node_id = x'11000000000000000000000000000000'");
  auto note_failed = tx([&](WriteTx& t) { return set_folder_read_only(t, kUnit, true, kRule); });
  ASSERT_FALSE(note_failed.has_value());
  EXPECT_EQ(note_failed.error().message(), kColumnText);
  EXPECT_EQ(scalar("SELECT read_only FROM folders WHERE folder_id = x'01000000000000000000000000000000'"), 0);
  EXPECT_EQ(feed_since(start), kNothing);
}

TEST_F(Rights_, TreeNotesFollowMountsAndEndOnACycle) {
  // kRoot (loaded nowhere) mounts kUnit through 0x20; let kUnit mount kRoot back through 0x12.
  auto back = node(kUnit, id(0x12), 7);
  back.mount = kRoot;
  put(back);
  auto start = cursor();
  ASSERT_TRUE(tx([&](WriteTx& t) { return note_tree_changed(t, kRoot); }).has_value());
  // Nodes 0x12 and 0x20 appear twice, once as a node of their folder and once as a mount point:
  // rows are not merged. The walk does not enter kRoot again through 0x12.
  const std::vector<std::tuple<int, int, std::uint64_t>> expected = {
      // kRoot's nodes (0x21 trashed, still noted), then its mount point 0x12 in kUnit.
      {2, 0x20, 8},
      {2, 0x21, 9},
      {1, 0x12, 7},
      // kUnit, reached through 0x20: its nodes, then its mount point 0x20.
      {1, 0x10, 5},
      {1, 0x11, 6},
      {1, 0x12, 7},
      {2, 0x20, 8},
  };
  EXPECT_EQ(feed_since(start), expected);
}

TEST_F(Rights_, GateReadGivesStatusLayersAndTheOperationState) {
  EXPECT_EQ(ok(read([&](Connection& c) { return gate_read(c, id(9), 1); })), std::nullopt);
  EXPECT_EQ(ok(read([&](Connection& c) { return gate_read(c, kUnit, 1); })), (GateRead{0, std::nullopt, false, {}}));
  // The gate hands back the raw status code and detail as stored; the tamper report becomes the
  // true flag.
  sql("UPDATE folders SET status = 3, status_detail = 'x', tamper = '{}'");
  // 0 and 8 lie just outside the range 1 to 7 and must read as no state.
  for (int state : {0, 2, 7, 8}) {
    SCOPED_TRACE(state);
    sql("DELETE FROM outbox");
    // The operation's folder_id is one byte long and so differs from kUnit's 16-byte id: the state
    // is found by op_id alone.
    sql("INSERT INTO outbox (op_id, folder_id, node_id, kind, state, created_ms) VALUES (1, x'01', x'01', 1, " +
        std::to_string(state) + ", 0)");
    const auto expected_state =
        state >= 1 && state <= 7 ? std::optional<outbox::OpState>(static_cast<outbox::OpState>(state)) : std::nullopt;
    EXPECT_EQ(ok(read([&](Connection& c) { return gate_read(c, kUnit, 1); })),
              (GateRead{3, "x", true, expected_state}));
  }
}

}  // namespace
}  // namespace kestrove::sync::store::tables
