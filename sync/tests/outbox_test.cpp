/*
 * Checks how outbox rows are stored and changed: the round trip of their columns, the state
 * changes alone and in bulk, the rewriting of nodes, keys, content and bases, and the block plans
 * and delete groups kept beside them. Most tests insert a row, put it into a state with raw SQL,
 * run one change in a write transaction and read the row back. The bulk claim and settle are
 * compared with their single-row forms on twin rows. Refused changes are checked too, for leaving
 * the row and its plan as they were.
 */
#include "store/model/outbox_row.h"

#include <limits>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

#include "fakes/store_fixture.h"
#include "fakes/store_helpers.h"
#include "fs/scratch_dir.h"
#include "store/outbox/chunks.h"
#include "store/outbox/claim_many.h"
#include "store/outbox/queries.h"
#include "store/outbox/settle_many.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::outbox {
namespace {

using store::Connection;
using store::WriteTx;

// SQLite integers are signed and 64 bits wide, so 9223372036854775807 is the largest unsigned
// value that can be bound unchanged. One more has to be refused, or it would turn negative.
constexpr std::uint64_t kMaxBindable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
const std::string kColumnValue =
    "De lokale toestand is niet te lezen of te schrijven (onverwachte waarde in een kolom).";
const std::string kOutOfRange = "De lokale toestand is niet te lezen of te schrijven (waarde buiten bereik).";

using kestrove::test::id;
Hash32 hash(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}
const core::Id16 kQueueUnit = id(0xA1);

// Adds row helpers to the store fixture. The helpers record a failure and return something usable
// instead of ending the test, so a test may report several failures from one cause.
class Outbox : public sync::test::StoreFixture<test::ScratchDir> {
 protected:
  // The answer is the op id given by the store, or -1 when the insert failed. An op id already set
  // in the row is not what a test should rely on; it must use the returned one.
  std::int64_t insert(const OutboxRow& row) {
    auto inserted = tx([&](WriteTx& t) { return insert_outbox(t, row); });
    EXPECT_TRUE(inserted.has_value()) << (inserted ? "" : inserted.error().message());
    return inserted ? *inserted : -1;
  }
  // A row of `kind` for node `node`, put into `state` by hand.
  std::int64_t insert_in(OpState state, std::uint8_t node = 1, OpKind kind = OpKind::CreateFile,
                         std::optional<std::string> spool_name = std::nullopt) {
    // The row goes in as make builds it, Queued, and the state is then overwritten by SQL. That
    // reaches a state directly, without the extra effects of claiming or settling, such as a
    // raised attempts count or a dropped plan.
    auto row = OutboxRow::make(kQueueUnit, id(node), kind, 1000);
    row.spool_name = std::move(spool_name);
    const auto op_id = insert(row);
    sql("UPDATE outbox SET state = " + std::to_string(code_of(state)) +
        " WHERE op_id = " + std::to_string(op_id));
    return op_id;
  }
  // Empty means either that there is no such row or that the read failed; only the second is
  // recorded as a failure.
  std::optional<OutboxRow> get(std::int64_t op_id) {
    auto row = read([&](Connection& c) { return get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
    return row ? *row : std::nullopt;
  }
  // Dereferences the answer of get unchecked, so the row must exist and be readable.
  OpState state_of(std::int64_t op_id) { return get(op_id)->state; }
  // Block i has a hash filled with i and a length of 100 + i, so three blocks have lengths 100,
  // 101 and 102. Zero blocks write an empty plan. An earlier plan of the same row is replaced.
  void plan(std::int64_t op_id, std::size_t blocks) {
    std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
    for (std::size_t i = 0; i < blocks; ++i) chunks.emplace_back(hash(static_cast<std::uint8_t>(i)), 100 + i);
    ASSERT_TRUE(tx([&](WriteTx& t) { return replace_upload_chunks(t, op_id, chunks); }).has_value());
  }
  std::int64_t chunk_rows(std::int64_t op_id) {
    return scalar("SELECT COUNT(*) FROM upload_chunks WHERE op_id = " + std::to_string(op_id));
  }
};

// ---- rows ----

TEST_F(Outbox, NewRowIsStoredQueuedWithEveryOptionalColumnNull) {
  const auto row = OutboxRow::make(kQueueUnit, id(2), OpKind::Modify, 1234);
  EXPECT_EQ(insert(row), 1);
  // These are the stored codes, which existing databases depend on: Queued is 1 and Modify is 3.
  EXPECT_EQ(scalar("SELECT state FROM outbox"), 1);
  EXPECT_EQ(scalar("SELECT attempts FROM outbox"), 0);
  EXPECT_EQ(scalar("SELECT successor FROM outbox"), 0);
  EXPECT_EQ(scalar("SELECT kind FROM outbox"), 3);
  // The single row is counted only if each listed column is NULL, so 1 proves them together. A
  // zero or an empty blob in one of them would give 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE effective_node_id IS NULL AND base_version IS NULL AND "
                   "base_content_hash IS NULL AND parent_id IS NULL AND name IS NULL AND spool_name IS NULL AND "
                   "content_hash IS NULL AND size IS NULL AND modified_ms IS NULL AND wrapped_node_key IS NULL AND "
                   "wrap_generation IS NULL AND outcome_json IS NULL AND error IS NULL AND extra IS NULL AND "
                   "source_folder IS NULL AND source_node IS NULL AND source_version IS NULL"),
            1);
  // The row as built has no op id yet; that is the one field in which the stored row may differ.
  auto expected = row;
  expected.op_id = 1;
  EXPECT_EQ(get(1), expected);
}

TEST_F(Outbox, EveryFieldRoundTrips) {
  // The values sit at the edges where a conversion would show: times before 1970, the largest
  // bindable version, a size of 0 that must not come back as absent, a generation that fills 32
  // bits, and a name with a two-byte UTF-8 letter.
  auto row = OutboxRow::make(kQueueUnit, id(2), OpKind::CreateFile, -5);
  row.effective_node_id = id(3);
  row.base_version = kMaxBindable;
  row.base_content_hash = hash(4);
  row.parent_id = id(5);
  row.name = std::vector<std::uint8_t>{'n', 0xC3, 0xA9};
  row.spool_name = "tmp-00";
  row.content_hash = hash(6);
  row.size = 0;
  row.modified_ms = -1500;
  row.wrapped_node_key = std::vector<std::uint8_t>(72, 7);
  row.wrap_generation = 0xFFFF'FFFF;
  row.state = OpState::Failed;
  row.attempts = 3;
  row.outcome_json = "{}";
  row.error = "fout";
  row.successor = 2;
  // One entry with tag 9 and a four-byte length of 0. An entry that is not a mount must survive
  // unchanged.
  row.extra = std::vector<std::uint8_t>{9, 0, 0, 0, 0};
  row.source = OutboxSource{id(8), id(9), 42};
  const auto op_id = insert(row);
  row.op_id = op_id;
  EXPECT_EQ(get(op_id), row);
}

TEST_F(Outbox, IdsAreNeverReused) {
  for (int i = 0; i < 3; ++i) insert(OutboxRow::make(kQueueUnit, id(1), OpKind::Delete, 0));
  ASSERT_TRUE(tx([](WriteTx& t) { return set_outbox_state(t, 3, OpState::Done, std::nullopt); }).has_value());
  sql("DELETE FROM outbox WHERE op_id = 3");  // not something the system does; AUTOINCREMENT must hold anyway
  // A plain rowid would give 3 again, as the highest row left is 2. AUTOINCREMENT remembers the
  // highest id ever given, so an op id kept elsewhere cannot come to mean another row.
  EXPECT_EQ(insert(OutboxRow::make(kQueueUnit, id(1), OpKind::Delete, 0)), 4);
}

TEST_F(Outbox, MountRowCarriesItsUnitInExtra) {
  const auto row = OutboxRow::make_mount(kQueueUnit, id(2), id(0x77), 10);
  const auto op_id = insert(row);
  // One byte of tag, four bytes of length and the 16 bytes of the unit make 21.
  EXPECT_EQ(scalar("SELECT length(extra) FROM outbox"), 21);
  auto back = get(op_id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, OpKind::CreateMount);
  EXPECT_EQ(back->mount_unit, id(0x77));
  // A mount entry after an entry of another tag is still found.
  sql("UPDATE outbox SET extra = CAST(x'0500000002abcd' || extra AS BLOB)");
  // The added entry has tag 5, length 2 and the bytes ab cd; the reader must step over those seven
  // bytes to reach the mount. The cast is needed because joining with || gives text in SQLite, and
  // a text value is refused where a blob belongs.
  EXPECT_EQ(get(op_id)->mount_unit, id(0x77));
}

TEST_F(Outbox, RowsThatDoNotFitTheRecordAreRefused) {
  struct Case {
    std::string_view name;
    std::string set;
  };
  // Each case spoils one valid row. Several values would pass if they were merely cut to size:
  // kind 257 would become 1, attempts 4294967296 would become 0 and successor 256 would become 0.
  // The short ids and hashes are one byte short, 30 digits for 15 bytes and 62 for 31. The three
  // source columns must be set together or not at all.
  const Case cases[] = {
      {"mount without extra", "kind = 7, extra = NULL"},
      {"mount with undecodable extra", "kind = 7, extra = x'01000000'"},
      {"mount with extra but no mount entry", "kind = 7, extra = x'0200000000'"},
      {"kind 0", "kind = 0"},
      {"kind 8", "kind = 8"},
      {"kind beyond a byte", "kind = 257"},
      {"state 0", "state = 0"},
      {"state 8", "state = 8"},
      {"source without version",
       "source_folder = x'" + std::string(32, 'a') + "', source_node = x'" + std::string(32, 'b') + "'"},
      {"only a source version", "source_version = 4"},
      {"negative base version", "base_version = -1"},
      {"negative size", "size = -1"},
      {"short folder id", "folder_id = x'" + std::string(30, '0') + "'"},
      {"short content hash", "content_hash = x'" + std::string(62, '0') + "'"},
      {"text where a blob belongs", "node_id = 'abc'"},
      {"attempts beyond 32 bits", "attempts = 4294967296"},
      {"successor beyond a byte", "successor = 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied because the update below has no WHERE and must hit only the new row.
    sql("DELETE FROM outbox");
    const auto op_id = insert(OutboxRow::make(kQueueUnit, id(1), OpKind::Rename, 0));
    sql("UPDATE outbox SET " + c.set);
    auto row = read([&](Connection& connection) { return get_outbox(connection, op_id); });
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().message(), kColumnValue);
  }
}

TEST_F(Outbox, UnstorableNumbersAreRefusedBeforeWriting) {
  for (const bool size_field : {true, false}) {
    SCOPED_TRACE(size_field ? "size" : "base_version");
    auto row = OutboxRow::make(kQueueUnit, id(1), OpKind::Modify, 0);
    (size_field ? row.size : row.base_version) = kMaxBindable + 1;
    auto refused = tx([&](WriteTx& t) { return insert_outbox(t, row); });
    ASSERT_FALSE(refused.has_value());
    // The refusal comes from the number itself and leaves no row behind, as the count after it
    // shows.
    EXPECT_EQ(refused.error().message(), kOutOfRange);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 0);
    (size_field ? row.size : row.base_version) = kMaxBindable;
    // The limit itself is still accepted and comes back unchanged.
    const auto op_id = insert(row);
    EXPECT_EQ(size_field ? get(op_id)->size : get(op_id)->base_version, kMaxBindable);
    sql("DELETE FROM outbox");
  }
}

