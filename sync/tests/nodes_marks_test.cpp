/*
 * Exercises the marks kept beside nodes and versions: the link from a trashed node to its removal,
 * the purged flag, the corruption flags of a version and the corrupt flag of a node. Much of it
 * checks return values, because callers learn from them whether a row exists, whether a mark is
 * new or what it was before. A second unit is there to show that marks stay within their unit.
 */
#include <limits>

#include <gtest/gtest.h>

#include "nodes_test_fixture.h"
#include "store/tables/marks.h"

namespace kestrove::sync::store::tables {
namespace {

using namespace test;

class Marks : public StoreTest {
 protected:
  void SetUp() override {
    add_unit(kUnit);
    add_unit(id(2));
  }
  // (corrupt, content_corrupt, corrupt_unreported) of one version.
  std::int64_t marks_of(std::uint8_t node_byte, int seq) {
    char text[200];
    // The three flags become decimal digits: 111 has all of them set, 110 is content corruption
    // already reported, 100 is the `corrupt` flag alone. The query does not name a unit, so a node
    // byte and seq used here must be unique across units.
    std::snprintf(text, sizeof text,
                  "SELECT corrupt * 100 + content_corrupt * 10 + corrupt_unreported FROM versions "
                  "WHERE node_id = x'%02X000000000000000000000000000000' AND seq = %d",
                  node_byte, seq);
    return scalar(text);
  }
  const core::Id16 kUnit = id(1);
};

TEST_F(Marks, TrashRemovalIsRecordedReplacedAndCleared) {
  auto get = [&] { return ok(read([&](Connection& c) { return trash_removal(c, kUnit, id(0x10)); })); };
  auto set = [&](std::optional<std::int64_t> seq) {
    return tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, id(0x10), seq); }).has_value();
  };
  EXPECT_EQ(get(), std::nullopt);
  ASSERT_TRUE(set(7));
  ASSERT_TRUE(set(9));
  EXPECT_EQ(get(), 9);
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(get(), std::nullopt);
  // Clearing a link that is not there succeeds as well.
  EXPECT_TRUE(set(std::nullopt));
}

// Removal links recorded many to a statement are those recorded one by one, a stored one replaced, other units'
// rows left alone.
TEST_F(Marks, TrashRemovalsInBulkAreThoseRecordedOneByOne) {
  const auto all_of = [&](const core::Id16& unit) {
    std::vector<std::optional<std::int64_t>> out;
    for (int n = 0; n < 700; ++n) {
      // The id is spread over two bytes, as n = 300 gives id(44, 1). Reading 700 ids, past the
      // largest count of 650, also reveals rows written beyond the list.
      const auto node = id(static_cast<std::uint8_t>(n % 256), static_cast<std::uint8_t>(n / 256));
      out.push_back(ok(read([&](Connection& c) { return trash_removal(c, unit, node); })));
    }
    return out;
  };
  // 300 go per statement: a rest only, one whole statement, two and a rest.
  for (const std::size_t count : {std::size_t{5}, std::size_t{300}, std::size_t{650}}) {
    SCOPED_TRACE(count);
    sql("DELETE FROM trash_removals");
    // id(3, 0) is in every list, so the bulk call meets a stored row it must replace. id(4, 0) is
    // listed too, but this row belongs to unit 2 and must survive.
    ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, id(3, 0), 1); }).has_value());
    ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, id(2), id(4, 0), 1); }).has_value());
    std::vector<std::pair<core::Id16, std::int64_t>> removals;
    for (std::size_t n = 0; n < count; ++n) {
      removals.emplace_back(id(static_cast<std::uint8_t>(n % 256), static_cast<std::uint8_t>(n / 256)),
                            static_cast<std::int64_t>(10 + n));
    }
    ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removals(t, kUnit, removals); }).has_value());
    const auto bulk = all_of(kUnit);
    // Clears kUnit alone, so that the one-by-one run starts from the same rows as the bulk run
    // did.
    sql("DELETE FROM trash_removals WHERE folder_id <> x'02000000000000000000000000000000'");
    ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, id(3, 0), 1); }).has_value());
    for (const auto& [node, seq] : removals) {
      ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, node, seq); }).has_value());
    }
    EXPECT_EQ(bulk, all_of(kUnit));
    EXPECT_EQ(bulk[3], std::optional<std::int64_t>(13));  // the stored 1 replaced
    EXPECT_EQ(ok(read([&](Connection& c) { return trash_removal(c, id(2), id(4, 0)); })), 1);
  }
}

