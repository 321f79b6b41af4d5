// Change-feed anchors, batches of changes, and the full-scan flag that a rejected anchor raises.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/intake_fixture.h"
#include "engine/items/feed.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

// Adds feed helpers to the intake fixture. An anchor is the text "generation:cursor", where the
// cursor is the last change the caller has seen; the scan flag is a boolean with a stamp that goes
// up by one at each raise. Tests count from cursor_now(), not from zero, since the fixture may
// have left rows in the feed.
class FeedTest : public IntakeTest {
 protected:
  // Appends `count` updated rows for distinct nodes; the cursor of the last.
  std::uint64_t append(int count, std::uint8_t kind = store::tables::kFeedUpdated) {
    std::uint64_t last = 0;
    EXPECT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      for (int i = 0; i < count; ++i) {
        // The version 3 is what the batch test expects back in each change. All rows go into one
        // transaction, and their cursors follow on each other without gaps.
        auto cursor = store::tables::append_feed(tx, unit_, id(0xE0, static_cast<std::uint8_t>(i)), kind, 3);
        if (!cursor) return std::unexpected(cursor.error());
        last = *cursor;
      }
      return {};
    }));
    return last;
  }
  std::string generation() {
    auto text = anchor_generation(*engine_);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
  // Changes after the cursor are served: an anchor at 5 gives 6 as its first change.
  std::string anchor_at(std::uint64_t cursor) { return generation() + ":" + std::to_string(cursor); }
  std::uint64_t cursor_now() {
    auto cursor = engine_->with_read(
        [](store::Connection& connection) { return store::tables::feed_cursor(connection); });
    EXPECT_TRUE(cursor.has_value());
    return cursor.value_or(0);
  }
  ScanFlag flag() {
    auto read = scan_may_touch_copies(*engine_);
    EXPECT_TRUE(read.has_value());
    return read.value_or(ScanFlag{});
  }
  void expect_expired(std::string_view anchor, bool raises) {
    // The stamp is compared because the flag stays up after the first raise: in a row of rejected
    // anchors only the stamp shows that each one raised it again.
    const auto before = flag().stamp;
    auto batch = enumerate_changes_text(*engine_, anchor, 10);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind(), SyncError::Kind::AnchorExpired);
    EXPECT_EQ(flag().stamp, raises ? before + 1 : before);
    if (raises) {
      EXPECT_TRUE(flag().may_touch_copies);
    }
  }
};

// A limit of 10'000 is cut to 500, so 1001 changes come as 500, 500 and 1. After the second batch
// one change is left, hence more is still true there.
TEST_F(FeedTest, ChangesComeInBatchesOfAtMostFiveHundredWithAnAnchorToGoOnFrom) {
  const auto start = cursor_now();
  append(1001);
  std::string anchor = anchor_at(start);
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  std::uint64_t expected_cursor = start;
  for (int round = 0; round < 3; ++round) {
    auto batch = enumerate_changes_text(*engine_, anchor, 10'000);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    sizes.push_back(batch->items.size());
    more.push_back(batch->more);
    for (const auto& change : batch->items) {
      // Counting on across the rounds proves that no change is skipped or given twice where one
      // batch ends and the next begins.
      EXPECT_EQ(change.cursor, ++expected_cursor);
      EXPECT_EQ(change.kind, ItemChange::Kind::Updated);
      EXPECT_EQ(change.version, 3u);
    }
    EXPECT_EQ(batch->anchor, anchor_at(expected_cursor));
    anchor = batch->anchor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));

  // At the end: an empty batch with the same anchor.
  auto empty = enumerate_changes_text(*engine_, anchor, 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->more);
  EXPECT_EQ(empty->anchor, anchor);
  auto current = current_anchor_text(*engine_);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, anchor);
  // Reading up to the end is no expiry, so the flag was not raised along the way.
  EXPECT_FALSE(flag().may_touch_copies);
}

TEST_F(FeedTest, TheLimitBoundsTheBatchAndMoreSaysWhetherChangesFollow) {
  const auto start = cursor_now();
  append(3);
  struct Case {
    std::uint32_t limit;
    std::size_t count;
    bool more;
  };
  // Three changes are waiting. A limit of 0 counts as 1, so a caller always gets ahead; a limit of
  // 3 fills the batch exactly and more is still false, so it tells of changes left over, not of a
  // full batch.
  for (const auto& c : {Case{0, 1, true}, Case{2, 2, true}, Case{3, 3, false}, Case{4, 3, false}}) {
    SCOPED_TRACE(c.limit);
    auto batch = enumerate_changes_text(*engine_, anchor_at(start), c.limit);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->items.size(), c.count);
    EXPECT_EQ(batch->more, c.more);
    // The anchor moves by what was delivered, not by the limit: with limit 4 it stands at start +
    // 3.
    EXPECT_EQ(batch->anchor, anchor_at(start + c.count));
  }
}