TEST_F(Outbox, SuccessorIsReadBackUncheckedAndUnknownIdsGiveNone) {
  const auto op_id = insert(OutboxRow::make(kQueueUnit, id(1), OpKind::Rename, 0));
  sql("UPDATE outbox SET successor = 9");
  // The value 9 is passed on as stored; only one that does not fit in a byte is refused, as 256 is
  // above.
  EXPECT_EQ(get(op_id)->successor, 9);
  // An unknown id is a successful read without a row, not an error.
  EXPECT_EQ(get(99), std::nullopt);
}

// ---- state changes ----

TEST_F(Outbox, ClaimTakesQueuedAndCountsEveryClaimOfARowInFlight) {
  struct Case {
    OpState from;
    std::optional<OpState> claimed_as;
  };
  // A queued row becomes Uploading, while a row in flight keeps its state: a claim of a Committing
  // row must not send it back to Uploading. The four other states cannot be claimed.
  const Case cases[] = {
      {OpState::Queued, OpState::Uploading},      {OpState::Uploading, OpState::Uploading},
      {OpState::Committing, OpState::Committing}, {OpState::Done, std::nullopt},
      {OpState::Conflict, std::nullopt},          {OpState::Failed, std::nullopt},
      {OpState::Cancelled, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    const auto op_id = insert_in(c.from);
    auto claimed = tx([&](WriteTx& t) { return claim_outbox(t, op_id); });
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->has_value(), c.claimed_as.has_value());
    if (!c.claimed_as) {
      // A refused claim is no error, and it leaves both the state and the attempts as they were.
      EXPECT_EQ(state_of(op_id), c.from);
      EXPECT_EQ(get(op_id)->attempts, 0u);
      continue;
    }
    EXPECT_EQ((*claimed)->state, *c.claimed_as);
    EXPECT_EQ((*claimed)->attempts, 1u);
    // The row is now in flight, so a second claim succeeds as well and raises attempts from 1 to
    // 2.
    auto again = tx([&](WriteTx& t) { return claim_outbox(t, op_id); });
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->attempts, 2u);
  }
  auto missing = tx([](WriteTx& t) { return claim_outbox(t, 999); });
  // An id without a row is answered like a row that cannot be claimed: success with an empty
  // answer.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Claiming many rows at once changes each row as its own claim does, over more than one statement's slice of