TEST_F(Marks, PurgeMarksAnswerWhetherTheVersionIsStored) {
  auto purge = [&](std::uint64_t seq) {
    return tx([&](WriteTx& t) { return mark_version_purged(t, kUnit, id(0x10), seq); });
  };
  EXPECT_EQ(ok(purge(1)), false);
  put(version(kUnit, id(0x10), 1));
  EXPECT_EQ(ok(purge(1)), true);
  // The answer says that the version is stored, not that the flag changed, so a repeat is still
  // true.
  EXPECT_EQ(ok(purge(1)), true);
  EXPECT_EQ(scalar("SELECT purged FROM versions"), 1);

  // One above the largest signed 64-bit value does not fit an SQLite integer. That is an error,
  // not the false of an absent version.
  auto refused = purge(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRangeText);
}

TEST_F(Marks, ContentCorruptionMovesOnlyForwardAndIsReportedOnce) {
  auto mark = [&](std::uint8_t node_byte, std::uint64_t seq) {
    return ok(tx([&](WriteTx& t) { return mark_version_content_corrupt(t, kUnit, id(node_byte), seq); }));
  };
  put(version(kUnit, id(0x10), 1));
  put(version(kUnit, id(0x10), 2));
  put(version(kUnit, id(0x20), 1));
  auto broken = version(kUnit, id(0x30), 1);
  broken.corrupt = true;  // metadata did not open
  put(broken);
  put(version(id(2), id(0x40), 1));

  EXPECT_TRUE(mark(0x10, 1));
  EXPECT_EQ(marks_of(0x10, 1), 111);
  EXPECT_FALSE(mark(0x10, 1));
  EXPECT_TRUE(mark(0x10, 2));
  EXPECT_TRUE(mark(0x20, 1));
  // A version whose metadata is already corrupt takes no content mark and stays at 100, so it is
  // not reported below either.
  EXPECT_FALSE(mark(0x30, 1));
  EXPECT_EQ(marks_of(0x30, 1), 100);
  EXPECT_FALSE(mark(0x50, 1));
  ASSERT_TRUE(tx([&](WriteTx& t) { return mark_version_content_corrupt(t, id(2), id(0x40), 1); }).has_value());

  auto taken = ok(tx([&](WriteTx& t) { return take_unreported_corrupt(t, kUnit); }));
  // Both versions of 0x10 are flagged, yet the node is named once.
  EXPECT_EQ(taken, (std::vector<core::Id16>{id(0x10), id(0x20)}));
  EXPECT_EQ(marks_of(0x10, 1), 110);
  EXPECT_EQ(marks_of(0x40, 1), 111);  // another unit's flag stays
  EXPECT_EQ(ok(tx([&](WriteTx& t) { return take_unreported_corrupt(t, kUnit); })), std::vector<core::Id16>{});
}

TEST_F(Marks, AFailedTakeClearsNoFlag) {
  put(version(kUnit, id(0x10), 1));
  ASSERT_TRUE(tx([&](WriteTx& t) { return mark_version_content_corrupt(t, kUnit, id(0x10), 1); }).has_value());
  // A 15-byte id makes reading the row fail after the flag was set. If the flag were cleared all
  // the same, this corruption would never be reported.
  sql("UPDATE versions SET node_id = zeroblob(15)");
  auto taken = tx([&](WriteTx& t) { return take_unreported_corrupt(t, kUnit); });
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), kColumnText);
  EXPECT_EQ(scalar("SELECT corrupt_unreported FROM versions"), 1);
}

TEST_F(Marks, SetNodeCorruptGivesThePreviousMark) {
  auto set = [&](bool corrupt) {
    return ok(tx([&](WriteTx& t) { return set_node_corrupt(t, kUnit, id(0x10), corrupt); }));
  };
  // None means there is no such node, and the call must not create one.
  EXPECT_EQ(set(true), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
  put(node(kUnit, id(0x10)));
  EXPECT_EQ(set(true), false);
  EXPECT_EQ(set(true), true);
  EXPECT_EQ(set(false), true);
  EXPECT_EQ(scalar("SELECT corrupt FROM nodes"), 0);
}

}  // namespace
}  // namespace kestrove::sync::store::tables
