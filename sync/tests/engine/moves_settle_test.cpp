/*
 * Checks how a move between two units ends: its creates land in the target first, and only then
 * may its deletes in the source go. The fixture drives two entry points inside write transactions:
 * gate() decides about the deletes still waiting, and settled() reports that one operation reached
 * an end state. Both work on the same stored rows: the outbox operations, the move with its
 * outcome, and the moved table that leads from an old item to its new place. The tests follow a
 * move from Pending to Done, Cancelled or Duplicate, and check that an outcome once given stays.
 */
#include "engine/moves/moves_settle.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/moves_fixture.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine::moves::test {
namespace {

using model::OpResult;

// Moves here go from kSource to kTarget. Each helper runs its own transaction, so a test sees what
// one call stored before it makes the next.
class Settle : public MovesTest {
 protected:
  // One gating round looks at the whole source unit, so operations left over from earlier steps of
  // the same test take part again.
  MoveGate gate() {
    return ok(tx([&](store::WriteTx& t) { return gate_move_deletes(t, kSource, events); }));
  }
  // The landed argument is the node a create ended up at when the result itself does not name it;
  // the "same content" cases below depend on it.
  std::optional<MoveNotice> settled(std::int64_t op_id, OpState state, const OpResult& result,
                                    std::optional<core::Id16> landed = std::nullopt) {
    return ok(tx([&](store::WriteTx& t) -> Result<std::optional<MoveNotice>> {
      // The row is read before its state changes, so note_settled gets the operation as it was
      // while the store already holds the new state. Swapping these two steps would hand it a row
      // that already looks settled.
      auto row = outbox::get_outbox(t.connection(), op_id);
      if (!row) return std::unexpected(row.error());
      if (auto set = outbox::set_outbox_state(t, op_id, state, std::nullopt); !set) return std::unexpected(set.error());
      return note_settled(t, **row, state, result, landed, 5000, events);
    }));
  }
  void plan(const core::Id16& old_node, const core::Id16& new_node) {
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::plan_moved(t, {kSource, old_node}, {kTarget, new_node}); }));
  }
  // A row that is only planned gives no destination; it appears once the create has landed. The
  // failed and node-less cases below rely on that difference.
  std::optional<ItemId> destination(const core::Id16& old_node) {
    return ok(read([&](store::Connection& c) { return tables::destination_of(c, {kSource, old_node}); }));
  }
  // One chunk row is enough to show that cancelling an operation also clears its upload_chunks.
  void give_chunks(std::int64_t op_id) {
    sql("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (" + std::to_string(op_id) +
        ", 0, x'00', 1, 0)");
  }
  std::int64_t chunks_of(std::int64_t op_id) {
    return scalar("SELECT count(*) FROM upload_chunks WHERE op_id = " + std::to_string(op_id));
  }
};

// The state alone decides, except for Conflict, where the stored outcome JSON tells whether the
// content reached the target.
TEST(CreateStatusTest, FollowsTheStateAndForAConflictTheStoredOutcome) {
  struct Case {
    OpState state;
    std::optional<std::string> outcome;
    CreateStatus expected;
  };
  // A conflict copy counts as landed whatever its reason says. A remote win counts only when the
  // reason equals kSameContentReason exactly: one trailing space is enough to make it Lapsed.
  // Outcomes of the wrong shape (a number as reason, broken JSON, an array, nothing at all) also
  // give Lapsed, so a doubtful create never releases a delete.
  const Case cases[] = {
      {OpState::Queued, std::nullopt, CreateStatus::Pending},
      {OpState::Uploading, std::nullopt, CreateStatus::Pending},
      {OpState::Committing, std::nullopt, CreateStatus::Pending},
      {OpState::Done, std::nullopt, CreateStatus::Landed},
      {OpState::Failed, std::nullopt, CreateStatus::Lapsed},
      {OpState::Cancelled, std::nullopt, CreateStatus::Lapsed},
      {OpState::Conflict, conflict_outcome("conflict_copy", "wat dan ook"), CreateStatus::Landed},
      {OpState::Conflict, conflict_outcome("remote_wins", kSameContentReason), CreateStatus::Landed},
      {OpState::Conflict, conflict_outcome("remote_wins", std::string(kSameContentReason) + " "), CreateStatus::Lapsed},
      {OpState::Conflict, conflict_outcome("remote_wins", "anders"), CreateStatus::Lapsed},
      {OpState::Conflict, R"({"kind":"remote_wins","reason":7})", CreateStatus::Lapsed},
      {OpState::Conflict, "{niet te lezen", CreateStatus::Lapsed},
      {OpState::Conflict, "[\"conflict_copy\"]", CreateStatus::Lapsed},
      {OpState::Conflict, std::nullopt, CreateStatus::Lapsed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.state) << " " << c.outcome.value_or("-"));
    OutboxRow row = OutboxRow::make(kestrove::test::id(1), kestrove::test::id(2), OpKind::CreateFile, 0);
    row.state = c.state;
    row.outcome_json = c.outcome;
    EXPECT_EQ(create_status(row), c.expected);
  }
}