// ids, with ids that are gone or given twice among them.
TEST_F(Outbox, ClaimManyChangesEachRowAsItsOwnClaimDoes) {
  const OpState states[] = {OpState::Queued, OpState::Uploading, OpState::Committing, OpState::Done,
                            OpState::Conflict, OpState::Failed, OpState::Cancelled};
  std::vector<std::int64_t> mine;
  std::vector<std::int64_t> alone;  // the same rows, each claimed by claim_outbox
  // The count runs past two full slices, so the ids are spread over at least three statements.
  // Each step makes twin rows with the same state and node, one for the bulk claim and one for the
  // single claim. The node byte may wrap past 255; the claims go by op id.
  for (std::size_t i = 0; i < 2 * kClaimSlice + 7; ++i) {
    const auto state = states[i % std::size(states)];
    mine.push_back(insert_in(state, static_cast<std::uint8_t>(i)));
    alone.push_back(insert_in(state, static_cast<std::uint8_t>(i)));
  }
  std::vector<std::int64_t> ids = mine;
  ids.insert(ids.begin() + 3, 999999);  // gone
  ids.push_back(mine[5]);                // twice
  // The first round takes Queued rows to Uploading, and the second claims them again while in
  // flight. For a claimable row attempts therefore equals the round number.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto claimed = tx([&](WriteTx& t) { return claim_outbox_many(t, ids); });
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      SCOPED_TRACE(i);
      auto one = tx([&](WriteTx& t) { return claim_outbox(t, alone[i]); });
      ASSERT_TRUE(one.has_value());
      const auto found = claimed->find(mine[i]);
      // The map holds an entry exactly where the single claim gave a row; rows that cannot be
      // claimed are absent from it.
      ASSERT_EQ(found != claimed->end(), one->has_value());
      auto now = get(mine[i]);
      auto other = get(alone[i]);
      ASSERT_TRUE(now && other);
      EXPECT_EQ(now->state, other->state);
      EXPECT_EQ(now->attempts, other->attempts);
      if (!one->has_value()) continue;
      ++expected;
      // The map must carry the row after the change, with its new state and attempts, not as it
      // was when selected.
      EXPECT_EQ(found->second, *now);  // the row as it is now
      EXPECT_EQ(found->second.attempts, static_cast<std::uint32_t>(round));
    }
    // Equal sizes show that neither the gone id nor the repeated one added an entry.
    EXPECT_EQ(claimed->size(), expected);
  }
}

