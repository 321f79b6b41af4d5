/*
 * Exercises the storage of nodes and versions: the stored form of their fields, the lists by
 * parent and unit, the refusal of values that do not fit, and deletion with everything that hangs
 * on a node. Rows usually go in through `put` and come back through the read functions. Raw SQL
 * steps in where a test must see the stored bytes or plant a value that the write functions would
 * not produce. The last tests look for a node id across units, which also takes in versions and
 * the outbox.
 */
#include "store/tables/nodes.h"

#include <limits>

#include <gtest/gtest.h>

#include "kestrove/sync/names.h"

#include "nodes_test_fixture.h"
#include "store/tables/marks.h"
#include "store/test_access.h"

namespace kestrove::sync::store::tables {
namespace {

using namespace test;

// Largest unsigned value that still fits SQLite's signed 64-bit integer. It must round-trip, and
// one more must be refused.
constexpr std::uint64_t kMaxBindable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

class Nodes : public StoreTest {
 protected:
  void SetUp() override {
    add_unit(kUnit);
    add_unit(kOther);
  }
  std::optional<NodeRow> get(const core::Id16& unit, const core::Id16& node_id) {
    return ok(read([&](Connection& c) { return get_node(c, unit, node_id); }));
  }
  const core::Id16 kUnit = id(1);
  const core::Id16 kOther = id(2);
};

TEST_F(Nodes, ChunkListsAreStoredAs36ByteLittleEndianEntries) {
  auto row = node(kUnit, id(0x10));
  // An entry is a 32-byte hash followed by a 4-byte length, so two entries take 72 bytes. SQL's
  // substr counts from 1, which puts the lengths at 33 and 69. 4194304 is 0x00400000, stored low
  // byte first as 00 00 40 00, and 10 becomes 0A 00 00 00.
  row.chunks = {{hash(0xAA), 4194304}, {hash(0xBB), 10}};
  put(row);
  EXPECT_EQ(scalar("SELECT length(chunks) FROM nodes"), 72);
  EXPECT_EQ(scalar("SELECT hex(substr(chunks, 33, 4)) = '00004000' AND hex(substr(chunks, 69, 4)) = '0A000000' "
                   "FROM nodes"),
            1);
  EXPECT_EQ(get(kUnit, id(0x10)), row);

  // An empty list is stored as an empty blob and not as NULL.
  auto empty = node(kUnit, id(0x11));
  put(empty);
  EXPECT_EQ(scalar("SELECT typeof(chunks) = 'blob' AND length(chunks) = 0 FROM nodes WHERE node_id = "
                   "x'11000000000000000000000000000000'"),
            1);
  EXPECT_EQ(get(kUnit, id(0x11)), empty);
}

TEST_F(Nodes, EveryFieldRoundTripsAndAnUpsertKeepsNothingOfTheStoredRow) {
  NodeRow full = node(kUnit, id(0x10), 42);
  full.parent_id = id(0x20);
  full.name = {0xFF, 'x'};  // not UTF-8: stored raw
  full.kind = 2;
  // The extremes show that nothing is narrowed or given a sign on the way: the largest integer
  // that binds, a time below zero, and 32-bit fields with all bits set.
  full.size = kMaxBindable;
  full.modified_ms = -5;
  full.flags = 0xFFFFFFFF;
  full.chunk_size = 0xFFFFFFFF;
  full.extra = bytes("extra");
  full.mount = kOther;
  full.wrap_generation = 0xFFFFFFFF;
  full.key_generation = 3;
  full.appended = true;
  full.timestamp_ms = 99;
  full.trashed = true;
  full.corrupt = true;
  full.policy = 2;
  full.materialized = true;
  full.meta_version = kMaxBindable;
  put(full);
  EXPECT_EQ(get(kUnit, id(0x10)), full);

  // Same unit and node id, but with the optional fields unset. A column left out of the update
  // would keep its value from `full` and show up in this comparison.
  auto plain = node(kUnit, id(0x10), 43);
  put(plain);
  EXPECT_EQ(get(kUnit, id(0x10)), plain);
  EXPECT_EQ(scalar("SELECT policy IS NULL AND materialized = 0 AND corrupt = 0 FROM nodes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 1);
}

TEST_F(Nodes, NameKeyFollowsTheNameAndOrdersChildren) {
  const auto parent = id(0x01);
  auto b = node(kUnit, id(0x30));
  b.parent_id = parent;
  b.name = bytes("b");
  auto a_upper = node(kUnit, id(0x40));
  a_upper.parent_id = parent;
  a_upper.name = bytes("A");
  auto a_lower = node(kUnit, id(0x20));
  a_lower.parent_id = parent;
  a_lower.name = bytes("a");
  // Stored as b, A, a, an order that matches neither the names nor the ids.
  for (const auto& row : {b, a_upper, a_lower}) put(row);

  auto children = ok(read([&](Connection& c) { return live_children(c, kUnit, parent); }));
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].node_id, id(0x20));  // "a" and "A" share a key; ties by id
  EXPECT_EQ(children[1].node_id, id(0x40));
  EXPECT_EQ(children[2].node_id, id(0x30));

  b.name = bytes("\xC3\x84RGER");  // "ÄRGER"
  put(b);
  // The statement is prepared on the guard's connection, so the guard comes first: locals are
  // destroyed in reverse order, which ends the statement before the lock.
  auto guard = store::StoreTestAccess::lock(*store_);
  auto statement = guard.connection().prepare("SELECT name_key FROM nodes WHERE node_id = ?1");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_blob(1, id(0x30).bytes).has_value());
  auto key = query_row(*statement, [](const Statement& row) { return row.column_text(0); });
  // Storing the row again under a new name must also renew its key, or children would be sorted by
  // the old name.
  EXPECT_EQ(key, names::name_key("\xC3\x84RGER"));
}

TEST_F(Nodes, ChildAndUnitListsLeaveOutWhatIsNotTheirs) {
  const auto parent = id(0x01);
  auto live = node(kUnit, id(0x50));
  live.parent_id = parent;
  auto trashed = node(kUnit, id(0x40));
  trashed.parent_id = parent;
  trashed.trashed = true;
  auto elsewhere = node(kOther, id(0x30));
  elsewhere.parent_id = parent;
  auto no_parent = node(kUnit, id(0x20));
  auto other_parent = node(kUnit, id(0x10));
  other_parent.parent_id = id(0x02);
  // Apart from `live`, each row misses one condition of `live_children`: not trashed, same unit,
  // this parent. They go in with falling ids, so the rising ids expected below come from sorting.
  for (const auto& row : {live, trashed, elsewhere, no_parent, other_parent}) put(row);

  auto ids = [](const std::vector<NodeRow>& rows) {
    std::vector<core::Id16> out;
    for (const auto& row : rows) out.push_back(row.node_id);
    return out;
  };
  EXPECT_EQ(ids(ok(read([&](Connection& c) { return live_children(c, kUnit, parent); }))),
            std::vector<core::Id16>{id(0x50)});
  EXPECT_EQ(ids(ok(read([&](Connection& c) { return nodes_in_folder(c, kUnit); }))),
            (std::vector<core::Id16>{id(0x10), id(0x20), id(0x40), id(0x50)}));
  EXPECT_EQ(ids(ok(read([&](Connection& c) { return live_nodes_in_folder(c, kUnit); }))),
            (std::vector<core::Id16>{id(0x10), id(0x20), id(0x50)}));
  EXPECT_EQ(ids(ok(read([&](Connection& c) { return trashed_nodes_in_folder(c, kUnit); }))),
            std::vector<core::Id16>{id(0x40)});
}

TEST_F(Nodes, OutOfRangeValuesAreRefusedBeforeAnythingIsWritten) {
  // Each case spoils one field of an otherwise valid row, so the refusal can come from that field
  // alone.
  const std::pair<const char*, void (*)(NodeRow&)> cases[] = {
      {"version", [](NodeRow& r) { r.version = kMaxBindable + 1; }},
      {"size", [](NodeRow& r) { r.size = kMaxBindable + 1; }},
      {"meta_version", [](NodeRow& r) { r.meta_version = kMaxBindable + 1; }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    auto row = node(kUnit, id(0x10));
    damage(row);
    auto refused = tx([&](WriteTx& t) { return upsert_node(t, row); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), kRangeText);
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 0);
  }
  auto version_row = version(kUnit, id(0x10), kMaxBindable + 1);
  auto refused = tx([&](WriteTx& t) { return put_version(t, version_row); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kRangeText);
  // A lookup with such a seq fails too, instead of reporting that the version is absent.
  auto lookup = read([&](Connection& c) { return get_version(c, kUnit, id(0x10), kMaxBindable + 1); });
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(), kRangeText);
}

TEST_F(Nodes, OneBadStoredValueFailsTheRowAndEveryListHoldingIt) {
  // Each statement plants a value the column accepts but the row type cannot hold. 37 bytes is not
  // a whole number of 36-byte chunk entries, 4294967296 is one more than 32 bits hold, and an id
  // of 15 or a hash of 31 bytes is one short.
  const std::pair<const char*, const char*> node_damage[] = {
      {"chunks 37 bytes", "UPDATE nodes SET chunks = zeroblob(37)"},
      {"negative version", "UPDATE nodes SET version = -1"},
      {"kind above 255", "UPDATE nodes SET kind = 256"},
      {"flags above u32", "UPDATE nodes SET flags = 4294967296"},
      {"policy above 255", "UPDATE nodes SET policy = 300"},
      {"mount of 15 bytes", "UPDATE nodes SET mount = zeroblob(15)"},
      {"hash of 31 bytes", "UPDATE nodes SET content_hash = zeroblob(31)"},
      {"size as text", "UPDATE nodes SET size = 'x'"},
  };
  for (const auto& [name, damage] : node_damage) {
    SCOPED_TRACE(name);
    // The damaging statements have no WHERE clause, so the table must hold just the row of this
    // case.
    sql("DELETE FROM nodes");
    auto row = node(kUnit, id(0x10));
    row.parent_id = id(0x01);
    put(row);
    sql(damage);
    auto one = read([&](Connection& c) { return get_node(c, kUnit, id(0x10)); });
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().message(), kColumnText);
    auto all = read([&](Connection& c) { return nodes_in_folder(c, kUnit); });
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), kColumnText);
    auto children = read([&](Connection& c) { return live_children(c, kUnit, id(0x01)); });
    ASSERT_FALSE(children.has_value());
  }

  put(version(kUnit, id(0x10), 1));
  // 33 bytes is one more than a single 32-byte hash.
  sql("UPDATE versions SET chunk_ids = zeroblob(33)");
  auto one = read([&](Connection& c) { return get_version(c, kUnit, id(0x10), 1); });
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), kColumnText);
  auto all = read([&](Connection& c) { return versions_of(c, kUnit, id(0x10)); });
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), kColumnText);
}

