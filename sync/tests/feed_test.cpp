/*
 * Exercises the change feed on a SQLite database: rows are appended in write transactions, receive
 * rising cursors and are read back in pages after a given cursor. Raw SQL removes or damages rows
 * to reach states the table functions refuse to write. The last tests cover two related numbers,
 * the highest feed floor over the folders and the tamper ids, which like cursors are not reused
 * after a delete. Tests count on a new database, where the first cursor is 1.
 */
#include "store/tables/feed.h"

#include <limits>

#include <gtest/gtest.h>

#include "nodes_test_fixture.h"

namespace kestrove::sync::store::tables {
namespace {

using namespace test;

// The helpers unwrap their results, so they suit calls that must succeed; tests of a refusal call
// tx or read directly.
class Feed : public StoreTest {
 protected:
  // Folder and kind are fixed, so rows differ only by node and seq. Returns the cursor the new row
  // was given.
  std::uint64_t append(std::uint8_t node_byte, std::uint64_t seq = 1) {
    return ok(tx([&](WriteTx& t) { return append_feed(t, id(1), id(node_byte), kFeedUpdated, seq); }));
  }
  std::vector<std::uint64_t> cursors_after(std::uint64_t after, std::uint32_t limit) {
    std::vector<std::uint64_t> out;
    for (const auto& row : ok(read([&](Connection& c) { return feed_after(c, after, limit); }))) {
      out.push_back(row.cursor);
    }
    return out;
  }
  // The highest cursor ever handed out, which may be above that of the last row still stored.
  std::uint64_t cursor() {
    return ok(read([](Connection& c) { return feed_cursor(c); }));
  }
};

TEST_F(Feed, AFreshDatabaseHasAnEmptyFeed) {
  EXPECT_EQ(cursor(), 0u);
  EXPECT_EQ(ok(read([](Connection& c) { return max_feed_floor(c); })), 0u);
  EXPECT_EQ(cursors_after(0, 500), std::vector<std::uint64_t>{});
}

// The starting cursor is exclusive: after 1 with limit 1 gives just 2, and after the last cursor
// gives an empty page and no error. A limit of 0 is valid and gives nothing.
TEST_F(Feed, PagesFollowTheCursorAndLimit) {
  EXPECT_EQ(append(0x10), 1u);
  EXPECT_EQ(append(0x20), 2u);
  EXPECT_EQ(append(0x30), 3u);
  const struct {
    std::uint64_t after;
    std::uint32_t limit;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {0, 10, {1, 2, 3}}, {1, 10, {2, 3}}, {1, 1, {2}}, {3, 10, {}}, {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.after << "/" << c.limit);
    EXPECT_EQ(cursors_after(c.after, c.limit), c.expected);
  }
  auto rows = ok(read([](Connection& c) { return feed_after(c, 0, 1); }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (FeedRow{1, id(1), id(0x10), kFeedUpdated, 1}));

  // SQLite integers are signed 64-bit, so 2^63 cannot be bound. It must be refused, because
  // wrapped to a negative number it would read the feed from the start.
  auto too_far = read([](Connection& c) {
    return feed_after(c, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, 1);
  });
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), kRangeText);
}

// A reader that has read up to 2 asks for rows after 2. If the next row got cursor 2 again, that
// reader would miss it.
TEST_F(Feed, CursorsSurviveDeletingTheNewestRow) {
  append(0x10);
  append(0x20);
  sql("DELETE FROM changes_feed WHERE cursor = 2");
  EXPECT_EQ(cursor(), 2u);
  EXPECT_EQ(append(0x30), 3u);
}

// Rows appended many to a statement are those appended one by one, in their order, with the cursors given back;
// the cursors go on after the highest ever handed out, and a bad seq is refused before its statement runs.
TEST_F(Feed, RowsAppendedInBulkAreThoseAppendedOneByOneInTheirOrder) {
  append(0x01);
  sql("DELETE FROM changes_feed");  // the counter goes on from 1 all the same
  std::uint64_t next = 2;
  // 200 rows go per statement: none, a rest only, one whole statement, two and a rest.
  for (const std::size_t count : {std::size_t{0}, std::size_t{7}, std::size_t{200}, std::size_t{450}}) {
    SCOPED_TRACE(count);
    std::vector<FeedAppend> rows;
    for (std::size_t i = 0; i < count; ++i) {
      // Node ids fall while the cursors rise, so an order by node id would show.
      rows.push_back({id(static_cast<std::uint8_t>(255 - i % 250)), i % 3 == 0 ? kFeedDeleted : kFeedUpdated, i});
    }
    const auto given = ok(tx([&](WriteTx& t) { return append_feed_rows(t, id(1), rows); }));
    // Starting just before the batch leaves out earlier batches, and the limit is above the
    // largest count.
    const auto stored = ok(read([&](Connection& c) { return feed_after(c, next - 1, 1000); }));
    ASSERT_EQ(given.size(), count);
    ASSERT_EQ(stored.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(given[i], next + i);
      EXPECT_EQ(stored[i], (FeedRow{next + i, id(1), rows[i].node, rows[i].kind, rows[i].seq}));
    }
    next += count;
  }
  std::vector<FeedAppend> bad(200, FeedAppend{id(2), kFeedUpdated, 1});
  // The bad row sits inside a single full statement, so the 150 valid rows before it must not be
  // stored either.
  bad[150].seq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto refused = tx([&](WriteTx& t) { return append_feed_rows(t, id(1), bad); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRangeText);
  EXPECT_EQ(cursor(), next - 1);
}

TEST_F(Feed, RefusedValuesAppendNothingAndBadRowsFailThePage) {
  auto refused =
      tx([](WriteTx& t) { return append_feed(t, id(1), id(2), kFeedDeleted, static_cast<std::uint64_t>(1) << 63); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRangeText);
  EXPECT_EQ(scalar("SELECT count(*) FROM changes_feed"), 0);

  // A negative seq, a kind one above what a byte holds, an id one byte too long, and text in place
  // of an id.
  const char* damage[] = {
      "UPDATE changes_feed SET seq = -1 WHERE cursor = 2",
      "UPDATE changes_feed SET kind = 256 WHERE cursor = 2",
      "UPDATE changes_feed SET node_id = zeroblob(17) WHERE cursor = 2",
      "UPDATE changes_feed SET folder_id = 'x' WHERE cursor = 2",
  };
  for (const char* statement : damage) {
    SCOPED_TRACE(statement);
    sql("DELETE FROM changes_feed");
    // Restarts the counter, so the second row has cursor 2 in each round. Without this the second
    // round would get 3 and 4, and the damage would hit no row.
    sql("DELETE FROM sqlite_sequence WHERE name = 'changes_feed'");
    append(0x10);
    append(0x20);
    sql(statement);
    auto page = read([](Connection& c) { return feed_after(c, 0, 10); });
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message(), kColumnText);
    EXPECT_EQ(cursors_after(0, 1).size(), 1u);  // a page that stops before the bad row still reads
  }
}

TEST_F(Feed, TheHighestFloorCountsAndNegativeFloorsReadAsZero) {
  // The highest floor is in the middle, so taking the first or last folder would fail.
  const core::Id16 units[] = {id(1), id(2), id(3)};
  const std::int64_t floors[] = {0, 7, 3};
  for (int i = 0; i < 3; ++i) {
    auto row = FolderRow::fresh(units[i], false);
    row.feed_floor = static_cast<std::uint64_t>(floors[i]);
    put_folder(row);
  }
  EXPECT_EQ(ok(read([](Connection& c) { return max_feed_floor(c); })), 7u);
  // Raw SQL is needed because the row's floor is unsigned; read back unchecked, -4 would become a
  // huge floor.
  sql("UPDATE folders SET feed_floor = -4");
  EXPECT_EQ(ok(read([](Connection& c) { return max_feed_floor(c); })), 0u);
}

// One counter serves all units, so the first finding of the second unit gets 3, while the highest
// id is asked per unit. After row 3 is deleted the next id is 4.
TEST_F(Feed, TamperIdsAscendOverAllUnitsAndAreAskedPerUnit) {
  auto finding = [&](const core::Id16& unit) {
    return ok(tx([&](WriteTx& t) { return insert_tamper(t, unit, "rollback", "De map is teruggezet.", 5); }));
  };
  auto highest = [&](const core::Id16& unit) {
    return ok(read([&](Connection& c) { return max_tamper_id(c, unit); }));
  };
  EXPECT_EQ(highest(id(1)), 0u);
  EXPECT_EQ(finding(id(1)), 1u);
  EXPECT_EQ(finding(id(1)), 2u);
  EXPECT_EQ(finding(id(2)), 3u);
  EXPECT_EQ(highest(id(1)), 2u);
  EXPECT_EQ(highest(id(2)), 3u);
  sql("DELETE FROM tamper_log WHERE id = 3");
  EXPECT_EQ(finding(id(2)), 4u);
}

}  // namespace
}  // namespace kestrove::sync::store::tables