// One pending create holds back all deletes of its move, including d1, whose own node has already
// landed in the target.
TEST_F(Settle, DeletesWaitWhileACreateIsPendingAndGoWhenAllLanded) {
  const auto landed = create(id(2), OpState::Done);
  const auto pending = create(id(3), OpState::Uploading);
  const auto d1 = del(id(2));
  const auto d2 = del(id(3));
  const auto move_id = move(id(1), {landed, pending}, {d1, d2});
  // A move of another unit's deletes is not this unit's business.
  const auto elsewhere = op(kTarget, id(40), OpKind::Delete, OpState::Queued);
  // This move has a pending create too, but its delete belongs to kTarget, so it must not show up
  // among the ops held for kSource.
  move(id(4), {create(id(41), OpState::Queued)}, {elsewhere});

  EXPECT_EQ(gate().held_ops, (std::set<std::int64_t>{d1, d2}));
  EXPECT_TRUE(ok(read([&](store::Connection& c) { return has_waiting_move_deletes(c, kSource); })));

  sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(pending));
  const MoveGate free = gate();
  EXPECT_TRUE(free.held_ops.empty());
  EXPECT_TRUE(free.cancelled_deletes.empty());
  EXPECT_TRUE(free.duplicate_deletes.empty());
  EXPECT_EQ(row_of(d1).state, OpState::Queued);
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Pending);
  // Two questions with different answers at this point: no delete is waiting for a create any
  // more, yet the move still has open deletes because d1 and d2 are queued and not settled.
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return has_waiting_move_deletes(c, kSource); })));
  EXPECT_TRUE(ok(read([&](store::Connection& c) { return tables::has_open_move_deletes(c, kSource); })));
}

// With an empty list of creates there is nothing to wait for, so the delete is neither held nor
// cancelled.
TEST_F(Settle, AMoveWithoutCreatesCountsAsLanded) {
  const auto d = del(id(2));
  move(id(1), {}, {d});
  const MoveGate result = gate();
  EXPECT_TRUE(result.held_ops.empty());
  EXPECT_TRUE(result.cancelled_deletes.empty());
  EXPECT_EQ(row_of(d).state, OpState::Queued);
}

// A lapsed create outweighs a pending one: the move can no longer complete, so the round cancels
// at once instead of holding the deletes until the other create is decided.
TEST_F(Settle, ALapsedCreateCancelsTheMoveAndItsQueuedDeletesEvenBesideAPendingOne) {
  // These two counters come back in the stored outcome of each cancelled delete, as the 17 and 3
  // passed to encode_outcome_at below.
  sql("UPDATE folders SET known_seq = 17, pull_count = 3");
  const auto lapsed = create(id(2), OpState::Failed);
  const auto pending = create(id(3), OpState::Queued);
  const auto d1 = del(id(2));
  const auto d2 = del(id(3));
  give_chunks(d1);
  const auto move_id = move(id(1), {lapsed, pending}, {d1, d2});
  plan(id(2), id(2));
  plan(id(3), id(3));
  plan(id(9), id(9));  // another move's planned row stays

  const MoveGate result = gate();
  EXPECT_TRUE(result.held_ops.empty());
  ASSERT_EQ(result.cancelled_deletes.size(), 2u);
  // The gate hands back the rows as they were read, before it cancelled anything: the delete still
  // says Queued and its move still says Pending, while the store already holds Cancelled for both.
  EXPECT_EQ(std::get<0>(result.cancelled_deletes[0]).op_id, d1);
  EXPECT_EQ(std::get<0>(result.cancelled_deletes[0]).state, OpState::Queued);  // as read before
  EXPECT_EQ(std::get<1>(result.cancelled_deletes[1]).outcome, MoveOutcome::Pending);
  for (const auto d : {d1, d2}) {
    const OutboxRow row = row_of(d);
    EXPECT_EQ(row.state, OpState::Cancelled);
    EXPECT_EQ(row.error, std::string(kCancelled));
    EXPECT_EQ(row.outcome_json,
              (model::encode_outcome_at(OpResult{OpResult::Failed{std::string(kCancelled)}}, 17, 3)));
  }
  EXPECT_EQ(chunks_of(d1), 0);
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Cancelled);
  // Three rows were planned; those for nodes 2 and 3 go with the cancelled move and only node 9
  // remains.
  EXPECT_EQ(scalar("SELECT count(*) FROM moved"), 1);
  EXPECT_TRUE(has_event("verplaatsing afgebroken: een aanmaak verviel"));
  // The lapsed create itself stays as it was.
  EXPECT_EQ(row_of(lapsed).state, OpState::Failed);
}