TEST_F(Nodes, AbsentRowsGiveNoneAndAUnitWithoutFolderRowIsRefused) {
  EXPECT_EQ(get(kUnit, id(0x10)), std::nullopt);
  EXPECT_EQ(ok(read([&](Connection& c) { return get_version(c, kUnit, id(0x10), 1); })), std::nullopt);
  // No folder row was added for unit 9, so neither a node nor a version can be stored under it.
  auto orphan = tx([&](WriteTx& t) { return upsert_node(t, node(id(9), id(0x10))); });
  EXPECT_FALSE(orphan.has_value());
  auto orphan_version = tx([&](WriteTx& t) { return put_version(t, version(id(9), id(0x10), 1)); });
  EXPECT_FALSE(orphan_version.has_value());
}

TEST_F(Nodes, PutVersionKeepsTheFirstRowAndVersionsComeInSeqOrder) {
  auto first = version(kUnit, id(0x10), 5);
  first.chunk_ids = {hash(1), hash(2)};
  first.purged = true;
  first.corrupt = true;
  put(first);
  // Same unit, node and seq as `first`. Unlike a node, a stored version is not overwritten: the
  // later row is dropped without an error, and the purged and corrupt marks of the first survive.
  auto second = version(kUnit, id(0x10), 5);
  second.meta_blob = bytes("anders");
  put(second);
  EXPECT_EQ(ok(read([&](Connection& c) { return get_version(c, kUnit, id(0x10), 5); })), first);

  // Seqs go in as 5, 9, 2 and come back as 2, 5, 9. The other unit's 3 is not among them.
  put(version(kUnit, id(0x10), 9));
  put(version(kUnit, id(0x10), 2));
  put(version(kOther, id(0x10), 3));
  auto all = ok(read([&](Connection& c) { return versions_of(c, kUnit, id(0x10)); }));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].seq, 2u);
  EXPECT_EQ(all[1], first);
  EXPECT_EQ(all[2].seq, 9u);
}