// Advancing many rows at once moves each row in the given state, and names the others (gone ones too), once each
// and in the order given, over more than one statement's slice of ids.
TEST_F(Outbox, AdvanceManyMovesTheRowsInTheirStateAndNamesTheRest) {
  const OpState states[] = {OpState::Uploading, OpState::Queued, OpState::Uploading, OpState::Committing,
                            OpState::Done};
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> expected_left;
  // Two in five rows are Uploading and move; the ids of the other three are expected back in the
  // order they were made.
  for (std::size_t i = 0; i < kClaimSlice + 30; ++i) {
    const auto state = states[i % std::size(states)];
    ids.push_back(insert_in(state, static_cast<std::uint8_t>(i)));
    if (state != OpState::Uploading) expected_left.push_back(ids.back());
  }
  std::vector<std::int64_t> asked = ids;
  asked.insert(asked.begin() + 1, 999999);  // gone
  // The first id is Uploading and moves, so the gone id in second place is the first one to be
  // named.
  expected_left.insert(expected_left.begin(), 999999);
  // The repeated id is not added to the expected list again: it is named once, at its first place.
  asked.push_back(ids[1]);  // queued, given twice
  auto left = tx([&](WriteTx& t) {
    return advance_outbox_many(t, asked, OpState::Uploading, OpState::Committing);
  });
  ASSERT_TRUE(left.has_value()) << left.error().message();
  EXPECT_EQ(*left, expected_left);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto before = states[i % std::size(states)];
    EXPECT_EQ(state_of(ids[i]), before == OpState::Uploading ? OpState::Committing : before) << i;
  }
}

// Settling many rows at once changes each row, its block plan and the unit's unpulled creates as its own
// settle_outbox in list order does: rows in every state, every final state with and without an error text, more
// than one statement's slice, an id that is gone and ids given twice (once after a settlement into cancelled,
// which is still open to the second).
TEST_F(Outbox, SettleManyChangesEachRowAsItsOwnSettleDoes) {
  const OpState before[] = {OpState::Queued, OpState::Uploading, OpState::Committing, OpState::Done,
                            OpState::Conflict, OpState::Failed, OpState::Cancelled, OpState::Uploading,
                            OpState::Committing};
  const OpState after[] = {OpState::Done, OpState::Failed, OpState::Conflict, OpState::Cancelled};
  const OpKind kinds[] = {OpKind::CreateFile, OpKind::CreateFolder, OpKind::Modify, OpKind::Rename};
  std::vector<SettleRow> mine;
  std::vector<SettleRow> alone;  // the same rows, each settled by settle_outbox
  // The lists run past two slices. Kind, spool name, plan and error text follow different cycles
  // of i, so that their combinations vary: no spool name at multiples of 5, no plan at multiples
  // of 3, no error text at even numbers.
  for (std::size_t i = 0; i < 2 * kSettleSlice + 13; ++i) {
    const auto node = static_cast<std::uint8_t>(i);
    const auto kind = kinds[i % std::size(kinds)];
    const std::optional<std::string> spool = i % 5 == 0 ? std::nullopt : std::optional("tmp-" + std::to_string(i));
    const auto a = insert_in(before[i % std::size(before)], node, kind, spool);
    const auto b = insert_in(before[i % std::size(before)], node, kind, spool);
    if (i % 3 != 0) {
      // Row 1 gets two blocks and row 2 gets three, with the twin given the same plan.
      plan(a, 1 + i % 3);
      plan(b, 1 + i % 3);
    }
    // The final state changes once in nine rows, the length of the list of starting states: rows 0
    // to 8 are settled as Done, 9 to 17 as Failed. After 36 rows each start has met each final
    // state.
    const auto state = after[(i / std::size(before)) % std::size(after)];
    const std::optional<std::string> error = i % 2 == 0 ? std::nullopt : std::optional("fout " + std::to_string(i));
    const std::string outcome = "{\"n\":" + std::to_string(i) + "}";
    mine.push_back(SettleRow{a, state, outcome, error});
    alone.push_back(SettleRow{b, state, outcome, error});
  }
  // Both lists get a gone id at index 4, so they stay parallel. The later inserts are at higher
  // indexes and do not shift it.
  mine.insert(mine.begin() + 4, SettleRow{999999, OpState::Done, "{}", std::nullopt});  // gone
  alone.insert(alone.begin() + 4, SettleRow{999998, OpState::Done, "{}", std::nullopt});
  // One id twice within a slice: after cancelled the row is still open to the second, after done it is not.
  auto add_twice = [&](std::size_t first_at, std::size_t again_at, OpState first) {
    // Twin rows again, one for each list, both Uploading with a spool name and a plan of one
    // block.
    std::int64_t ids[2];
    for (auto& op_id : ids) {
      op_id = insert_in(OpState::Uploading, 0xF0, OpKind::CreateFile, std::string("tmp-twice"));
      plan(op_id, 1);
    }
    // The first settlement is inserted before the second, and first_at must be the lower index, or
    // the second insert would shift the first and the order would turn round. The same indexes are
    // used in both lists.
    mine.insert(mine.begin() + first_at, SettleRow{ids[0], first, "{\"first\":1}", std::nullopt});
    alone.insert(alone.begin() + first_at, SettleRow{ids[1], first, "{\"first\":1}", std::nullopt});
    mine.insert(mine.begin() + again_at, SettleRow{ids[0], OpState::Failed, "{\"again\":1}", "fout"});
    alone.insert(alone.begin() + again_at, SettleRow{ids[1], OpState::Failed, "{\"again\":1}", "fout"});
    return ids[0];
  };
  // The indexes rise from call to call, so the second pair does not move the first one out of
  // place.
  const auto cancelled_then_failed = add_twice(10, 20, OpState::Cancelled);
  const auto done_then_failed = add_twice(30, 40, OpState::Done);

  auto together = tx([&](WriteTx& t) { return settle_outbox_many(t, mine); });
  ASSERT_TRUE(together.has_value()) << together.error().message();
  // There is one answer for each request, repeated and gone ids included, and answer i belongs to
  // request i.
  ASSERT_EQ(together->size(), mine.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(i);
    // The single settlements run one after the other in list order, which is what the bulk form
    // has to match for the ids given twice.
    auto one = tx([&](WriteTx& t) {
      return settle_outbox(t, alone[i].op_id, alone[i].state, alone[i].outcome_json, alone[i].error);
    });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*together)[i], *one);
    if (*one) ++changed;
  }
  // Guards against two lists that agree only because nothing happened: more rows than fit in one
  // slice must really have changed.
  EXPECT_GT(changed, kSettleSlice);
  // Cancelled was still open, so the second outcome replaced the first. Done was closed, so there
  // the first outcome stays.
  EXPECT_EQ(get(cancelled_then_failed)->outcome_json, "{\"again\":1}");
  EXPECT_EQ(get(done_then_failed)->outcome_json, "{\"first\":1}");
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (i == 4) continue;  // the gone id
    SCOPED_TRACE(i);
    auto now = get(mine[i].op_id);
    auto other = get(alone[i].op_id);
    ASSERT_TRUE(now && other);
    // The op id is the one field in which twins differ by design; once it is made equal the whole
    // rows can be compared.
    other->op_id = now->op_id;
    EXPECT_EQ(*now, *other);
    EXPECT_EQ(chunk_rows(mine[i].op_id), chunk_rows(alone[i].op_id));
    // Settling also affects the unpulled_creates table, so its rows for the two twins must agree
    // in number.
    const auto unpulled = [&](std::int64_t op_id) {
      return scalar("SELECT COUNT(*) FROM unpulled_creates WHERE op_id = " + std::to_string(op_id));
    };
    EXPECT_EQ(unpulled(mine[i].op_id), unpulled(alone[i].op_id));
  }
}