// Cancelling is possible only while the whole delete group is still queued. Here d1 is already
// Committing, so its deletion may reach the server; cancelling d2 alone would leave half a move,
// and therefore the group goes on and the move stays Pending.
TEST_F(Settle, ALapsedCreateAfterTheDeleteGroupMovedOnLetsItGo) {
  const auto lapsed = create(id(2), OpState::Conflict, conflict_outcome("remote_wins", "anders"));
  const auto d1 = del(id(2), OpState::Committing);
  const auto d2 = del(id(3));
  const auto move_id = move(id(1), {lapsed}, {d1, d2});
  const MoveGate result = gate();
  EXPECT_TRUE(result.cancelled_deletes.empty());
  EXPECT_TRUE(result.held_ops.empty());
  EXPECT_EQ(row_of(d2).state, OpState::Queued);
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Pending);
  EXPECT_TRUE(has_event("aanmaak vervallen na het vastleggen; de verwijdergroep gaat door"));
}

// A change of the user's own on the source item, made after the move was queued, must not be lost
// to the move's delete. The delete is then cancelled and the item stays in both units, which is
// the Duplicate outcome.
TEST_F(Settle, OwnChangesOnAMovedItemMakeTheMoveADuplicate) {
  struct Case {
    const char* what;
    OpKind kind;
    OpState state;
    bool on_parent;  // the change names the source as its parent instead of its node
    bool duplicate;
  };
  // The two kinds of change have different limits. On the item itself a failed modify no longer
  // counts, but under it a failed or conflicted create still does, because deleting the parent
  // would take away the place that child belongs to. Creates that are done or cancelled do not
  // stand in the way.
  const Case cases[] = {
      {"queued rename", OpKind::Rename, OpState::Queued, false, true},
      {"uploading modify", OpKind::Modify, OpState::Uploading, false, true},
      {"failed modify", OpKind::Modify, OpState::Failed, false, false},
      {"queued create under it", OpKind::CreateFile, OpState::Queued, true, true},
      {"committing folder create under it", OpKind::CreateFolder, OpState::Committing, true, true},
      {"conflicted create under it", OpKind::CreateFile, OpState::Conflict, true, true},
      {"failed create under it", OpKind::CreateFile, OpState::Failed, true, true},
      {"done create under it", OpKind::CreateFile, OpState::Done, true, false},
      {"cancelled create under it", OpKind::CreateFile, OpState::Cancelled, true, false},
  };
  // The cases share one store, so each takes fresh ids: two when the change is on the item itself,
  // three when it is a create under it.
  std::uint8_t next = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Id16 source = id(next++);
    const auto landed = create(id(next++), OpState::Done);
    const auto d = del(source);
    const auto move_id = move(source, {landed}, {d});
    // For a create under the item the operation gets a node id of its own and names the source
    // only as its parent.
    op(kSource, c.on_parent ? id(next++) : source, c.kind, c.state, [&](OutboxRow& row) {
      if (c.on_parent) row.parent_id = source;
    });
    // The same change in the target unit is not this unit's own change.
    op(kTarget, source, OpKind::Rename, OpState::Queued);

    const MoveGate result = gate();
    EXPECT_EQ(outcome_of(move_id), c.duplicate ? MoveOutcome::Duplicate : MoveOutcome::Pending);
    const OutboxRow row = row_of(d);
    // These moves stay Pending with a queued delete, so later rounds gate them again and must
    // again leave them alone.
    if (!c.duplicate) {
      EXPECT_TRUE(result.duplicate_deletes.empty());
      EXPECT_EQ(row.state, OpState::Queued);
      continue;
    }
    ASSERT_EQ(result.duplicate_deletes.size(), 1u);
    // The outcome reads as a remote win on the source item, with its name given twice. The bytes
    // EF BF BD are U+FFFD in UTF-8, so the name appears as text with a replacement character at
    // its end.
    const OpResult expected{OpResult::RemoteWins{{kSource, source}, std::string(kDuplicate), "oud\xEF\xBF\xBD",
                                                 "oud\xEF\xBF\xBD"}};
    EXPECT_EQ(std::get<2>(result.duplicate_deletes[0]), expected);
    EXPECT_EQ(row.state, OpState::Cancelled);
    EXPECT_EQ(row.error, std::string(kDuplicate));
    // This test sets no folder counters, so the outcome is encoded with 0 and 0, unlike the 17 and
    // 3 in the lapsed-create test.
    EXPECT_EQ(row.outcome_json, model::encode_outcome_at(expected, 0, 0));
    // Settled: the next round has nothing left to gate for it.
    sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(d));
  }
}