TEST_F(FeedTest, AGoneItemIsReportedDeletedAndAnUnknownKindAsUpdated) {
  const auto start = cursor_now();
  // Both calls write for the same node, as each starts counting at 0. The feed keeps the two rows
  // as two changes and does not merge them.
  append(1, store::tables::kFeedDeleted);
  append(1, 9);
  auto batch = enumerate_changes_text(*engine_, anchor_at(start), 10);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_EQ(batch->items.size(), 2u);
  EXPECT_EQ(batch->items[0].kind, ItemChange::Kind::Deleted);
  EXPECT_EQ(batch->items[1].kind, ItemChange::Kind::Updated);
  EXPECT_EQ(batch->items[0].id, (model::ItemId{unit_, id(0xE0)}));
}

TEST_F(FeedTest, AnAnchorThatDoesNotFitIsExpiredAndRaisesTheFlagUnlessTheFeedMovedOnPastIt) {
  const auto start = cursor_now();
  append(2);
  const auto gen = generation();
  std::string upper = gen;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A generation made of digits alone would be the same in upper case, and the upper-case anchor
  // below would then be valid.
  ASSERT_NE(upper, gen);
  // Among the cases are a missing colon, a missing number, a sign alone, a negative number, a
  // second colon, a trailing space and 18446744073709551616, which is one more than 64 bits hold.
  // The upper-case one shows that the generation is compared letter for letter.
  const std::string malformed[] = {
      gen,
      gen + ":",
      gen + ":+",
      gen + ":-1",
      gen + ":1:2",
      gen + ":1 ",
      gen + ":18446744073709551616",
      upper + ":" + std::to_string(start),
      "00000000000000000000000000000000:" + std::to_string(start),
      "",
  };
  for (const auto& anchor : malformed) {
    SCOPED_TRACE(anchor);
    expect_expired(anchor, true);
  }
  // Ahead of the feed: the caller saw another database state.
  expect_expired(anchor_at(cursor_now() + 1), true);
  // Behind the floor: a unit was reloaded in full since; no flag.
  sql("UPDATE folders SET feed_floor = " + std::to_string(start + 1) + " WHERE folder_id = X'a2000000000000000000000000000000'");
  expect_expired(anchor_at(start), false);
  // The floor itself still counts as a good anchor: only a cursor below it has expired. With the
  // floor at start + 1, the change at start + 2 is the one left to give.
  auto at_floor = enumerate_changes_text(*engine_, anchor_at(start + 1), 10);
  ASSERT_TRUE(at_floor.has_value());
  EXPECT_EQ(at_floor->items.size(), 1u);

  // A plus sign and leading zeros are read; the answer's anchor is plain decimal.
  auto padded = enumerate_changes_text(*engine_, gen + ":+000" + std::to_string(start + 1), 10);
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  EXPECT_EQ(padded->anchor, anchor_at(start + 2));
}

TEST_F(FeedTest, WithoutAGenerationEveryAnchorOperationFailsAndNothingIsRaised) {
  sql("DELETE FROM meta WHERE key = 'anchor_generation'");
  const auto expect_storage = [](const SyncError& error) {
    EXPECT_EQ(error.kind(), SyncError::Kind::Storage);
    EXPECT_NE(error.message().find(kNoGenerationDetail), std::string::npos);
  };
  auto current = current_anchor_text(*engine_);
  ASSERT_FALSE(current.has_value());
  expect_storage(current.error());
  // With a generation present this anchor would be expired and raise the flag. The missing
  // generation is reported first, as a storage error, and the flag stays down with stamp 0.
  auto batch = enumerate_changes_text(*engine_, "x:1", 5);
  ASSERT_FALSE(batch.has_value());
  expect_storage(batch.error());
  EXPECT_EQ(flag(), ScanFlag{});
}