TEST_F(Outbox, AdvanceAndRequeueMoveOnlyFromTheirState) {
  struct Case {
    std::string_view name;
    OpState start;
    std::function<Result<bool>(WriteTx&, std::int64_t)> change;
    bool changed;
    OpState end;
  };
  auto advance = [](OpState from, OpState to) {
    // The states are captured by value because the returned function outlives the call that
    // received them.
    return [=](WriteTx& t, std::int64_t op_id) { return advance_outbox(t, op_id, from, to); };
  };
  // Advancing needs the row to be in the given first state, and requeueing works from Uploading
  // alone. In both cases false means that nothing moved. Setting the state has no such check and
  // takes even a Done row back to Queued.
  const Case cases[] = {
      {"up → commit on queued", OpState::Queued, advance(OpState::Uploading, OpState::Committing), false,
       OpState::Queued},
      {"up → commit", OpState::Uploading, advance(OpState::Uploading, OpState::Committing), true, OpState::Committing},
      {"commit → up", OpState::Committing, advance(OpState::Committing, OpState::Uploading), true, OpState::Uploading},
      {"requeue uploading", OpState::Uploading, requeue_outbox, true, OpState::Queued},
      {"requeue committing", OpState::Committing, requeue_outbox, false, OpState::Committing},
      {"requeue failed", OpState::Failed, requeue_outbox, false, OpState::Failed},
      {"set state on done", OpState::Done,
       [](WriteTx& t, std::int64_t op_id) { return set_outbox_state(t, op_id, OpState::Queued, "x"); }, true,
       OpState::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op_id = insert_in(c.start);
    auto changed = tx([&](WriteTx& t) { return c.change(t, op_id); });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(state_of(op_id), c.end);
  }
}

TEST_F(Outbox, SettleKeepsTheSpoolCopyOnlyOfAFailedRowAndDropsThePlan) {
  struct Case {
    OpState start;
    OpState settled;
    bool changes;
    bool keeps_spool;
  };
  // Uploading, Committing and Cancelled rows can be settled, even Cancelled into Cancelled, which
  // still drops the spool name and the plan. Queued and Done rows are left alone. Of the settled
  // ones only the Failed row keeps its spool name.
  const Case cases[] = {
      {OpState::Uploading, OpState::Done, true, false},      {OpState::Committing, OpState::Failed, true, true},
      {OpState::Cancelled, OpState::Cancelled, true, false}, {OpState::Queued, OpState::Done, false, true},
      {OpState::Done, OpState::Failed, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.start) * 10 + static_cast<int>(c.settled));
    const auto op_id = insert_in(c.start, 1, OpKind::CreateFile, "tmp-x");
    plan(op_id, 2);
    auto settled = tx([&](WriteTx& t) { return settle_outbox(t, op_id, c.settled, R"({"a":1})", "oeps"); });
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(*settled, c.changes);
    const auto row = get(op_id);
    EXPECT_EQ(row->spool_name.has_value(), c.keeps_spool);
    // A settlement that changes something removes both blocks of the plan; a refused one leaves
    // the two in place.
    EXPECT_EQ(chunk_rows(op_id), c.changes ? 0 : 2);
    if (c.changes) {
      EXPECT_EQ(row->state, c.settled);
      EXPECT_EQ(row->outcome_json, R"({"a":1})");
      EXPECT_EQ(row->error, "oeps");
    }
  }
}

