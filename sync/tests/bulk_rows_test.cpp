// The bulk writes of a loaded unit (many rows per statement) and the one-statement read of a unit's versions
// must store and give exactly what the row-by-row functions do, across the statement boundaries too.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "nodes_test_fixture.h"
#include "store/tables/bulk.h"
#include "store/tables/pins.h"

namespace kestrove::sync::store::tables::test {
namespace {

const core::Id16 kUnit = id(0x31);
const core::Id16 kOther = id(0x32);

// Versions of three nodes with every column set from the index, so two rows never look alike.
std::vector<VersionRow> many_versions(const core::Id16& unit, std::size_t count) {
  std::vector<VersionRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    auto row = version(unit, id(static_cast<std::uint8_t>(0x40 + i % 3)), i + 1);
    row.meta_blob = {n, static_cast<std::uint8_t>(i >> 8), 1, 2, 3};
    row.wrapped_node_key = {static_cast<std::uint8_t>(~n), 9};
    row.wrap_generation = static_cast<std::uint32_t>(i % 5);
    row.chunk_ids.assign(i % 4, hash(n));
    row.appended = i % 2 == 0;
    row.timestamp_ms = static_cast<std::int64_t>(1000 + i);
    row.purged = i % 7 == 0;
    row.corrupt = i % 11 == 0;
    row.content_corrupt = i % 13 == 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

class BulkRows : public StoreTest {
 protected:
  void SetUp() override {
    add_unit(kUnit);
    add_unit(kOther);
  }
  std::vector<VersionRow> versions_of_unit(const core::Id16& unit) {
    return ok(read([&](Connection& c) { return versions_in_folder(c, unit); }));
  }
};

TEST_F(BulkRows, VersionsInBulkAreStoredAsOneByOneAndKeepStoredRows) {
  // 64 rows go per statement: two whole statements and a rest of 5.
  for (const std::size_t count : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{133}}) {
    SCOPED_TRACE(count);
    sql("DELETE FROM versions");
    const auto rows = many_versions(kUnit, count);
    ASSERT_TRUE(tx([&](WriteTx& t) { return put_versions(t, rows); }).has_value());
    const auto bulk = versions_of_unit(kUnit);
    sql("DELETE FROM versions");
    for (const auto& row : rows) put(row);
    EXPECT_EQ(bulk, versions_of_unit(kUnit));
    EXPECT_EQ(bulk.size(), count);
  }

  // A stored row stays as it is, flags included, inside a whole statement and in its rest; the others go in.
  sql("DELETE FROM versions");
  auto rows = many_versions(kUnit, 70);
  auto kept_first = rows[3];
  kept_first.corrupt = !kept_first.corrupt;
  kept_first.meta_blob = bytes("eerder");
  auto kept_rest = rows[68];
  kept_rest.purged = !kept_rest.purged;
  put(kept_first);
  put(kept_rest);
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_versions(t, rows); }).has_value());
  auto expected = rows;
  expected[3] = kept_first;
  expected[68] = kept_rest;
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return std::pair{a.node_id, a.seq} < std::pair{b.node_id, b.seq}; });
  EXPECT_EQ(versions_of_unit(kUnit), expected);
}

TEST_F(BulkRows, VersionsOfAUnitComeByNodeThenSeqWithoutOtherUnits) {
  put(version(kUnit, id(0x50), 7));
  put(version(kUnit, id(0x4F), 9));
  put(version(kUnit, id(0x50), 2));
  put(version(kOther, id(0x4E), 1));
  const auto rows = versions_of_unit(kUnit);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::pair(rows[0].node_id, rows[0].seq), std::pair(id(0x4F), std::uint64_t{9}));
  EXPECT_EQ(std::pair(rows[1].node_id, rows[1].seq), std::pair(id(0x50), std::uint64_t{2}));
  EXPECT_EQ(std::pair(rows[2].node_id, rows[2].seq), std::pair(id(0x50), std::uint64_t{7}));
}

// The walk the rebuild reads its versions with gives the rows of the one-statement read, in its order, and stops at
// the first refusal of the taker, returning it.
TEST_F(BulkRows, VersionsWalkedOneByOneAreTheUnitsRowsAndARefusalEndsTheWalk) {
  const auto rows = many_versions(kUnit, 133);
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_versions(t, rows); }).has_value());
  put(version(kOther, id(0x41), 1));
  std::vector<VersionRow> walked;
  ASSERT_TRUE(read([&](Connection& c) {
                return each_version_in_folder(c, kUnit, [&](VersionRow row) -> Result<void> {
                  walked.push_back(std::move(row));
                  return {};
                });
              }).has_value());
  EXPECT_EQ(walked, versions_of_unit(kUnit));

  std::size_t taken = 0;
  auto refused = read([&](Connection& c) {
    return each_version_in_folder(c, kUnit, [&](VersionRow) -> Result<void> {
      if (++taken == 10) return std::unexpected(SyncError::not_found());
      return {};
    });
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::NotFound);
  EXPECT_EQ(taken, 10u);
}

TEST_F(BulkRows, LinkHashesInBulkRefuseAnotherHashForAKnownLink) {
  std::map<std::uint64_t, Hash32> hashes;
  for (std::uint64_t seq = 1; seq <= 700; ++seq) hashes.emplace(seq, hash(static_cast<std::uint8_t>(seq)));
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_link_hashes_bulk(t, kUnit, hashes); }).has_value());
  auto stored = ok(read([](Connection& c) { return link_hashes(c, kUnit, 700); }));
  EXPECT_TRUE(stored.complete);
  EXPECT_EQ(stored.hashes, hashes);
  // The same hashes again, and more after them: nothing to refuse.
  for (std::uint64_t seq = 701; seq <= 1000; ++seq) hashes.emplace(seq, hash(static_cast<std::uint8_t>(seq)));
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_link_hashes_bulk(t, kUnit, hashes); }).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM link_hashes"), 1000);

  // 300 go per statement: a known link with another hash is refused in a whole statement and in the rest.
  for (const std::uint64_t changed : {std::uint64_t{2}, std::uint64_t{299}, std::uint64_t{601}, std::uint64_t{999}}) {
    SCOPED_TRACE(changed);
    auto tampered = hashes;
    tampered[changed] = hash(0xEE);
    tampered.emplace(1001, hash(1));
    auto refused = tx([&](WriteTx& t) { return put_link_hashes_bulk(t, kUnit, tampered); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Tamper);
    EXPECT_EQ(scalar("SELECT count(*) FROM link_hashes"), 1000);  // rolled back whole
  }
  // Another unit's links are its own.
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_link_hashes_bulk(t, kOther, {{1, hash(0xEE)}}); }).has_value());
}

}  // namespace
}  // namespace kestrove::sync::store::tables::test