TEST_F(FeedTest, AFullScanClearsTheFlagOnlyWithTheLastStampAndNoUnitStalling) {
  // Not raised: done, whatever the stamp, and nothing is written.
  auto idle = scan_completed(*engine_, 41);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(*idle);
  EXPECT_EQ(flag(), ScanFlag{});

  ASSERT_TRUE(raise_scan_flag(*engine_));
  const auto seen = flag();
  EXPECT_EQ(seen, (ScanFlag{true, 1}));
  ASSERT_TRUE(raise_scan_flag(*engine_));
  // The second raise made the stamp 2, so a scan that began at stamp 1 may have missed what caused
  // it and must not clear the flag.
  auto stale = scan_completed(*engine_, seen.stamp);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(flag().may_touch_copies);
  const auto events = log_.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const EventLog::Event& event) {
    return event.message == "de vlag is tijdens de scan gezet; ze blijft staan";
  }));

  // A unit shown by a live mount point and never pulled stalls the scan.
  const auto fresh = id(0xA7), shown_at = id(0xB7);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
    return store::tables::upsert_folder(tx, store::tables::FolderRow::fresh(fresh, false));
  }));
  put_node(unit_, shown_at, root_, "vers", 2, fresh);
  auto stalling = units_stalling_scan(*engine_);
  ASSERT_TRUE(stalling.has_value());
  EXPECT_EQ(*stalling, (std::vector<core::Id16>{fresh}));
  // Stamp 2 is the current one, so here the stalling unit alone keeps the flag up.
  auto blocked = scan_completed(*engine_, 2);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(*blocked);

  struct Case {
    std::string_view label;
    std::string sql;
  };
  const std::string where = " WHERE folder_id = X'a7000000000000000000000000000000'";
  const Case proofs[] = {
      {"released", "UPDATE folders SET released = 1" + where},
      {"unlisted", "UPDATE folders SET unlisted = 1" + where},
      {"its mount point in the trash", "UPDATE nodes SET trashed = 1 WHERE node_id = X'b7000000000000000000000000000000'"},
  };
  // Each change must end the stall by itself, so the statement at the end of the loop puts all
  // three columns back before the next case.
  for (const auto& proof : proofs) {
    SCOPED_TRACE(proof.label);
    sql(proof.sql);
    auto none = units_stalling_scan(*engine_);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    sql("UPDATE folders SET released = 0, unlisted = 0" + where +
        "; UPDATE nodes SET trashed = 0 WHERE node_id = X'b7000000000000000000000000000000'");
  }
  // Stored content ends it too; then the scan with the current stamp clears the flag, and the stamp stays.
  sql("UPDATE folders SET snapshot = (SELECT snapshot FROM folders WHERE folder_id = X'a2000000000000000000000000000000')" +
      where);
  auto done = scan_completed(*engine_, 2);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  // The stamp is not reset on clearing; a later raise therefore gets a new number, and a scan from
  // before cannot match it.
  EXPECT_EQ(flag(), (ScanFlag{false, 2}));
  // Not raised: nothing stalls, whatever the units.
  sql("UPDATE folders SET snapshot = X''" + where);
  // The emptied snapshot makes this the same unit that stalled above; the difference is that the
  // flag is now down.
  auto quiet = units_stalling_scan(*engine_);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());
}

TEST_F(FeedTest, TheStampSaturatesAndAnUnreadableStampCountsAsZero) {
  sql("INSERT OR REPLACE INTO meta (key, value) VALUES ('scan_flag_stamp', 'veel')");
  EXPECT_EQ(flag().stamp, 0u);
  // The unreadable text counts as 0, so raising writes 1 over it and the stamp can be read again.
  ASSERT_TRUE(raise_scan_flag(*engine_));
  EXPECT_EQ(flag().stamp, 1u);
  const auto top = std::numeric_limits<std::uint64_t>::max();
  sql("UPDATE meta SET value = '" + std::to_string(top) + "' WHERE key = 'scan_flag_stamp'");
  // One more would wrap the unsigned 64-bit stamp to 0. It stays at the maximum instead, and the
  // flag is raised all the same.
  ASSERT_TRUE(raise_scan_flag(*engine_));
  EXPECT_EQ(flag(), (ScanFlag{true, top}));
}

// Works without the intake fixture: an account, a device and a newly opened engine, with no unit
// loaded. The anchor then ends in ":0", the place before the first change.
TEST(FeedFresh, ADatabaseWhoseFeedNeverHeldARowAnchorsAtZero) {
  Harness harness;
  const auto& account = harness.add_account("bo@example.test");
  auto& device = harness.add_device(account);
  auto engine = harness.open(device);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto generation = anchor_generation(**engine);
  ASSERT_TRUE(generation.has_value());
  EXPECT_EQ(generation->size(), 32u);
  auto current = current_anchor_text(**engine);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, *generation + ":0");
}

}  // namespace
}  // namespace kestrove::sync::engine::test
