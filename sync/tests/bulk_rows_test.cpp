// The bulk writes of a loaded unit (many rows per statement) and the one-statement read of a unit's versions
// must store and give exactly what the row-by-row functions do, across the statement boundaries too.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/names.h"
#include "nodes_test_fixture.h"
#include "store/tables/bulk.h"
#include "store/tables/marks.h"
#include "store/tables/pins.h"
#include "store/test_access.h"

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

// Node rows with every column set from the index, a third of them under one of two parents.
std::vector<NodeRow> many_nodes(const core::Id16& unit, std::size_t count) {
  std::vector<NodeRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    auto row = node(unit, id(static_cast<std::uint8_t>(i)), i + 1);
    if (i % 3 != 0) row.parent_id = id(static_cast<std::uint8_t>(0xF0 + i % 2));
    row.name = bytes(i % 4 == 0 ? "\xC3\x84rger " + std::to_string(i) : "Naam " + std::to_string(i));
    row.kind = static_cast<std::uint8_t>(i % 2);
    row.size = 10 * i;
    row.modified_ms = static_cast<std::int64_t>(5000 + i);
    row.content_hash = hash(n);
    row.flags = static_cast<std::uint32_t>(i % 3);
    row.chunk_size = 4096;
    row.chunks.assign(i % 3, Chunk{hash(static_cast<std::uint8_t>(~n)), static_cast<std::uint32_t>(i)});
    row.extra = {n, 1};
    if (i % 5 == 0) row.mount = id(0xE0);
    row.wrapped_node_key = {n, static_cast<std::uint8_t>(~n)};
    row.wrap_generation = static_cast<std::uint32_t>(i % 4);
    row.key_generation = static_cast<std::uint32_t>(i % 6);
    row.appended = i % 2 == 1;
    row.timestamp_ms = static_cast<std::int64_t>(9000 + i);
    row.trashed = i % 7 == 0;
    row.corrupt = i % 11 == 0;
    if (i % 3 == 1) row.policy = static_cast<std::uint8_t>(i % 4);
    row.materialized = i % 2 == 0;
    row.meta_version = i;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every stored (node id, name_key) of the unit, by node id.
std::vector<std::pair<std::vector<std::uint8_t>, std::string>> name_keys(Store& store, const core::Id16& unit) {
  auto guard = store::StoreTestAccess::lock(store);
  auto statement =
      guard.connection().prepare("SELECT node_id, name_key FROM nodes WHERE folder_id = ?1 ORDER BY node_id");
  EXPECT_TRUE(statement.has_value());
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> out;
  if (!statement || !statement->bind_blob(1, unit.bytes)) return out;
  while (statement->step().value_or(false)) {
    out.emplace_back(statement->column_blob(0).value_or(std::vector<std::uint8_t>{}),
                     statement->column_text(1).value_or(""));
  }
  return out;
}

TEST_F(BulkRows, NodesInBulkAreStoredAsOneByOneWhateverKeyTheyAreGiven) {
  // 32 rows go per statement: whole statements and a rest. Of the keys given, one in three is the key of its
  // row's name, one in three the key of another name (which must not be taken), and the rest none or missing.
  for (const std::size_t count : {std::size_t{0}, std::size_t{7}, std::size_t{32}, std::size_t{75}}) {
    SCOPED_TRACE(count);
    sql("DELETE FROM nodes");
    const auto rows = many_nodes(kUnit, count);
    std::vector<NameKey> keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      keys.push_back(name_key_of(i % 3 == 1 ? bytes("Iets anders") : std::span<const std::uint8_t>(rows[i].name)));
    }
    std::vector<const NameKey*> known;
    for (std::size_t i = 0; i + 3 < rows.size(); ++i) known.push_back(i % 3 == 2 ? nullptr : &keys[i]);
    ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_nodes(t, rows, known); }).has_value());
    const auto bulk = ok(read([](Connection& c) { return nodes_in_folder(c, kUnit); }));
    const auto bulk_keys = name_keys(*store_, kUnit);
    sql("DELETE FROM nodes");
    for (const auto& row : rows) put(row);
    EXPECT_EQ(bulk, ok(read([](Connection& c) { return nodes_in_folder(c, kUnit); })));
    EXPECT_EQ(bulk_keys, name_keys(*store_, kUnit));
    EXPECT_EQ(bulk.size(), count);
  }
  // Over stored rows a bulk write replaces every column, as upsert_node does.
  sql("DELETE FROM nodes");
  const auto rows = many_nodes(kUnit, 40);
  for (const auto& row : rows) put(row);
  auto changed = rows;
  for (auto& row : changed) {
    row.name = bytes("Nieuw");
    row.policy.reset();
    row.materialized = !row.materialized;
  }
  ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_nodes(t, changed, {}); }).has_value());
  EXPECT_EQ(ok(read([](Connection& c) { return nodes_in_folder(c, kUnit); })), changed);
  for (const auto& [node_id, key] : name_keys(*store_, kUnit)) EXPECT_EQ(key, names::name_key("Nieuw"));
}

// Whether a unit holds node, version and trash-removal rows, each kind on its own, other units aside.
TEST_F(BulkRows, TheRowsAUnitHoldsAreToldPerKind) {
  const auto held = [&] { return ok(read([](Connection& c) { return unit_rows_held(c, kUnit); })); };
  put(node(kOther, id(0x60)));
  put(version(kOther, id(0x60), 1));
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kOther, id(0x60), 1); }).has_value());
  auto now = held();
  EXPECT_FALSE(now.nodes || now.versions || now.trash_removals);

  ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, id(0x61), 3); }).has_value());
  now = held();
  EXPECT_TRUE(now.trash_removals);
  EXPECT_FALSE(now.nodes || now.versions);
  put(version(kUnit, id(0x61), 1));
  now = held();
  EXPECT_TRUE(now.versions && now.trash_removals);
  EXPECT_FALSE(now.nodes);
  put(node(kUnit, id(0x61)));
  now = held();
  EXPECT_TRUE(now.nodes && now.versions && now.trash_removals);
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