TEST_F(Nodes, DeleteNodesExceptRemovesOnlyTheUnkeptNodesOfTheUnit) {
  for (std::uint8_t n : {0x10, 0x20, 0x30}) {
    put(node(kUnit, id(n)));
    put(version(kUnit, id(n), 1));
    put(version(kUnit, id(n), 2));
    ASSERT_TRUE(tx([&](WriteTx& t) { return set_trash_removal(t, kUnit, id(n), 4); }).has_value());
  }
  // The same node id in another unit, and an outbox row for 0x10 below, are the rows that must
  // outlive every deletion here.
  put(node(kOther, id(0x10)));
  put(version(kOther, id(0x10), 1));
  sql("INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) "
      "VALUES (x'01000000000000000000000000000000', x'10000000000000000000000000000000', 1, 1, 0)");

  auto nothing = tx([&](WriteTx& t) { return delete_nodes_except(t, kUnit, {id(0x10), id(0x20), id(0x30)}); });
  EXPECT_EQ(ok(std::move(nothing)), std::vector<core::Id16>{});
  // Three nodes of kUnit and one of kOther.
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 4);

  auto some = ok(tx([&](WriteTx& t) { return delete_nodes_except(t, kUnit, {id(0x20)}); }));
  // Sorted first, so the check does not rest on the order in which deleted ids are returned.
  std::sort(some.begin(), some.end());
  EXPECT_EQ(some, (std::vector<core::Id16>{id(0x10), id(0x30)}));
  // The two versions of the kept 0x20 remain, as does its one trash removal.
  EXPECT_EQ(scalar("SELECT count(*) FROM versions WHERE folder_id = x'01000000000000000000000000000000'"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM trash_removals"), 1);

  // An empty keep list is no special case: it deletes every node of the unit.
  auto all = ok(tx([&](WriteTx& t) { return delete_nodes_except(t, kUnit, {}); }));
  EXPECT_EQ(all, std::vector<core::Id16>{id(0x20)});
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE folder_id = x'01000000000000000000000000000000'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM versions WHERE folder_id = x'01000000000000000000000000000000'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM trash_removals"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM versions"), 1);
  // Pending operations are not deleted along with their node.
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox"), 1);
}

