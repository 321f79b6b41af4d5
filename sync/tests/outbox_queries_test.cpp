/*
 * Checks which outbox rows the read queries select, by state, kind, unit, node, effective node and
 * parent. A test writes rows through add, or raw SQL where a table or a bad value is out of its
 * reach, then runs a query inside read and compares op ids. Op ids grow in order of insertion, so
 * the expected lists follow the order of the add calls. The tests of one fixture share no rows,
 * since each opens its own store in a scratch directory.
 */
#include "store/outbox/queries.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kestrove/test/ids.h"

#include "fakes/store_helpers.h"
#include "fs/scratch_dir.h"
#include "store/outbox/tables.h"
#include "store/test_access.h"

namespace kestrove::sync::outbox {
namespace {

using store::Connection;
using store::Store;
using store::WriteTx;

using kestrove::test::id;
const core::Id16 kUnit = id(0xA1);
const core::Id16 kOtherUnit = id(0xA2);
const core::Id16 kParent = id(0x50);

// Builds an SQL blob literal, two lower-case digits a byte with the high half first: the byte 0xA1
// becomes a1. A 16-byte id thus gives 32 digits between the quotes, ready to be joined into a
// statement.
std::string hex(const core::Id16& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "x'";
  for (const auto byte : value.bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out + "'";
}

// Keeps the order of the rows, so comparing the answer with a list checks the order of the query
// too. A failed read is recorded as a test failure and gives an empty list.
std::vector<std::int64_t> ids_of(const Result<OutboxRows>& rows) {
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  std::vector<std::int64_t> out;
  if (rows) {
    for (const auto& row : *rows) out.push_back(row.op_id);
  }
  return out;
}

using Ids = std::vector<std::int64_t>;

class OutboxQueries : public ::testing::Test {
 protected:
  template <class Body>
  auto read(Body&& body) {
    return store_->with_read(std::forward<Body>(body));
  }
  void sql(const std::string& text) {
    // The guard holds the store's lock until the statement has run, so this must not be called
    // from inside a read or tx body.
    auto guard = store::StoreTestAccess::lock(*store_);
    test::exec(guard.connection(), text);
  }
  // The defaults describe a queued rename of node 1 in kUnit, so a test names only what matters to
  // it. Designated initializers must follow the order of declaration: moving a field here breaks
  // the calls that name it.
  struct Shape {
    OpKind kind = OpKind::Rename;
    OpState state = OpState::Queued;
    core::Id16 node = id(1);
    std::optional<core::Id16> effective;
    std::optional<core::Id16> parent;
    core::Id16 unit = kUnit;
    std::optional<std::string> spool_name;
  };
  // Stores the row in the asked state at once, without walking through the state changes that
  // would lead there. A mount create is built by make_mount because it needs a mount unit as well.
  // A failed insert is recorded and answered with -1.
  std::int64_t add(const Shape& shape) {
    auto row = shape.kind == OpKind::CreateMount ? OutboxRow::make_mount(shape.unit, shape.node, id(0xEE), 0)
                                                 : OutboxRow::make(shape.unit, shape.node, shape.kind, 0);
    row.state = shape.state;
    row.effective_node_id = shape.effective;
    row.parent_id = shape.parent;
    row.spool_name = shape.spool_name;
    auto op_id = store_->with_tx([&](WriteTx& t) { return insert_outbox(t, row); });
    EXPECT_TRUE(op_id.has_value());
    return op_id ? *op_id : -1;
  }
  // A nodes row for (unit, node), as the pull writes it.
  void pulled(const core::Id16& unit, const core::Id16& node) {
    // The folder row is put in first, and OR IGNORE lets several nodes of one unit be pulled
    // without a clash on their folder.
    sql("INSERT OR IGNORE INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, info_json,"
        " status, is_root) VALUES (" +
        hex(unit) + ", 0, x'', x'', x'', x'', '{}', 0, 0)");
    sql("INSERT INTO nodes (folder_id, node_id, version, name, name_key, kind, size, modified_ms, content_hash,"
        " flags, chunk_size, chunks, extra, wrapped_node_key, wrap_generation, key_generation, appended,"
        " timestamp_ms, trashed) VALUES (" +
        hex(unit) + ", " + hex(node) + ", 1, x'61', 'a', 1, 0, 0, x'', 0, 0, x'', x'', x'', 0, 0, 0, 0, 0)");
  }

  // Declared before store_, so the directory exists when the store is opened and is removed only
  // after store_ has let go of it.
  test::ScratchDir dir_;
  std::shared_ptr<Store> store_ = test::open_store(dir_ / "toestand.sqlite");
};

TEST_F(OutboxQueries, RowListsFollowTheirStateSets) {
  std::map<OpState, std::int64_t> by_state;
  for (const auto state : {OpState::Queued, OpState::Uploading, OpState::Committing, OpState::Done, OpState::Conflict,
                           OpState::Failed, OpState::Cancelled}) {
    by_state[state] = add({.state = state});
  }
  const auto other_unit = add({.unit = kOtherUnit});
  const auto s = [&](OpState state) { return by_state[state]; };
  // Open means Queued, Uploading or Committing here. The queued row of the other unit is left out.
  EXPECT_EQ(ids_of(read([](Connection& c) { return open_outbox(c, kUnit); })),
            (Ids{s(OpState::Queued), s(OpState::Uploading), s(OpState::Committing)}));
  // Pending adds Conflict and Failed to the open states; Done and Cancelled stay out.
  const Ids pending{s(OpState::Queued), s(OpState::Uploading), s(OpState::Committing), s(OpState::Conflict),
                    s(OpState::Failed)};
  EXPECT_EQ(ids_of(read([](Connection& c) { return pending_outbox(c, kUnit); })), pending);
  auto all = pending;
  all.push_back(other_unit);
  // Without a unit the query spans both units. The other unit's row was added last, so it has the
  // highest op id and ends the list.
  EXPECT_EQ(ids_of(read([](Connection& c) { return pending_outbox(c, std::nullopt); })), all);
  // Six of the eight rows are pending over the two units, but only four count as unsent. The
  // function on the store must give the same number as the one on the connection.
  EXPECT_EQ(read([](Connection& c) { return count_unsent_outbox(c); }).value(), 4u);
  EXPECT_EQ(unsent_ops(*store_).value(), 4u);
}

TEST_F(OutboxQueries, NodeQuestionsSeeTheEffectiveNodeWhereTheySaySo) {
  const auto own = add({.kind = OpKind::Delete, .state = OpState::Done, .node = id(1)});
  const auto via_effective =
      add({.kind = OpKind::Modify, .state = OpState::Uploading, .node = id(2), .effective = id(1)});
  const auto with_parent =
      add({.kind = OpKind::CreateFile, .state = OpState::Cancelled, .node = id(3), .parent = id(1)});
  // Node 1 is matched through the effective id of the upload; its own delete is Done and no longer
  // open. The next query ignores the state and matches the parent as well, so it finds the three
  // rows.
  EXPECT_EQ(ids_of(read([](Connection& c) { return open_ops_of_node(c, kUnit, id(1)); })), Ids{via_effective});
  EXPECT_EQ(ids_of(read([](Connection& c) { return outbox_referencing(c, kUnit, id(1)); })),
            (Ids{own, via_effective, with_parent}));
  EXPECT_TRUE(read([](Connection& c) { return has_unsent_op(c, kUnit, id(1)); }).value());
  EXPECT_TRUE(read([](Connection& c) { return has_pending_op(c, kUnit, id(1)); }).value());
  // latest_op_of_kind, visible_create_of and last_done_delete look at node_id only.
  EXPECT_EQ(read([](Connection& c) { return latest_op_of_kind(c, kUnit, id(1), 3); }).value(), std::nullopt);
  // Code 3 is Modify, and the only such row has node 2 with node 1 as its effective id, so the
  // question before this one finds nothing. Code 5 finds the delete, whose own node is 1.
  EXPECT_EQ(read([](Connection& c) { return latest_op_of_kind(c, kUnit, id(1), 5); }).value()->op_id, own);
  EXPECT_EQ(read([](Connection& c) { return last_done_delete(c, kUnit, id(1)); }).value(), own);
  EXPECT_EQ(read([](Connection& c) { return last_done_delete(c, kUnit, id(2)); }).value(), std::nullopt);
}

TEST_F(OutboxQueries, UnsentAndPendingDifferOnFailedAndConflictRows) {
  struct Case {
    OpState state;
    bool unsent;
    bool pending;
  };
  const Case cases[] = {{OpState::Failed, true, true},
                        {OpState::Conflict, false, true},
                        {OpState::Done, false, false},
                        {OpState::Cancelled, false, false},
                        {OpState::Queued, true, true}};
  std::uint8_t node = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // Rows of earlier cases stay in the table, so each case takes a node of its own, 11 to 15.
    // Otherwise the failed row of the first case would answer for the later ones.
    const auto n = id(++node);
    add({.state = c.state, .node = n});
    EXPECT_EQ(read([&](Connection& cn) { return has_unsent_op(cn, kUnit, n); }).value(), c.unsent);
    EXPECT_EQ(read([&](Connection& cn) { return has_pending_op(cn, kUnit, n); }).value(), c.pending);
    EXPECT_FALSE(read([&](Connection& cn) { return has_pending_op(cn, kOtherUnit, n); }).value());
  }
}

TEST_F(OutboxQueries, CreatesStayVisibleUntilTheirNodeIsPulled) {
  const auto file = add({.kind = OpKind::CreateFile, .state = OpState::Done, .node = id(1), .parent = kParent});
  const auto folder = add({.kind = OpKind::CreateFolder, .state = OpState::Failed, .node = id(2), .parent = kParent});
  const auto mount = add({.kind = OpKind::CreateMount, .state = OpState::Queued, .node = id(3), .parent = kParent});
  add({.kind = OpKind::CreateFile, .state = OpState::Cancelled, .node = id(4), .parent = kParent});
  add({.kind = OpKind::Rename, .state = OpState::Queued, .node = id(5), .parent = kParent});
  const auto pulled_create =
      add({.kind = OpKind::CreateFile, .state = OpState::Done, .node = id(6), .parent = kParent});
  pulled(kUnit, id(6));
  pulled(kOtherUnit, id(1));  // the same node id in another unit does not hide the create

  // The cancelled create is hidden, the rename is no create although it has the same parent, and
  // the create of node 6 gives way to its pulled row. A failed create stays visible.
  EXPECT_EQ(ids_of(read([](Connection& c) { return visible_creates_under(c, kUnit, kParent); })),
            (Ids{file, folder, mount}));
  EXPECT_EQ(ids_of(read([](Connection& c) { return done_creates_without_row(c); })), Ids{file});
  // Failed counts as open for creates, unlike in open_outbox, while the Done create no longer
  // does.
  EXPECT_EQ(ids_of(read([](Connection& c) { return open_creates_under(c, kUnit, kParent); })), (Ids{folder, mount}));
  EXPECT_TRUE(read([](Connection& c) { return has_open_create_under(c, kUnit, kParent); }).value());
  EXPECT_FALSE(read([](Connection& c) { return has_open_create_under(c, kUnit, id(1)); }).value());
  EXPECT_EQ(read([](Connection& c) { return visible_create_of(c, kUnit, id(1)); }).value()->op_id, file);
  EXPECT_EQ(read([](Connection& c) { return visible_create_of(c, kUnit, id(4)); }).value(), std::nullopt);
  EXPECT_EQ(read([](Connection& c) { return visible_create_of(c, kUnit, id(6)); }).value(), std::nullopt);
  (void)pulled_create;

  // Two creates now name node 1, one Done and one Queued; the later one is the answer.
  const auto newer = add({.kind = OpKind::CreateFile, .state = OpState::Queued, .node = id(1), .parent = kParent});
  EXPECT_EQ(read([](Connection& c) { return visible_create_of(c, kUnit, id(1)); }).value()->op_id, newer);
  // With a nodes row in the create's own unit, the Done create leaves the list.
  pulled(kUnit, id(1));
  EXPECT_EQ(ids_of(read([](Connection& c) { return done_creates_without_row(c); })), Ids{});
}

TEST_F(OutboxQueries, UnplacedCreatesAreFailedCreatesAndCancelledFolders) {
  add({.kind = OpKind::CreateFolder, .state = OpState::Cancelled, .node = id(1)});
  add({.kind = OpKind::CreateFile, .state = OpState::Cancelled, .node = id(2)});
  add({.kind = OpKind::CreateFile, .state = OpState::Failed, .node = id(3), .effective = id(4)});
  add({.kind = OpKind::CreateFolder, .state = OpState::Failed, .node = id(3)});
  add({.kind = OpKind::Modify, .state = OpState::Failed, .node = id(5)});
  add({.kind = OpKind::CreateFolder, .state = OpState::Cancelled, .node = id(6), .unit = kOtherUnit});
  const std::set<core::Id16> every = {id(1), id(2), id(3), id(4), id(5), id(6), id(7)};
  // Node 1 is a cancelled folder. Node 3 comes with its effective id 4 from the failed file
  // create, and its second row adds nothing to a set. Node 2 is a cancelled file, 5 a modify, 6
  // belongs to the other unit and 7 has no row.
  EXPECT_EQ(read([&](Connection& c) { return unplaced_create_nodes(c, kUnit, every); }).value(),
            (std::set<core::Id16>{id(1), id(3), id(4)}));
  // Only the rows asked about, found by their node or by their effective id.
  EXPECT_EQ(read([](Connection& c) { return unplaced_create_nodes(c, kUnit, {id(4)}); }).value(),
            (std::set<core::Id16>{id(3), id(4)}));
  EXPECT_EQ(read([](Connection& c) { return unplaced_create_nodes(c, kUnit, {id(1), id(2)}); }).value(),
            (std::set<core::Id16>{id(1)}));
  // An empty question gives an empty set, not the whole table.
  EXPECT_TRUE(read([](Connection& c) { return unplaced_create_nodes(c, kUnit, {}); }).value().empty());
}

// 40,000 folder creates cancelled over the life of a unit: the question a claim asks about its open rows' parents
// runs the same few steps of SQLite's program as with none (counted, not timed).
TEST_F(OutboxQueries, UnplacedCreatesCostWhatIsAskedNotWhatWasEverCancelled) {
  const auto steps_for_one_parent = [&] {
    auto guard = store::StoreTestAccess::lock(*store_);
    std::uint64_t steps = 0;
    // With an interval of 1, SQLite calls back for each virtual machine instruction. Returning 0
    // lets the statement go on; another value would interrupt it.
    sqlite3_progress_handler(guard.connection().raw(), 1, [](void* count) {
      ++*static_cast<std::uint64_t*>(count);
      return 0;
    }, &steps);
    const auto found = unplaced_create_nodes(guard.connection(), kUnit, {kParent});
    // The handler holds a pointer to the local steps, so it must be taken off before this returns,
    // or a later statement would write to a dead variable.
    sqlite3_progress_handler(guard.connection().raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(found.has_value());
    return steps;
  };
  add({.kind = OpKind::CreateFolder, .state = OpState::Cancelled, .node = id(1)});
  const auto few = steps_for_one_parent();
  // Kind 2 with state 7 is a cancelled folder create, and randomblob(16) gives each row its own
  // node id.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)\n"
      "INSERT INTO outbox (folder_id, node_id, kind, state, created_ms) SELECT " + hex(kUnit) +
      ", randomblob(16), 2, 7, 0 FROM n");
  const auto many = steps_for_one_parent();
  // A scan of the cancelled rows would add at least one step for each, 40,000 or more, so a margin
  // of 100 tells it from a lookup by key.
  EXPECT_LT(many, few + 100) << "steps with one cancelled create: " << few << ", with 40,001: " << many;
}

TEST_F(OutboxQueries, SpoolNamesOfEveryStateAreListed) {
  add({.state = OpState::Failed, .spool_name = "tmp-a"});
  add({.state = OpState::Cancelled, .spool_name = "tmp-b"});
  add({.state = OpState::Queued, .unit = kOtherUnit, .spool_name = "tmp-c"});
  add({.state = OpState::Done});
  auto names = read([](Connection& c) { return outbox_spool_names(c); }).value();
  // Sorted here so that the test does not depend on the order in which the names come back.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"tmp-a", "tmp-b", "tmp-c"}));
  // Only tmp-a belongs to a Failed row; the other two names are on a cancelled and a queued one.
  EXPECT_EQ(read([](Connection& c) { return count_failed_with_spool(c); }).value(), 1u);
  EXPECT_EQ(failed_with_spool(*store_).value(), 1u);
}

TEST_F(OutboxQueries, ABadRowFailsTheWholeList) {
  add({});
  add({});
  // The store is new, so the two rows have op ids 1 and 2. One byte where an id needs 16 makes the
  // second unreadable.
  sql("UPDATE outbox SET node_id = x'01' WHERE op_id = 2");
  auto rows = read([](Connection& c) { return pending_outbox(c, std::nullopt); });
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "De lokale toestand is niet te lezen of te schrijven (onverwachte waarde in een kolom).");
  // Counting does not decode the node id, so both rows are still counted.
  EXPECT_EQ(read([](Connection& c) { return count_unsent_outbox(c); }).value(), 2u);
}

}  // namespace
}  // namespace kestrove::sync::outbox