// A failure text may quote what a server or a file system said; whatever its bytes, the row stays readable.
TEST_F(Outbox, AFailureTextFromOutsideBytesIsStoredReadably) {
  static constexpr char kOutside[] = "kapot: \xff\xfe, \xe2\x82 en \0 einde";
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The subtraction drops only the closing zero.
  const std::string outside(kOutside, sizeof kOutside - 1);
  // The bytes ff and fe become one replacement character each, the cut-off sequence e2 82 becomes
  // a single one, and the zero byte is replaced too.
  const std::string stored = "kapot: \uFFFD\uFFFD, \uFFFD en \uFFFD einde";
  auto row = OutboxRow::make(kQueueUnit, id(1), OpKind::CreateFile, 1000);
  row.error = outside;
  const auto inserted = insert(row);
  // The text has three ways in, by insert, by settling and by setting the state, and each must
  // clean it.
  const auto settled = insert_in(OpState::Uploading, 2);
  const auto set = insert_in(OpState::Queued, 3);
  ASSERT_TRUE(tx([&](WriteTx& t) { return settle_outbox(t, settled, OpState::Failed, "{}", outside); }).has_value());
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_outbox_state(t, set, OpState::Failed, outside); }).has_value());

  auto pending = read([](Connection& c) { return pending_outbox(c, std::nullopt); });
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  // One Queued and two Failed rows are pending, so a single unreadable text would fail this whole
  // list.
  ASSERT_EQ(pending->size(), 3u);
  for (const auto& pending_row : *pending) EXPECT_EQ(pending_row.error, stored) << pending_row.op_id;
  EXPECT_EQ(get(inserted)->error, stored);
}

TEST_F(Outbox, CancelQueuedAnswersWithTheSpoolNameOfTheCancelledRow) {
  const auto bare = insert_in(OpState::Queued);
  const auto spooled = insert_in(OpState::Queued, 2, OpKind::Modify, "tmp-y");
  const auto uploading = insert_in(OpState::Uploading, 3, OpKind::Modify, "tmp-z");
  using Answer = std::optional<std::optional<std::string>>;
  // The answer has two levels: the outer optional is empty when nothing was cancelled, the inner
  // one when the cancelled row had no spool name. A caller must look at the outer one first.
  auto cancel = [&](std::int64_t op_id) { return tx([&](WriteTx& t) { return cancel_queued_outbox(t, op_id); }); };
  EXPECT_EQ(cancel(bare), Answer{std::optional<std::string>{}});
  EXPECT_EQ(cancel(spooled), Answer{std::optional<std::string>{"tmp-y"}});
  EXPECT_EQ(cancel(uploading), Answer{});
  // The row is already Cancelled, so a second cancel finds nothing Queued to act on.
  EXPECT_EQ(cancel(bare), Answer{});
  EXPECT_EQ(state_of(bare), OpState::Cancelled);
  EXPECT_EQ(state_of(uploading), OpState::Uploading);
}

TEST_F(Outbox, OnlyFailuresWithExactlyTheBare401TextAreRequeued) {
  const auto bare = insert_in(OpState::Failed);
  const auto longer = insert_in(OpState::Failed, 2);
  const auto conflict = insert_in(OpState::Conflict, 3);
  // The conflict row gets the same text as the bare one, to show that the state counts as well as
  // the text.
  sql("UPDATE outbox SET error = 'De server antwoordde met status 401.', attempts = 4, outcome_json = '{}'"
      " WHERE op_id IN (" +
      std::to_string(bare) + ", " + std::to_string(conflict) + ")");
  sql("UPDATE outbox SET error = 'De server antwoordde met status 401. Meer' WHERE op_id = " + std::to_string(longer));
  auto changed = tx([](WriteTx& t) { return requeue_bare_401_failures(t); });
  ASSERT_TRUE(changed.has_value());
  // Only the first row is both Failed and an exact match; the longer text merely begins the same
  // way.
  EXPECT_EQ(*changed, 1u);
  const auto row = get(bare);
  EXPECT_EQ(row->state, OpState::Queued);
  // Requeueing wipes the traces of the failure: attempts goes from 4 to 0, and the error and the
  // outcome become empty.
  EXPECT_EQ(row->attempts, 0u);
  EXPECT_EQ(row->error, std::nullopt);
  EXPECT_EQ(row->outcome_json, std::nullopt);
  EXPECT_EQ(state_of(longer), OpState::Failed);
  EXPECT_EQ(state_of(conflict), OpState::Conflict);
}

TEST_F(Outbox, EffectiveNodeChangeDropsAPlanMadeForAnotherNode) {
  struct Case {
    std::string_view name;
    std::optional<core::Id16> stored;
    core::Id16 next;
    bool keeps_plan;
  };
  // A plan is dropped only when a different effective node was already stored. With none stored
  // before, there is no other node it could have been made for, and it stays.
  const Case cases[] = {{"same node", id(5), id(5), true},
                        {"another node", id(5), id(6), false},
                        {"none before", std::nullopt, id(6), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = OutboxRow::make(kQueueUnit, id(1), OpKind::CreateFile, 0);
    row.effective_node_id = c.stored;
    const auto op_id = insert(row);
    plan(op_id, 3);
    auto changed = tx([&](WriteTx& t) { return set_outbox_effective(t, op_id, c.next, 1); });
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(*changed);
    EXPECT_EQ(chunk_rows(op_id), c.keeps_plan ? 3 : 0);
    EXPECT_EQ(get(op_id)->effective_node_id, c.next);
    // The successor is written in the same call as the effective node, also when the node itself
    // is unchanged.
    EXPECT_EQ(get(op_id)->successor, 1);
  }
  auto missing = tx([](WriteTx& t) { return set_outbox_effective(t, 999, id(1), 0); });
  // An unknown id is answered with false, not with an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(Outbox, KeysKeepTheSpoolNameUnlessANewOneIsGiven) {
  const auto op_id = insert_in(OpState::Uploading, 1, OpKind::CreateFile, "tmp-old");
  const std::vector<std::uint8_t> key(40, 3);
  // Without a name the stored tmp-old has to stay; writing NULL here would lose the link to the
  // spooled content. The key, its generation and the effective node are replaced either way.
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_outbox_keys(t, op_id, key, 7, id(9), std::nullopt); }).value());
  auto row = get(op_id);
  EXPECT_EQ(row->spool_name, "tmp-old");
  EXPECT_EQ(row->wrapped_node_key, key);
  EXPECT_EQ(row->wrap_generation, 7u);
  EXPECT_EQ(row->effective_node_id, id(9));
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_outbox_keys(t, op_id, key, 8, id(9), "tmp-new"); }).value());
  EXPECT_EQ(get(op_id)->spool_name, "tmp-new");
}