TEST_F(Nodes, IdInOtherUnitLooksPastTheGivenAndSecondUnit) {
  const auto third = id(3);
  add_unit(third);
  const auto n = id(0x10);
  auto in_other = [&](std::optional<core::Id16> second) {
    return ok(read([&](Connection& c) { return id_in_other_unit(c, kUnit, n, second); }));
  };
  put(node(kUnit, n));
  put(version(kUnit, n, 1));
  // Rows of the unit asked about do not count.
  EXPECT_FALSE(in_other(std::nullopt));
  EXPECT_FALSE(in_other(kOther));

  // A version without a node row is enough to count as use of the id. Naming kOther as the second
  // unit hides it again.
  put(version(kOther, n, 1));
  EXPECT_TRUE(in_other(std::nullopt));
  EXPECT_FALSE(in_other(kOther));

  sql("INSERT INTO outbox (folder_id, node_id, effective_node_id, kind, state, created_ms) "
      "VALUES (x'03000000000000000000000000000000', x'99000000000000000000000000000000', "
      "x'10000000000000000000000000000000', 1, 7, 0)");
  EXPECT_FALSE(in_other(kOther));  // effective_node_id does not count
  sql("INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) "
      "VALUES (x'03000000000000000000000000000000', x'10000000000000000000000000000000', 1, 7, 0)");
  EXPECT_TRUE(in_other(kOther));  // a cancelled row of a third unit counts
}

TEST_F(Nodes, KeysInOtherUnitsListsEveryRowWithItsCandidates) {
  const auto n = id(0x10);
  const auto e = id(0xEE);
  put(node(kUnit, n));  // the unit asked about is left out
  put(node(kOther, n));
  put(version(kOther, n, 1));
  put(version(kOther, n, 2));
  // The three outbox rows differ in what they can offer: a key with a full effective id, a key
  // with an effective id of 15 bytes, and no key at all. The last gives no entry, which leaves one
  // node, two versions and two operations, so five.
  sql("INSERT INTO outbox (folder_id, node_id, effective_node_id, kind, state, created_ms, wrapped_node_key) "
      "VALUES (x'02000000000000000000000000000000', x'10000000000000000000000000000000', "
      "x'EE000000000000000000000000000000', 1, 4, 0, x'4B')");
  sql("INSERT INTO outbox (folder_id, node_id, effective_node_id, kind, state, created_ms, wrapped_node_key) "
      "VALUES (x'02000000000000000000000000000000', x'10000000000000000000000000000000', zeroblob(15), 1, 4, 0, "
      "x'4C')");
  sql("INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) "
      "VALUES (x'02000000000000000000000000000000', x'10000000000000000000000000000000', 1, 4, 0)");

  auto keys = ok(read([&](Connection& c) { return keys_in_other_units(c, kUnit, n); }));
  ASSERT_EQ(keys.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i].folder_id, kOther);
    EXPECT_EQ(keys[i].candidates, std::vector<core::Id16>{n});
    EXPECT_EQ(keys[i].wrapped_node_key, bytes("sleutel"));
  }
  // Only the outbox entries are sorted, by key, so the checks do not depend on their order. x'4B'
  // is K and comes before x'4C', which is L.
  std::sort(keys.begin() + 3, keys.end(),
            [](const auto& a, const auto& b) { return a.wrapped_node_key < b.wrapped_node_key; });
  // The effective id is listed before the node id, so the order of candidates is part of the
  // result.
  EXPECT_EQ(keys[3].candidates, (std::vector<core::Id16>{e, n}));
  EXPECT_EQ(keys[3].wrapped_node_key, bytes("K"));
  EXPECT_EQ(keys[4].candidates, std::vector<core::Id16>{n});  // a 15-byte effective id is no candidate
}

}  // namespace
}  // namespace kestrove::sync::store::tables