// The rename would make the move a duplicate if all its deletes were still queued. Because d2 is
// already Uploading, the group is left whole and the move stays Pending.
TEST_F(Settle, ADeleteGroupAlreadyClaimedIsNotTurnedIntoADuplicate) {
  const auto landed = create(id(2), OpState::Done);
  const auto d1 = del(id(1));
  const auto d2 = del(id(2), OpState::Uploading);
  const auto move_id = move(id(1), {landed}, {d1, d2});
  op(kSource, id(1), OpKind::Rename, OpState::Queued);
  EXPECT_TRUE(gate().duplicate_deletes.empty());
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Pending);
}

// The plan names node 2 as the destination, but the expected ids are others on purpose: the moved
// row must take the node where the create really landed.
TEST_F(Settle, ALandedCreateCommitsItsMovedRowOnce) {
  struct Case {
    const char* what;
    OpState state;
    OpResult result;
    std::optional<core::Id16> landed;
    std::optional<core::Id16> expected;
  };
  const ItemId copy{kTarget, id(0x33)};
  // Where the landing comes from depends on the result: Done and MergedInto name it, ConflictCopy
  // gives the copy (0x33) and not the item it clashed with (2), and a remote win with the same
  // content needs the separately passed node (0x34). Without such a node, or after a failure, the
  // row stays uncommitted.
  const Case cases[] = {
      {"done", OpState::Done, OpResult{OpResult::Done{{kTarget, id(0x31)}, 1}}, std::nullopt, id(0x31)},
      {"merged", OpState::Done, OpResult{OpResult::MergedInto{{kTarget, id(0x32)}}}, std::nullopt, id(0x32)},
      {"conflict copy", OpState::Conflict, OpResult{OpResult::ConflictCopy{{kTarget, id(2)}, copy, "kopie", 1}},
       std::nullopt, id(0x33)},
      {"same content, known node", OpState::Conflict,
       OpResult{OpResult::RemoteWins{{kTarget, id(2)}, std::string(kSameContentReason), "a", "a"}}, id(0x34), id(0x34)},
      {"same content, no node", OpState::Conflict,
       OpResult{OpResult::RemoteWins{{kTarget, id(2)}, std::string(kSameContentReason), "a", "a"}}, std::nullopt,
       std::nullopt},
      {"failed", OpState::Failed, OpResult{OpResult::Failed{"nee"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM moved");
    const auto made = create(id(2), OpState::Committing);
    move(id(1), {made}, {del(id(1))});
    plan(id(1), id(2));
    // Settling a create yields no notice, not even when it failed; acting on a lapsed create is
    // left to the next gate.
    EXPECT_FALSE(settled(made, c.state, c.result, c.landed).has_value());
    const std::optional<ItemId> expected =
        c.expected ? std::optional<ItemId>(ItemId{kTarget, *c.expected}) : std::nullopt;
    EXPECT_EQ(destination(id(1)), expected);
  }
  // Already committed: the row keeps its first landing.
  sql("DELETE FROM moved");
  plan(id(1), id(2));
  // Both creates carry the planned node 2, so both point at the same moved row. The first lands at
  // 2, the second reports 0x40, and the destination must still be 2 afterwards.
  const auto first = create(id(2), OpState::Committing);
  const auto again = create(id(2), OpState::Committing);
  move(id(1), {first, again}, {});
  settled(first, OpState::Done, OpResult{OpResult::Done{{kTarget, id(2)}, 1}});
  settled(again, OpState::Done, OpResult{OpResult::Done{{kTarget, id(0x40)}, 2}});
  EXPECT_EQ(destination(id(1)), (ItemId{kTarget, id(2)}));
  EXPECT_TRUE(has_event("aanmaak van een verplaatsing vastgelegd"));
}

// The creates have landed, so a delete that fails leaves the item in both units. The first failure
// turns the move into a Duplicate and returns the notice; later failures find the outcome already
// set.
TEST_F(Settle, AFailedDeleteMakesTheMoveADuplicateOnceAndClosesItsFailedDeletes) {
  const auto d1 = del(id(1), OpState::Uploading);
  const auto d2 = del(id(2), OpState::Uploading);
  const auto d3 = del(id(3), OpState::Done);
  const auto move_id = move(id(1), {create(id(1), OpState::Done)}, {d1, d2, d3});

  auto notice = settled(d1, OpState::Failed, OpResult{OpResult::Failed{"weg"}});
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, (MoveNotice{move_id, {kSource, id(1)}, MoveOutcome::Duplicate, std::string(kDuplicate)}));
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Duplicate);
  // The failed delete is closed as Cancelled with the duplicate text as its error, while d2, still
  // Uploading, is not touched until it settles itself.
  EXPECT_EQ(row_of(d1).state, OpState::Cancelled);
  EXPECT_EQ(row_of(d1).error, std::string(kDuplicate));
  EXPECT_EQ(row_of(d2).state, OpState::Uploading);

  // A remote win with another reason than "already deleted" counts as a failed delete. It gives no
  // second notice, but d2 is closed in the same way, and d3, which did go through, keeps Done.
  EXPECT_FALSE(settled(d2, OpState::Conflict, OpResult{OpResult::RemoteWins{{kSource, id(2)}, "anders", "", ""}}));
  EXPECT_EQ(row_of(d2).state, OpState::Cancelled);
  EXPECT_EQ(row_of(d3).state, OpState::Done);
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Duplicate);
  EXPECT_FALSE(has_event("verplaatsing afgerond"));
}