TEST_F(Outbox, ContentIsRewrittenOnlyOnAQueuedRow) {
  const auto queued = insert_in(OpState::Queued);
  const auto uploading = insert_in(OpState::Uploading, 2);
  plan(queued, 2);
  plan(uploading, 2);
  auto set = [&](std::int64_t op_id, std::uint64_t size) {
    return tx([&](WriteTx& t) { return set_outbox_content(t, op_id, "tmp-c", hash(1), size, 77); });
  };
  // A row that is no longer Queued is refused, and its plan of two blocks must stay, since it
  // still fits the old content.
  EXPECT_FALSE(set(uploading, 5).value());
  EXPECT_EQ(chunk_rows(uploading), 2);
  EXPECT_TRUE(set(queued, 5).value());
  // New content makes the old blocks wrong, so the plan goes together with the rewrite.
  EXPECT_EQ(chunk_rows(queued), 0);
  const auto row = get(queued);
  EXPECT_EQ(row->spool_name, "tmp-c");
  EXPECT_EQ(row->content_hash, hash(1));
  EXPECT_EQ(row->size, 5u);
  EXPECT_EQ(row->modified_ms, 77);
  // A size that cannot be bound is an error, where a wrong state merely answers false. The row
  // keeps its size of 5.
  auto refused = set(queued, kMaxBindable + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kOutOfRange);
  EXPECT_EQ(get(queued)->size, 5u);
}

TEST_F(Outbox, SpoolNameAndSourceAreRewrittenInAnyState) {
  auto row = OutboxRow::make(kQueueUnit, id(1), OpKind::CreateFile, 0);
  // The row is inserted as Done, a state in which settling and content changes are refused, yet
  // the spool name and the source can still be changed.
  row.state = OpState::Done;
  row.source = OutboxSource{id(2), id(3), 4};
  const auto op_id = insert(row);
  ASSERT_TRUE(tx([&](WriteTx& t) { return set_outbox_spool_name(t, op_id, "tmp-s"); }).has_value());
  ASSERT_TRUE(tx([&](WriteTx& t) { return clear_outbox_source(t, op_id); }).has_value());
  EXPECT_EQ(get(op_id)->spool_name, "tmp-s");
  EXPECT_EQ(get(op_id)->source, std::nullopt);
}

TEST_F(Outbox, RedirectTouchesOnlyOpenRowsBelowTheBoundOtherThanTheExcludedOne) {
  const auto open_low = insert_in(OpState::Queued, 1);      // 1: moves
  const auto done = insert_in(OpState::Done, 1);            // 2: closed
  const auto cancelled = insert_in(OpState::Cancelled, 1);  // 3: closed
  const auto excluded = insert_in(OpState::Failed, 1);      // 4: excluded
  const auto conflict = insert_in(OpState::Conflict, 1);    // 5: moves
  const auto at_bound = insert_in(OpState::Queued, 1);      // 6: not below the bound
  const auto other_node = insert_in(OpState::Queued, 2);    // 7: another node
  // The bound is exclusive and is the op id of the sixth row. Below it, rows 1 and 5 are open, 2
  // and 3 are closed and 4 is named as excluded, so two rows move. Conflict counts as open here.
  auto changed = tx([&](WriteTx& t) { return redirect_outbox_node(t, kQueueUnit, id(1), id(0x99), at_bound, excluded); });
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2u);
  for (const auto op_id : {open_low, conflict}) EXPECT_EQ(get(op_id)->node_id, id(0x99));
  for (const auto op_id : {done, cancelled, excluded, at_bound}) EXPECT_EQ(get(op_id)->node_id, id(1));
  EXPECT_EQ(get(other_node)->node_id, id(2));
}

