/*
 * Checks what happens to the target creates that a cancelled move leaves behind in the outbox. The
 * tests store moves with attached creates, run close_lapsed_creates in a write transaction and
 * read the rows back. Failed creates and lapsed conflicts are closed, but a file create is closed
 * just when its content hash is still found in the source unit. Two read-only queries are tested
 * on the same tables: whether one item still has such creates open, and how many duplicate moves
 * it has from a given time on.
 */
#include "engine/moves/moves_lapsed.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/moves/moves_settle.h"
#include "engine/moves_fixture.h"

namespace kestrove::sync::engine::moves::test {
namespace {

using store::tables::test::hash;

// The source holds one file with content 0xC1. A create with that hash therefore has its content
// still in the source, while one with 0xC2 does not.
class Lapsed : public MovesTest {
 protected:
  void SetUp() override {
    MovesTest::SetUp();
    auto kept = store::tables::test::node(kSource, id(0x70));
    kept.content_hash = hash(0xC1);
    put(kept);
  }
  // Takes a fresh target id on each call, so several creates in one test do not meet on the same
  // node.
  std::int64_t file_create(OpState state, std::optional<std::string> spool, std::optional<outbox::Hash32> content,
                           std::optional<std::string> outcome = std::nullopt) {
    return op(kTarget, id(next_++), OpKind::CreateFile, state, [&](OutboxRow& row) {
      row.spool_name = spool;
      row.content_hash = content;
      row.outcome_json = outcome;
    });
  }
  // Moves are written as pending, so the outcome is set afterwards with plain SQL.
  std::int64_t cancelled_move(const core::Id16& item, std::vector<std::int64_t> creates, std::int64_t at = 1000) {
    const auto move_id = move(item, creates, {}, at);
    sql("UPDATE moves SET outcome = 'cancelled' WHERE move_id = " + std::to_string(move_id));
    return move_id;
  }
  // The result holds the spool names of the closed rows, which after the close no longer belong to
  // an open create.
  std::vector<std::string> close() {
    return ok(tx([&](store::WriteTx& t) { return close_lapsed_creates(t, kSource, kTarget, events); }));
  }
  bool lingering(const core::Id16& node) {
    return ok(read([&](store::Connection& c) { return has_lingering_lapsed_creates(c, {kSource, node}, kTarget); }));
  }
  // Starts well above the item ids 1 to 4 and the kept node 0x70 that the tests name by hand.
  std::uint8_t next_ = 0x80;
};

TEST_F(Lapsed, ClosesOnlyLapsedCreatesWhoseContentTheSourceStillHolds) {
  struct Case {
    const char* what;
    OpKind kind;
    OpState state;
    std::optional<std::string> spool;
    std::optional<outbox::Hash32> content;
    std::optional<std::string> outcome;
    bool closed;
  };
  // A folder create has no content to lose, so it closes without a hash. A file create must have
  // lapsed and carry 0xC1: s1 and s2 do, s3 has another hash, s4 has none, and s5, s6 and the
  // landed row have not lapsed.
  const Case cases[] = {
      {"failed folder create", OpKind::CreateFolder, OpState::Failed, std::nullopt, std::nullopt, std::nullopt, true},
      {"failed file whose content is in the source", OpKind::CreateFile, OpState::Failed, "s1", hash(0xC1),
       std::nullopt, true},
      {"conflicted file, lapsed, content in the source", OpKind::CreateFile, OpState::Conflict, "s2", hash(0xC1),
       conflict_outcome("remote_wins", "anders"), true},
      {"file whose content left the source", OpKind::CreateFile, OpState::Failed, "s3", hash(0xC2), std::nullopt,
       false},
      {"file with a spool copy but no content hash", OpKind::CreateFile, OpState::Failed, "s4", std::nullopt,
       std::nullopt, false},
      {"conflict that landed as a copy", OpKind::CreateFile, OpState::Conflict, "s5", hash(0xC1),
       conflict_outcome("conflict_copy", ""), false},
      {"still queued", OpKind::CreateFile, OpState::Queued, "s6", hash(0xC1), std::nullopt, false},
      {"landed", OpKind::CreateFile, OpState::Done, std::nullopt, hash(0xC1), std::nullopt, false},
  };
  std::vector<std::int64_t> ops;
  for (const auto& c : cases) {
    ops.push_back(op(kTarget, id(next_++), c.kind, c.state, [&](OutboxRow& row) {
      row.spool_name = c.spool;
      row.content_hash = c.content;
      row.outcome_json = c.outcome;
    }));
  }
  // Split over two cancelled moves of different items; a pending and a done move are not looked at.
  cancelled_move(id(1), {ops.begin(), ops.begin() + 4});
  cancelled_move(id(2), {ops.begin() + 4, ops.end()});
  // Would be closed by its state and content, but its move is still pending, so it must stay
  // Failed.
  const auto other = file_create(OpState::Failed, "s7", hash(0xC1));
  move(id(3), {other}, {});
  // Belongs to ops[1], the s1 create. Closing that row has to take its chunk records along, which
  // is why the table is empty afterwards.
  sql("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (" + std::to_string(ops[1]) +
      ", 0, x'00', 1, 0)");

  // Three rows close but two names come back, because the folder create has no spool copy.
  EXPECT_EQ(close(), (std::vector<std::string>{"s1", "s2"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const OutboxRow row = row_of(ops[i]);
    if (cases[i].closed) {
      EXPECT_EQ(row.state, OpState::Cancelled);
      EXPECT_EQ(row.error, std::string(kCancelled));
      // The recorded outcome survives the close; for the conflicted file it still tells how the
      // conflict ended.
      EXPECT_EQ(row.outcome_json, cases[i].outcome);
    } else {
      EXPECT_EQ(row.state, cases[i].state);
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM upload_chunks"), 0);
  EXPECT_EQ(row_of(other).state, OpState::Failed);
  std::size_t warnings = 0;
  for (const auto& event : events_seen) {
    if (event.message == "vervallen doelrij blijft staan: de inhoud is niet aantoonbaar uit de bron") ++warnings;
  }
  // One warning for s3 and one for s4. Rows that landed or are still queued stay without a
  // warning.
  EXPECT_EQ(warnings, 2u);
  // Closed rows are not closed twice.
  events_seen.clear();
  EXPECT_TRUE(close().empty());
  EXPECT_FALSE(has_event("vervallen doelrij gesloten"));
}

TEST_F(Lapsed, LingeringIsAskedOfOneItemOnly) {
  // Item 1 keeps a failed create, so it lingers. Item 2 has a landed and a queued create, neither
  // of them lapsed, and item 4 has no move at all.
  cancelled_move(id(1), {file_create(OpState::Failed, "s", hash(0xC2))});
  cancelled_move(id(2), {file_create(OpState::Done, std::nullopt, hash(0xC1)),
                         file_create(OpState::Queued, "q", hash(0xC1))});
  move(id(3), {file_create(OpState::Failed, "f", hash(0xC1))}, {});  // pending, not cancelled
  EXPECT_TRUE(lingering(id(1)));
  EXPECT_FALSE(lingering(id(2)));
  EXPECT_FALSE(lingering(id(3)));
  EXPECT_FALSE(lingering(id(4)));
}

TEST_F(Lapsed, DuplicatesAreCountedFromTheGivenTimeOn) {
  for (const std::int64_t at : {900, 1000, 1100}) {
    const auto move_id = move(id(1), {}, {}, at);
    sql("UPDATE moves SET outcome = 'duplicate' WHERE move_id = " + std::to_string(move_id));
  }
  // This move and the cancelled one lie after each bound used below, so they would raise the
  // counts if the outcome were ignored.
  move(id(1), {}, {}, 1200);          // pending
  cancelled_move(id(1), {}, 1300);    // cancelled
  auto count = [&](const core::Id16& node, std::int64_t since) {
    return ok(read([&](store::Connection& c) { return tables::count_duplicate_moves_of(c, {kSource, node}, kTarget, since); }));
  };
  // The bound is inclusive: from 1000 on, the moves at 1000 and 1100 count and the one at 900 does
  // not.
  EXPECT_EQ(count(id(1), 1000), 2u);
  EXPECT_EQ(count(id(1), 0), 3u);
  EXPECT_EQ(count(id(1), 1101), 0u);
  EXPECT_EQ(count(id(2), 0), 0u);
}

}  // namespace
}  // namespace kestrove::sync::engine::moves::test
