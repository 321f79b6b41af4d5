/*
 * Checks the stored records of moves: the move itself, the operations tied to it, and the mapping
 * from an old item to its place in the target. The tests write through the table functions in
 * write transactions and read back in separate reads. The mapping has two steps: a row is planned
 * first and answers no lookup until the create has landed and the row is committed. The last test
 * damages stored values to show that a read then fails instead of returning a wrong row.
 */
#include "store/tables/moves.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/moves_fixture.h"

namespace kestrove::sync::engine::moves::test {
namespace {

using Records = MovesTest;

TEST_F(Records, MovesAreWrittenPendingWithIncreasingIdsAndReadBackWhole) {
  const auto first = move(id(1), {}, {}, 700);
  const auto second = move(id(2), {}, {}, 800);
  EXPECT_LT(first, second);
  auto row = ok(read([&](store::Connection& c) { return tables::get_move(c, second); }));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (tables::MoveRow{second, kSource, id(2), kTarget, MoveOutcome::Pending, 800}));
  // An unknown id is a successful read with no row, not an error.
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return tables::get_move(c, second + 1); })).has_value());
}

TEST_F(Records, LatestMoveOfAnItemIsTheNewestIntoThatUnit) {
  const auto cancelled = move(id(1), {}, {});
  // The first move is ended before the second is written, so the item has an older cancelled move
  // and a newer pending one.
  sql("UPDATE moves SET outcome = 'cancelled' WHERE move_id = " + std::to_string(cancelled));
  const auto pending = move(id(1), {}, {});
  move(id(2), {}, {});
  auto latest = ok(read([&](store::Connection& c) { return tables::latest_move_of(c, {kSource, id(1)}, kTarget); }));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->move_id, pending);
  EXPECT_EQ(latest->outcome, MoveOutcome::Pending);
  // The target unit is part of the question: the item has moves into kTarget but none into
  // kSource.
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return tables::latest_move_of(c, {kSource, id(1)}, kSource); })));
}

TEST_F(Records, OpsOfMoveListsOnlyTheCreatesInOpIdOrder) {
  const auto a = create(id(9), OpState::Queued);
  const auto d1 = del(id(10));
  const auto d2 = del(id(11));
  const auto b = create(id(12), OpState::Done);
  // The creates are handed over in reverse, b before a, so the order read back must come from the
  // op id and not from the insertion.
  const auto move_id = move(id(1), {b, a}, {d1, d2});
  const auto creates = ok(read([&](store::Connection& c) { return tables::ops_of_move(c, move_id); }));
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].op_id, a);
  EXPECT_EQ(creates[1].op_id, b);
  EXPECT_EQ(creates[1].state, OpState::Done);

  // The deletes are left out of the list above but are tied to the move all the same, with their
  // own role.
  auto dep = ok(read([&](store::Connection& c) { return tables::move_of_op(c, d2); }));
  EXPECT_EQ(dep, (tables::MoveDep{move_id, std::string(tables::kRoleDelete)}));
  const auto loose = op(kSource, id(30), OpKind::Rename, OpState::Queued);
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return tables::move_of_op(c, loose); })).has_value());
  // An operation is tied to a move once.
  EXPECT_FALSE(tx([&](store::WriteTx& t) { return tables::insert_op_dep(t, move_id, a, tables::kRoleCreate); }).has_value());
}

TEST_F(Records, AMovedRowIsSeenOnlyOnceItsCreateCommitted) {
  const ItemId old_item{kSource, id(1)};
  auto destination = [&] { return ok(read([&](store::Connection& c) { return tables::destination_of(c, old_item); })); };
  auto origin = [&](const core::Id16& node) {
    return ok(read([&](store::Connection& c) { return tables::origin_of(c, {kTarget, node}); }));
  };
  // Gives back whether a planned row was found and committed; no match is false, not an error.
  auto commit = [&](const core::Id16& planned, const core::Id16& landed, std::int64_t at) {
    return ok(tx([&](store::WriteTx& t) { return tables::commit_moved(t, kTarget, planned, landed, at); }));
  };

  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::plan_moved(t, old_item, {kTarget, id(2)}); }).has_value());
  EXPECT_FALSE(destination().has_value());
  // The create had to take another id: the old planned id no longer commits, the new one does.
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::replan_moved(t, kTarget, id(2), id(3)); }).has_value());
  EXPECT_FALSE(commit(id(2), id(2), 50));
  // The id that landed may differ from the planned one: the row planned as 3 is committed as 4,
  // and both lookups then go by 4.
  EXPECT_TRUE(commit(id(3), id(4), 50));
  EXPECT_EQ(destination(), (ItemId{kTarget, id(4)}));
  EXPECT_EQ(origin(id(4)), old_item);
  // Committed rows are not committed again.
  EXPECT_FALSE(commit(id(4), id(5), 60));

  // A later move of the same item replaces the row and hides it until that create commits.
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::plan_moved(t, old_item, {kTarget, id(6)}); }).has_value());
  EXPECT_FALSE(destination().has_value());
  // There is one row per old item, so planning it again also removes the way back from the earlier
  // copy.
  EXPECT_FALSE(origin(id(4)).has_value());
}

TEST_F(Records, TheOriginIsTheLatestCommittedRowLeadingToTheItem) {
  // Three items lead to the same target, and the latest time, 900, is in the middle. Picking the
  // first or the last row written would therefore give a wrong origin.
  for (const auto& [old_node, at] : {std::pair{id(1), 300}, std::pair{id(2), 900}, std::pair{id(3), 500}}) {
    const ItemId old_item{kSource, old_node};
    ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<bool> {
                  if (auto planned = tables::plan_moved(t, old_item, {kTarget, id(7)}); !planned)
                    return std::unexpected(planned.error());
                  return tables::commit_moved(t, kTarget, id(7), id(7), at);
                }).has_value());
  }
  EXPECT_EQ(ok(read([&](store::Connection& c) { return tables::origin_of(c, {kTarget, id(7)}); })), (ItemId{kSource, id(2)}));
}

// Covers a bad outcome text, a missing value and an id of the wrong length.
TEST_F(Records, AStoredRowThatDoesNotFitFailsTheReadInsteadOfAnswering) {
  struct Case {
    const char* what;
    std::string update;
  };
  const Case cases[] = {
      {"outcome with a capital", "UPDATE moves SET outcome = 'Pending'"},
      {"unknown outcome", "UPDATE moves SET outcome = 'klaar'"},
      {"NULL outcome", "UPDATE moves SET outcome = NULL"},
      {"short id", "UPDATE moves SET source_node = x'0102'"},
      {"NULL id", "UPDATE moves SET target_folder = NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The updates have no condition and touch each row in the table, so every case starts with one
    // fresh move.
    sql("DELETE FROM moves");
    const auto move_id = move(id(1), {}, {});
    sql(c.update);
    auto row = read([&](store::Connection& conn) { return tables::get_move(conn, move_id); });
    ASSERT_FALSE(row.has_value());
    // Every kind of damage gives the same column error, and nothing is replaced by a default such
    // as pending.
    EXPECT_EQ(row.error().message(), store::tables::test::kColumnText);
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::moves::test