TEST_F(Outbox, RebaseMovesOpenRowsButNotTheSettledOneClosedOnesOrMoveDeletes) {
  // The rows differ only in kind, state and base version and share one node, so what rebasing does
  // to each can be put down to those three.
  auto based = [&](OpKind kind, OpState state, std::uint64_t version) {
    auto row = OutboxRow::make(kQueueUnit, id(1), kind, 0);
    row.base_version = version;
    row.base_content_hash = hash(0);
    row.state = state;
    return insert(row);
  };
  const auto rename = based(OpKind::Rename, OpState::Queued, 5);
  const auto settled = based(OpKind::Modify, OpState::Committing, 5);
  const auto done = based(OpKind::Modify, OpState::Done, 5);
  const auto move_delete = based(OpKind::Delete, OpState::Queued, 5);
  const auto modify = based(OpKind::Modify, OpState::Uploading, 5);
  const auto modify_on_7 = based(OpKind::Modify, OpState::Queued, 7);
  const auto failed = based(OpKind::Modify, OpState::Failed, 5);
  // This entry marks the delete as half of a move; that, and not its state, keeps it on its base.
  sql("INSERT INTO op_deps (move_id, op_id, role) VALUES (1, " + std::to_string(move_delete) + ", 'delete')");
  auto moved = tx([&](WriteTx& t) { return rebase_outbox(t, kQueueUnit, id(1), 5, 7, hash(0xEE), settled); });
  ASSERT_TRUE(moved.has_value());
  // The rename and the uploading modify go from 5 to 7. The modify already on 7 takes the new
  // content hash below but is not counted, because its version did not change.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(get(rename)->base_version, 7u);
  EXPECT_EQ(get(rename)->base_content_hash, hash(0));  // not a modify
  EXPECT_EQ(get(modify)->base_content_hash, hash(0xEE));
  EXPECT_EQ(get(modify_on_7)->base_content_hash, hash(0xEE));
  // The first is the op named in the call, the second is closed, the third belongs to a move and
  // the last is Failed, which is not rebased either.
  for (const auto op_id : {settled, done, move_delete, failed}) {
    EXPECT_EQ(get(op_id)->base_version, 5u);
    EXPECT_EQ(get(op_id)->base_content_hash, hash(0));
  }
  // Renames only: the edit and the delete stay on their base, the rename moves.
  const auto later_rename = based(OpKind::Rename, OpState::Queued, 7);
  const auto later_modify = based(OpKind::Modify, OpState::Queued, 7);
  const auto later_delete = based(OpKind::Delete, OpState::Uploading, 7);
  // The last argument limits the change to renames. Both renames are on 7 by now, the older one
  // through the first rebase, and go to 9; the edits and the delete stay on 7.
  auto renamed = tx([&](WriteTx& t) { return rebase_outbox(t, kQueueUnit, id(1), 7, 9, hash(0xDD), settled, true); });
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(get(later_rename)->base_version, 9u);
  EXPECT_EQ(get(rename)->base_version, 9u);
  for (const auto op_id : {later_modify, later_delete, modify, modify_on_7}) EXPECT_EQ(get(op_id)->base_version, 7u);
  EXPECT_EQ(*renamed, 2u);
  // The new version is checked before use: one above the bindable limit gives an error instead of
  // a count.
  auto refused = tx([&](WriteTx& t) { return rebase_outbox(t, kQueueUnit, id(1), 7, kMaxBindable + 1, {}, 0); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kOutOfRange);
}

// ---- chunk plans and delete groups ----

TEST_F(Outbox, ChunkPlanIsWrittenConfirmedCountedAndReplaced) {
  const auto op_id = insert_in(OpState::Uploading);
  plan(op_id, 3);
  auto rows = read([&](Connection& c) { return upload_chunks(c, op_id); });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The index comes from the place in the list, and a new block starts unconfirmed.
    EXPECT_EQ((*rows)[i], (UploadChunkRow{i, hash(static_cast<std::uint8_t>(i)), 100 + i, false}));
  }
  auto counts = [&] { return read([&](Connection& c) { return upload_chunk_counts(c, op_id); }).value(); };
  EXPECT_EQ(counts(), (ChunkCounts{0, 3}));
  // Block 1 is confirmed twice and 7 lies outside the plan. Neither is an error, and only one
  // block counts as confirmed, so a confirmation may be repeated.
  for (const std::uint32_t idx : {1u, 7u, 1u}) {
    ASSERT_TRUE(tx([&](WriteTx& t) { return confirm_upload_chunk(t, op_id, idx); }).has_value());
  }
  EXPECT_EQ(counts(), (ChunkCounts{1, 3}));
  plan(op_id, 2);
  // A new plan starts from nothing: the confirmation of block 1 does not carry over.
  EXPECT_EQ(counts(), (ChunkCounts{0, 2}));
  plan(op_id, 0);
  EXPECT_EQ(counts(), (ChunkCounts{0, 0}));
  // Deleting a plan that is already empty succeeds.
  ASSERT_TRUE(tx([&](WriteTx& t) { return delete_upload_chunks(t, op_id); }).has_value());
}

TEST_F(Outbox, ChunkPlanNeedsItsRowAndRefusesBadStoredValues) {
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks{{hash(1), 1}};
  // There is no outbox row 42, so the plan is refused as a whole and no block is left behind.
  EXPECT_FALSE(tx([&](WriteTx& t) { return replace_upload_chunks(t, 42, chunks); }).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks"), 0);
  const auto op_id = insert_in(OpState::Uploading);
  // A length of 2 to the power 32 does not fit in 32 bits, an index cannot be negative, and one
  // byte is too short for a hash.
  for (const std::string set : {"len = 4294967296", "idx = -1", "chunk_id = x'00'"}) {
    SCOPED_TRACE(set);
    // Writing the plan again also removes the block spoiled in the round before, so each round has
    // exactly one fault.
    plan(op_id, 1);
    sql("UPDATE upload_chunks SET " + set);
    auto rows = read([&](Connection& c) { return upload_chunks(c, op_id); });
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), kColumnValue);
  }
}

TEST_F(Outbox, DeleteGroupsNameTheTopFolderOrNothing) {
  auto group = [&](std::int64_t op_id) { return read([&](Connection& c) { return delete_group(c, op_id); }).value(); };
  // An op without a group gives an empty answer, not an error.
  EXPECT_EQ(group(1), std::nullopt);
  ASSERT_TRUE(tx([](WriteTx& t) { return set_delete_group(t, 1, id(5)); }).has_value());
  ASSERT_TRUE(tx([](WriteTx& t) { return set_delete_group(t, 2, id(5)); }).has_value());
  // A second call for the same op replaces its folder, while op 2 keeps the one it shared with it.
  ASSERT_TRUE(tx([](WriteTx& t) { return set_delete_group(t, 1, id(6)); }).has_value());
  EXPECT_EQ(group(1), id(6));
  EXPECT_EQ(group(2), id(5));
}

}  // namespace
}  // namespace kestrove::sync::outbox