// The first delete leaves the move Pending because d2 is still open. The second meets a conflict
// whose reason is kAlreadyDeletedReason: the item is gone, which is what the move wanted, so this
// counts as gone through and the move becomes Done.
TEST_F(Settle, TheMoveIsDoneWhenItsLastDeleteWentThrough) {
  const auto d1 = del(id(1), OpState::Committing);
  const auto d2 = del(id(2), OpState::Committing);
  const auto move_id = move(id(1), {create(id(1), OpState::Done)}, {d1, d2});
  EXPECT_FALSE(settled(d1, OpState::Done, OpResult{OpResult::Done{{kSource, id(1)}, 2}}));
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Pending);
  EXPECT_FALSE(settled(d2, OpState::Conflict,
                       OpResult{OpResult::RemoteWins{{kSource, id(2)}, std::string(kAlreadyDeletedReason), "", ""}}));
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Done);
  EXPECT_TRUE(has_event("verplaatsing afgerond"));
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return tables::has_open_move_deletes(c, kSource); })));
}

TEST_F(Settle, CancellingADeleteLocallyCancelsTheMoveOnceNothingIsOpen) {
  const auto d1 = del(id(1), OpState::Done);
  const auto d2 = del(id(2));
  const auto move_id = move(id(1), {}, {d1, d2});
  const auto loose = del(id(3));
  // The cancellation is stored before it is noted, so that note_cancelled finds nothing open any
  // more. The loose delete belongs to no move, and noting it must succeed without any effect on
  // this one.
  ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
    if (auto cancelled = outbox::cancel_queued_outbox(t, d2); !cancelled) return std::unexpected(cancelled.error());
    if (auto noted = note_cancelled(t, loose, events); !noted) return noted;
    return note_cancelled(t, d2, events);
  }));
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Cancelled);

  // A move that already left pending is not finalised again.
  sql("UPDATE moves SET outcome = 'duplicate'");
  events_seen.clear();
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return finalize_if_settled(t, move_id, events); }));
  EXPECT_EQ(outcome_of(move_id), MoveOutcome::Duplicate);
  EXPECT_TRUE(events_seen.empty());
  EXPECT_FALSE(ok(tx([&](store::WriteTx& t) { return set_move_outcome_if_pending(t, move_id, MoveOutcome::Cancelled); })));
}

}  // namespace
}  // namespace kestrove::sync::engine::moves::test
