// Settling a committed link's operations in one transaction, and one operation at a time under the lease.
#include "engine/push/settle.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/folder.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "engine/moves/moves_settle.h"
#include "engine/push/push_plan_blocks.h"
#include "store/outbox/chunks.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/moves.h"
#include "spool.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "fakes/store_fixture.h"
#include "fs/scratch_dir.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using model::ItemId;
using model::OpResult;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
namespace tables = store::tables;

// These ids are shared by both fixtures in the file: kUnit is the folder that owns the inserted
// rows, kNode is the node a row gets when a test names none, and kSettleCopy is the node onto
// which a conflict copy moves its followers.
const core::Id16 kUnit = id(0xA1);
const core::Id16 kNode = id(0x10);
const core::Id16 kSettleCopy = id(0x11);
// The lease is taken and checked under this one name, so lease() and the settle_one_in calls have
// to pass the same value.
constexpr std::string_view kSettleHolder = "app-1";

outbox::Hash32 hash(std::uint8_t fill) {
  outbox::Hash32 out;
  out.fill(fill);
  return out;
}

OpResult settle_done(const core::Id16& node, std::uint64_t version) {
  return OpResult{OpResult::Done{{kUnit, node}, version}};
}
// The copy's name and version 12 are fixed; only the two nodes vary. Passing the same node twice
// gives a copy without a node of its own, which one test uses to show that no redirect follows.
OpResult copy_of(const core::Id16& original, const core::Id16& copy) {
  return OpResult{OpResult::ConflictCopy{{kUnit, original}, {kUnit, copy}, "a (conflict).txt", 12}};
}

// Works on a bare store without an engine. Each helper runs its own transaction or read, so a test
// sees what was committed and not what a settlement still holds open.
class SettleTest : public sync::test::StoreFixture<sync::test::ScratchDir> {
 protected:
  // Both values are there to be noticed later: pull count 7 returns as the second stamp of a
  // settled row, and the read-only flag has to be cleared by a link that succeeds and kept by one
  // that fails.
  void SetUp() override {
    auto row = tables::FolderRow::fresh(kUnit, false);
    row.pull_count = 7;
    row.read_only = true;
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::upsert_folder(t, row); }));
  }

  // Inserts a row and returns its op id, or -1 after a recorded failure. Every row gets a spool
  // name of its own through next_spool_, so a test can see whether settling cleared it.
  std::int64_t insert(OpKind kind, OpState state, const core::Id16& node = kNode,
                      std::optional<std::uint64_t> base = std::nullopt) {
    auto row = OutboxRow::make(kUnit, node, kind, 1000);
    row.spool_name = "tmp-" + std::to_string(next_spool_++);
    row.base_version = base;
    auto inserted = tx([&](store::WriteTx& t) { return outbox::insert_outbox(t, row); });
    EXPECT_TRUE(inserted.has_value());
    const std::int64_t op_id = inserted.value_or(-1);
    // The state is written straight into the table, so a row can start in any state, Done or
    // Cancelled included, without going through the steps that lead there.
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) +
        " WHERE op_id = " + std::to_string(op_id));
    return op_id;
  }
  // Reads the row anew on each call, so calls before and after a settlement can differ. When
  // nothing is found the failure is recorded and an empty row returned, which lets the rest of the
  // test run.
  OutboxRow row(std::int64_t op_id) {
    auto got = read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : OutboxRow{};
  }
  // The whole link runs in one transaction. An error from settle_link_in comes back out of tx, and
  // the rollback that AnErrorSettlesNothing checks hangs on that.
  Result<LinkSettlement> settle(LinkSettle link) {
    return tx([&](store::WriteTx& t) { return settle_link_in(t, link, sink()); });
  }
  // Flattens an event to its message followed by " name=value" for each field, such as "...
  // rebased=1", and drops the level. The function keeps a pointer to the fixture, so it must not
  // outlive the test.
  EventSink sink() {
    return [this](Level, std::string_view message, std::span<const Field> fields) {
      std::string line(message);
      for (const auto& field : fields) line += " " + std::string(field.name) + "=" + field.value;
      events_.push_back(line);
    };
  }
  // Takes the row as it is stored at this moment and pairs it with a result, without a redirect.
  // Rows that need a redirect go through to_settled instead.
  Settled one(std::int64_t op_id, OpResult result, OpState state = OpState::Done) {
    return Settled{row(op_id), std::move(result), std::nullopt, state};
  }
  // There is no WHERE clause, so this only makes sense while the store holds a single folder row,
  // the one from SetUp.
  bool read_only() { return scalar("SELECT read_only FROM folders") != 0; }
  // The lease lasts 1000 ms from now_ms, so a test picks the moment it ends by shifting the start:
  // lease(4000) is over at 5000.
  void lease(std::int64_t now_ms) {
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::take_lease(t, kUnit, kSettleHolder, now_ms, 1000); }));
  }

  std::vector<std::string> events_;
  int next_spool_ = 1;
};

// The stamps expected on both rows are {11, 7}: 11 is the number given with the link and 7 the
// folder's pull count from SetUp. Settling as Done also has to drop the spool name and the upload
// plan.
TEST_F(SettleTest, LinkSettlesItsRowsWithStampsAndMakesTheUnitWritable) {
  const auto create = insert(OpKind::CreateFile, OpState::Uploading, id(0x20));
  const auto modify = insert(OpKind::Modify, OpState::Committing);
  // Gives the modify one stored chunk, so that the count of zero afterwards shows a removal and
  // not a table that was empty all along.
  sql("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (" + std::to_string(modify) +
      ", 0, zeroblob(32), 5, 1)");

  // The last value is the highest op id the round claimed. It limits which later rows a redirect
  // may touch; here it is simply the newest row.
  auto settled =
      settle({kUnit, {one(create, settle_done(id(0x20), 12)), one(modify, settle_done(kNode, 12))}, {}, 11, modify});
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  EXPECT_EQ(settled->changed, (std::vector<std::int64_t>{create, modify}));
  EXPECT_TRUE(settled->untouched.empty());
  for (auto op_id : {create, modify}) {
    const auto stored = row(op_id);
    EXPECT_EQ(stored.state, OpState::Done);
    EXPECT_FALSE(stored.spool_name.has_value());
    EXPECT_EQ(model::outcome_stamps(*stored.outcome_json), (model::SettledStamps{11, 7}));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM upload_chunks"), 0);
  EXPECT_FALSE(read_only());
}

// Rows another process moved on are left alone and reported; a cancelled row is still settled.
TEST_F(SettleTest, LinkLeavesRowsThatAreNoLongerOpenToIt) {
  struct Case {
    OpState before;
    bool written;
  };
  const Case cases[] = {{OpState::Queued, false},    {OpState::Done, false},      {OpState::Failed, false},
                        {OpState::Uploading, true},  {OpState::Committing, true}, {OpState::Cancelled, true}};
  for (const auto& c : cases) {
    const auto op_id = insert(OpKind::Modify, c.before);
    auto settled = settle({kUnit, {one(op_id, settle_done(kNode, 3))}, {}, 2, op_id});
    ASSERT_TRUE(settled.has_value());
    // For the row that was Done beforehand the state reads Done either way, so only the untouched
    // set shows that the settlement passed it by.
    EXPECT_EQ(settled->untouched.contains(op_id), !c.written) << outbox::code_of(c.before);
    EXPECT_EQ(row(op_id).state, c.written ? OpState::Done : c.before) << outbox::code_of(c.before);
  }
}

// A row follows the copy only if it is still open, sits on the original node and has an op id
// within the claim. Each of the other renames breaks exactly one of these conditions, and the
// modify itself keeps its original node because its outcome is about that node.
TEST_F(SettleTest, ConflictCopyOfAModifyRedirectsOnlyTheOpenRowsOfItsRound) {
  const auto modify = insert(OpKind::Modify, OpState::Committing);
  const auto rename = insert(OpKind::Rename, OpState::Queued);
  const auto done_before = insert(OpKind::Rename, OpState::Done);
  const auto other_node = insert(OpKind::Rename, OpState::Queued, id(0x30));
  // The claim ends at other_node, so after_claim, inserted next with a higher id, falls outside it
  // although it is queued on the very node that gets redirected.
  const auto claimed_max = other_node;
  const auto after_claim = insert(OpKind::Rename, OpState::Queued);

  // to_settled derives the redirect from the result; a Settled built with one() would carry none
  // and the rename would stay where it is.
  auto mapped = to_settled({LinkOutcome{row(modify), OpState::Conflict, copy_of(kNode, kSettleCopy)}});
  ASSERT_EQ(mapped.size(), 1u);
  auto settled = settle({kUnit, mapped, {}, 11, claimed_max});
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  EXPECT_EQ(row(modify).state, OpState::Conflict);
  EXPECT_EQ(row(modify).node_id, kNode);
  EXPECT_EQ(row(rename).node_id, kSettleCopy);
  EXPECT_EQ(row(done_before).node_id, kNode);
  EXPECT_EQ(row(other_node).node_id, id(0x30));
  EXPECT_EQ(row(after_claim).node_id, kNode);
}

// A node key is wrapped for one unit and one node, so changing a row's node id alone would leave a
// key that no longer opens. Three followers cover the combinations: no effective node, an
// effective node that already is the copy, and one that is neither the original nor the copy.
TEST_F(SettleTest, RowsThatFollowACopyKeepANodeKeyThatOpensOnTheCopysNode) {
  auto& random = core::system_random();
  const auto ring = core::FolderKeyRing::create(kUnit, random);
  const core::Id16 elsewhere = id(0x40);
  // Each row's key, wrapped for the node it was made for, with a block plan cut for that node.
  auto keyed = [&](std::int64_t op_id, const core::Id16& wrapped_for, std::optional<core::Id16> effective) {
    // The wrapped form goes into the store and the plain bytes are returned, so the test can later
    // check that the row still holds the same key and not merely one that opens.
    const auto key = core::NodeKey::generate(random);
    const auto wrapped = core::node::wrap_node_key(key.key.view(), ring.current(), kUnit, wrapped_for, random);
    EXPECT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
      if (auto set = outbox::set_outbox_wrap(t, op_id, wrapped, ring.generation()); !set) {
        return std::unexpected(set.error());
      }
      if (effective) {
        if (auto set = outbox::set_outbox_effective(t, op_id, *effective, 0); !set) return std::unexpected(set.error());
      }
      // One chunk per row, so plan_size starts at 1 and a plan that was dropped shows as 0.
      return outbox::replace_upload_chunks(t, op_id, {{std::array<std::uint8_t, 32>{1}, 5}});
    }));
    return std::vector<std::uint8_t>(key.key.view().begin(), key.key.view().end());
  };
  // Opens the key through push::op_key on the row as stored now, so the check covers the stored
  // wrap together with the node ids the row has after settling.
  auto opened = [&](std::int64_t op_id) {
    auto key = push::op_key(ring, row(op_id));
    EXPECT_TRUE(key.has_value()) << "op " << op_id;
    return key ? std::vector<std::uint8_t>((*key)->key.view().begin(), (*key)->key.view().end())
               : std::vector<std::uint8_t>{};
  };
  auto plan_size = [&](std::int64_t op_id) {
    auto plan = read([&](store::Connection& c) { return outbox::upload_chunks(c, op_id); });
    EXPECT_TRUE(plan.has_value());
    return plan ? plan->size() : 0u;
  };

  const auto modify = insert(OpKind::Modify, OpState::Committing);
  const auto plain = insert(OpKind::Modify, OpState::Queued);
  const auto on_copy = insert(OpKind::Modify, OpState::Queued);
  const auto on_other = insert(OpKind::Modify, OpState::Queued);
  const auto plain_key = keyed(plain, kNode, std::nullopt);
  const auto copy_key = keyed(on_copy, kNode, kSettleCopy);
  const auto other_key = keyed(on_other, elsewhere, elsewhere);
  // Kept from before the settlement: the key bytes must stay equal while the wrapped bytes change,
  // which shows the key was wrapped anew and not just left in place.
  const auto other_wrap = row(on_other).wrapped_node_key;

  auto link = LinkSettle{
      kUnit, to_settled({LinkOutcome{row(modify), OpState::Conflict, copy_of(kNode, kSettleCopy)}}), {}, 11, on_other};
  // Rewrapping needs the folder's keys, so this link is given the ring. The other links in these
  // tests do not set it.
  link.ring = &ring;
  auto settled = settle(link);
  ASSERT_TRUE(settled.has_value()) << settled.error().message();

  for (const auto op_id : {plain, on_copy, on_other}) EXPECT_EQ(row(op_id).node_id, kSettleCopy) << "op " << op_id;
  // The same keys, now bound to the copy's node itself: a row's effective node is written anew when it is next
  // resolved on the copy's node, and its key must open there too.
  EXPECT_EQ(opened(plain), plain_key);
  EXPECT_EQ(opened(on_copy), copy_key);
  EXPECT_EQ(opened(on_other), other_key);
  EXPECT_NE(row(on_other).wrapped_node_key, other_wrap);
  for (const auto op_id : {plain, on_copy, on_other}) {
    // Changes only a copy in memory, standing for the row after its effective node has been
    // resolved to the copy. The same stored wrap has to open in that form as well.
    auto bound = row(op_id);
    bound.effective_node_id = kSettleCopy;
    EXPECT_TRUE(push::op_key(ring, bound).has_value()) << "op " << op_id;
  }
  // A plan cut for the old node is of no use on the copy's; one cut for the row's effective node stays.
  EXPECT_EQ(plan_size(plain), 0u);
  EXPECT_EQ(plan_size(on_copy), 1u);
  EXPECT_EQ(plan_size(on_other), 1u);
}

// A long link settled at once leaves the store exactly as the same operations settled one link each, in order,
// would: plain rows over several slices, rows no longer open, an id given twice, a move's two deletes (the
// second ends the move as a duplicate) and a conflict copy whose follower moves onto the copy, in the middle.
TEST_F(SettleTest, ALongLinkLeavesWhatItsOperationsSettledOneAtATimeLeave) {
  std::vector<Settled> list;
  std::vector<std::int64_t> deletes;
  std::int64_t follower = 0;
  // Of the 250 steps, 25 start Queued or Done (i % 17 == 3 or i % 23 == 5, leaving out the three
  // special steps), so 225 rows are open to the link. Each plain row has its own node id(0x20, i),
  // which keeps the redirect at step 120 away from them.
  for (std::uint8_t i = 0; i < 250; ++i) {
    const core::Id16 node = id(0x20, i);
    if (i == 60 || i == 170) {
      deletes.push_back(insert(OpKind::Delete, OpState::Committing, node));
      list.push_back(one(deletes.back(), OpResult{OpResult::Failed{"Mislukt."}}, OpState::Failed));
    } else if (i == 120) {
      // This modify and its follower are the only rows on kNode. The follower is not in the list
      // itself; it changes only because the modify's conflict copy takes it along.
      const auto modify = insert(OpKind::Modify, OpState::Committing);
      follower = insert(OpKind::Rename, OpState::Queued);
      auto mapped = to_settled({LinkOutcome{row(modify), OpState::Conflict, copy_of(kNode, kSettleCopy)}});
      list.push_back(mapped.front());
    } else {
      const OpState state = i % 17 == 3 ? OpState::Queued : i % 23 == 5 ? OpState::Done
                            : i % 2 == 0 ? OpState::Uploading : OpState::Committing;
      const auto op_id = insert(i % 3 == 0 ? OpKind::CreateFolder : OpKind::CreateFile, state, node);
      if (i % 4 == 1) {
        sql("INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (" + std::to_string(op_id) +
            ", 0, zeroblob(32), 5, 1)");
      }
      list.push_back(one(op_id, settle_done(node, 12)));
    }
  }
  // Entry 7 starts as Committing, since 7 is odd and matches neither remainder. Its first
  // appearance settles it and the second finds it Done, so its id has to turn up among the
  // untouched ones too.
  list.push_back(list[7]);  // given twice
  // Taken after all the inserts, so the follower lies within the claim and may be redirected.
  const std::int64_t claimed_max = scalar("SELECT MAX(op_id) FROM outbox");
  ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
    if (auto put = tables::upsert_folder(t, tables::FolderRow::fresh(id(0xB2), false)); !put) return put;
    // The move belongs to the node of the first delete, yet both deletes are tied to it by op id.
    // That tie, and not the node, is what lets the failure of either one reach the move.
    auto made = tables::insert_move(t, {kUnit, id(0x20, 60)}, id(0xB2), 0);
    if (!made) return std::unexpected(made.error());
    for (const auto op_id : deletes) {
      if (auto dep = tables::insert_op_dep(t, *made, op_id, tables::kRoleDelete); !dep) return dep;
    }
    return {};
  }));

  // Everything a settlement can write, as text.
  std::string columns;
  // quote() writes NULL as a word and a blob as X'...', so empty and filled values stay apart.
  // Without it a single NULL column would turn the whole joined line into NULL, because || passes
  // NULL on.
  for (const auto& column : {"op_id", "node_id", "state", "outcome_json", "error", "spool_name", "attempts"}) {
    columns += std::string(columns.empty() ? "" : " || '|' || ") + "quote(" + column + ")";
  }
  // Reads through the connection of the transaction that is still open, so it sees writes that
  // will never be committed. Every select is ordered, since otherwise equal stores could give
  // different text.
  auto dump = [&](store::Connection& c) {
    std::string text;
    const std::string selects[] = {"SELECT " + columns + " FROM outbox ORDER BY op_id",
                                   "SELECT op_id || '/' || idx FROM upload_chunks ORDER BY op_id, idx",
                                   "SELECT move_id || ':' || quote(outcome) FROM moves ORDER BY move_id",
                                   "SELECT op_id FROM unpulled_creates ORDER BY op_id",
                                   "SELECT read_only FROM folders ORDER BY folder_id"};
    for (const auto& select : selects) {
      auto statement = c.prepare(select);
      EXPECT_TRUE(statement.has_value()) << select;
      if (!statement) return text;
      for (;;) {
        auto more = statement->step();
        if (!more || !*more) break;
        text += statement->column_text(0).value_or("?") + "\n";
      }
    }
    return text;
  };
  // Each way in a transaction that is rolled back afterwards, so both start from the same rows.
  const auto undo = SyncError::storage("teruggedraaid");
  // The text and the settlement live outside the transaction because they are all that is left of
  // it once it is rolled back.
  std::string together_rows;
  LinkSettlement together;
  (void)tx([&](store::WriteTx& t) -> Result<void> {
    auto settled = settle_link_in(t, LinkSettle{kUnit, list, {}, 11, claimed_max}, sink());
    EXPECT_TRUE(settled.has_value()) << settled.error().message();
    if (settled) together = std::move(*settled);
    together_rows = dump(t.connection());
    // Returning an error even after success is what makes tx roll back, so the second way starts
    // from untouched rows.
    return std::unexpected(undo);
  });
  std::string alone_rows;
  LinkSettlement alone;
  (void)tx([&](store::WriteTx& t) -> Result<void> {
    for (const auto& op : list) {
      // Each operation gets the same stamp and the same claim limit as the long link, so any
      // difference in the rows comes from the splitting alone. The separate answers are joined in
      // list order, because changed and notices are compared in order.
      auto settled = settle_link_in(t, LinkSettle{kUnit, {op}, {}, 11, claimed_max}, sink());
      EXPECT_TRUE(settled.has_value()) << settled.error().message();
      if (!settled) break;
      alone.changed.insert(alone.changed.end(), settled->changed.begin(), settled->changed.end());
      alone.untouched.insert(settled->untouched.begin(), settled->untouched.end());
      alone.notices.insert(alone.notices.end(), settled->notices.begin(), settled->notices.end());
    }
    alone_rows = dump(t.connection());
    return std::unexpected(undo);
  });
  EXPECT_EQ(together_rows, alone_rows);
  EXPECT_EQ(together, alone);
  // The fixture reaches what it is meant to: rows left alone, the move noted, the follower on the copy.
  EXPECT_GT(together.changed.size(), 200u);
  EXPECT_TRUE(together.untouched.contains(list[7].row.op_id));
  EXPECT_EQ(together.notices.size(), 1u);
  // The state is a number between two bars in the dump, so searching for "|code|" finds the
  // conflict row.
  EXPECT_NE(together_rows.find("|" + std::to_string(outbox::code_of(OpState::Conflict)) + "|"), std::string::npos);
  EXPECT_EQ(row(follower).node_id, kNode);  // rolled back
  std::string copy_hex;
  // Builds the copy's id the way quote() prints a blob: two capital hex digits per byte, high half
  // first, so 0xA1 becomes "A1".
  for (const auto byte : kSettleCopy.bytes) {
    copy_hex += "0123456789ABCDEF"[byte >> 4];
    copy_hex += "0123456789ABCDEF"[byte & 15];
  }
  // The leading newline ties the match to the start of a line; without it op id 12 would also be
  // found inside 112. Other rows precede the follower in the dump, so there is always such a
  // newline.
  EXPECT_NE(together_rows.find("\n" + std::to_string(follower) + "|X'" + copy_hex + "'"), std::string::npos);
}

// Nothing is stored here: to_settled decides from the row's kind and the result alone. The three
// refusals are a copy on the original node, a create instead of a modify, and a result that is no
// copy, even though the state given is Conflict each time.
TEST_F(SettleTest, OnlyAModifyWhoseCopyGotItsOwnNodeRedirects) {
  struct Case {
    OpKind kind;
    OpResult result;
    bool redirects;
  };
  const Case cases[] = {
      {OpKind::Modify, copy_of(kNode, kSettleCopy), true},
      {OpKind::Modify, copy_of(kNode, kNode), false},
      {OpKind::CreateFile, copy_of(kNode, kSettleCopy), false},
      {OpKind::Modify, settle_done(kNode, 4), false},
  };
  for (const auto& c : cases) {
    auto row = OutboxRow::make(kUnit, kNode, c.kind, 0);
    const auto mapped = to_settled({LinkOutcome{row, OpState::Conflict, c.result}});
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].state, OpState::Conflict);
    EXPECT_EQ(mapped[0].redirect.has_value(), c.redirects);
    if (c.redirects) {
      EXPECT_EQ(*mapped[0].redirect, std::make_pair(kNode, kSettleCopy));
    }
  }
}

TEST_F(SettleTest, RebasesMoveLaterRowsOfTheNodeAndAreLoggedOnlyWhenTheyMovedSome) {
  const auto modify = insert(OpKind::Modify, OpState::Committing, kNode, 7);
  const auto later = insert(OpKind::Modify, OpState::Queued, kNode, 7);
  const auto elsewhere = insert(OpKind::Modify, OpState::Queued, id(0x30), 7);

  // Rows of kNode that come after the modify and still build on version 7 now build on version 12
  // with the new content hash. The row on the other node shares base version 7 and has to keep it.
  const RebaseFor rebase{Rebase{kNode, 7, 12, hash(9)}, modify};
  auto settled = settle({kUnit, {one(modify, settle_done(kNode, 12))}, {rebase}, 11, elsewhere});
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  EXPECT_EQ(settled->rebased, 1u);
  EXPECT_EQ(row(later).base_version, 12u);
  EXPECT_EQ(row(later).base_content_hash, hash(9));
  EXPECT_EQ(row(elsewhere).base_version, 7u);
  EXPECT_EQ(events_, (std::vector<std::string>{"R17: latere opdrachten herbaseerd rebased=1"}));

  events_.clear();
  // The same rebase again finds no later row left on version 7, since the first run moved it to
  // 12. It counts zero and logs nothing; an empty list of operations is accepted as well.
  auto again = settle({kUnit, {}, {rebase}, 12, elsewhere});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rebased, 0u);
  EXPECT_TRUE(events_.empty());
}

// A failing rebase rolls the whole settlement back.
TEST_F(SettleTest, AnErrorSettlesNothing) {
  const auto modify = insert(OpKind::Modify, OpState::Committing);
  // The largest unsigned 64-bit number does not fit in SQLite's signed 64-bit integers, and the
  // test counts on the rebase failing on it. The operation beside it is in order, so its unchanged
  // state shows that one error undoes the rest.
  const RebaseFor bad{Rebase{kNode, std::numeric_limits<std::uint64_t>::max(), 12, std::nullopt}, modify};
  auto settled = settle({kUnit, {one(modify, settle_done(kNode, 12))}, {bad}, 11, modify});
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(row(modify).state, OpState::Committing);
  EXPECT_TRUE(read_only());
}

TEST_F(SettleTest, AUnitWithoutARowStampsPullZero) {
  // Without a folder row there is no pull count to copy, so the second stamp becomes 0 and the
  // settlement still succeeds.
  sql("DELETE FROM folders");
  const auto create = insert(OpKind::CreateFolder, OpState::Committing);
  ASSERT_TRUE(settle({kUnit, {one(create, settle_done(kNode, 2))}, {}, 1, create}));
  EXPECT_EQ(model::outcome_stamps(*row(create).outcome_json), (model::SettledStamps{1, 0}));
}

TEST_F(SettleTest, OneOperationStoresItsErrorTextAndKeepsTheSpoolOnlyWhenFailed) {
  const std::int64_t now = 5000;
  lease(now);
  struct Case {
    OpResult result;
    OpState state;
    std::optional<std::string> error;
    bool keeps_spool;
  };
  // The stored error is the text carried by the result, for a conflict won by the remote side as
  // well as for a failure. The spool copy depends on the state alone and survives only for Failed.
  const Case cases[] = {
      {OpResult{OpResult::Failed{"Mislukt."}}, OpState::Failed, "Mislukt.", true},
      {OpResult{OpResult::RemoteWins{{kUnit, kNode}, "Dit onderdeel was al verwijderd.", "a", "b"}}, OpState::Conflict,
       "Dit onderdeel was al verwijderd.", false},
      {settle_done(kNode, 3), OpState::Done, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto op_id = insert(OpKind::CreateFile, OpState::Uploading);
    // Gives the stored row a source that the held row lacks a few lines below, so the two disagree
    // when the operation is settled.
    sql("UPDATE outbox SET source_folder = zeroblob(16), source_node = zeroblob(16), source_version = 1 WHERE op_id = " +
        std::to_string(op_id));
    auto held = row(op_id);
    held.source.reset();  // the round no longer copies from a source
    auto answer = tx([&](store::WriteTx& t) {
      return settle_one_in(t, kSettleHolder, now, SettleOne{held, c.result, c.state, 4, {}}, sink());
    });
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->answer, SettleAnswer::Written);
    const auto stored = row(op_id);
    EXPECT_EQ(stored.state, c.state);
    EXPECT_EQ(stored.error, c.error);
    EXPECT_EQ(stored.spool_name.has_value(), c.keeps_spool);
    // Only a failed row takes over the missing source from the held row. In the other states the
    // source columns stay as they were stored.
    EXPECT_EQ(scalar("SELECT source_folder IS NULL FROM outbox WHERE op_id = " + std::to_string(op_id)),
              c.state == OpState::Failed ? 1 : 0);
  }
}

TEST_F(SettleTest, OneOperationIsNotOursWithoutTheLeaseOrOnceSettledElsewhere) {
  const std::int64_t now = 5000;
  // A lease taken at 4000 for 1000 ms no longer counts at 5000: its end is not part of it.
  lease(now - 1000);  // ends exactly at now
  const auto op_id = insert(OpKind::Modify, OpState::Uploading);
  // Reads the row again on each call, so the second call hands over the changed state. On an error
  // it returns Written, which makes the comparison with NotOurs fail instead of passing by
  // accident.
  auto settle_now = [&] {
    const SettleOne one{row(op_id), settle_done(kNode, 3), OpState::Done, 4, {}};
    auto settled = tx([&](store::WriteTx& t) { return settle_one_in(t, kSettleHolder, now, one, sink()); });
    EXPECT_TRUE(settled.has_value());
    return settled ? settled->answer : SettleAnswer::Written;
  };
  EXPECT_EQ(settle_now(), SettleAnswer::NotOurs);
  EXPECT_EQ(row(op_id).state, OpState::Uploading);

  // The lease now runs until 6000, so the stored state is the only thing left that can make the
  // answer NotOurs. The empty outcome afterwards shows that nothing was written.
  lease(now);
  sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(op_id));
  EXPECT_EQ(settle_now(), SettleAnswer::NotOurs);
  EXPECT_FALSE(row(op_id).outcome_json.has_value());
}

}  // namespace
}  // namespace kestrove::sync::engine::test

namespace kestrove::sync::engine::test {
namespace {

// The round's settling and deferring operations on an engine, with their tally and the unit lease.
class RoundOpsTest : public EngineTest {
 protected:
  // Folder row and lease are stored in one transaction. The lease starts at the harness clock's
  // time, and the engine has to recognise "app-1" as its own holder name for the tests below to
  // settle anything.
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(kUnit, false)); !put) return put;
      auto taken = tables::take_lease(tx, kUnit, "app-1", now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
  }
  std::int64_t now() const { return harness_.clock()->now_ms(); }
  // Makes both halves of an operation, the stored row and its spool file. The returned row is a
  // snapshot with op id and state filled in; what settling changes later is only visible through
  // stored().
  OutboxRow insert(OpState state, std::string spool) {
    auto row = OutboxRow::make(kUnit, kNode, OpKind::Modify, 0);
    row.spool_name = spool;
    auto inserted = engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(inserted.has_value());
    row.op_id = inserted.value_or(-1);
    set_state(row.op_id, state);
    row.state = state;
    const auto path = spool::spool_path(engine_->spool_side(), spool);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "inhoud";
    return row;
  }
  void set_state(std::int64_t op_id, OpState state) {
    ASSERT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return outbox::set_outbox_state(tx, op_id, state, std::nullopt); }));
  }
  OutboxRow stored(std::int64_t op_id) {
    auto got = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    return got && *got ? **got : OutboxRow{};
  }
  // Pass the row that insert() returned and not a stored one: settling clears the stored spool
  // name, and this dereferences it.
  bool spool_there(const OutboxRow& row) {
    return std::filesystem::exists(spool::spool_path(engine_->spool_side(), *row.spool_name));
  }
  // Advancing by exactly the lease's length is enough, as a lease is over at the moment it ends.
  void lose_lease() { harness_.clock()->advance(tables::kUnitLeaseMs); }
  // Throws when nothing was noted for the operation, so a missing note fails the test by itself.
  OpResult noted(std::int64_t op_id) { return tally_.outcomes.at(op_id).result; }

  std::shared_ptr<Engine> engine_;
  Tally tally_;
};

TEST_F(RoundOpsTest, SettlingRemovesTheSpoolCopyUnlessFailedAndNotesTheResult) {
  const auto done_row = insert(OpState::Uploading, "tmp-1");
  const auto failed_row = insert(OpState::Uploading, "tmp-2");
  ASSERT_TRUE(settle(*engine_, done_row, settle_done(kNode, 5), OpState::Done, tally_, 5));
  const OpResult failure{OpResult::Failed{"Mislukt."}};
  ASSERT_TRUE(settle(*engine_, failed_row, failure, OpState::Failed, tally_, 5));
  EXPECT_FALSE(spool_there(done_row));
  EXPECT_TRUE(spool_there(failed_row));
  EXPECT_EQ(noted(done_row.op_id), settle_done(kNode, 5));
  EXPECT_EQ(noted(failed_row.op_id), failure);
  EXPECT_EQ(stored(failed_row.op_id).state, OpState::Failed);
}

// A row the round can no longer write is left as it is and shows as waiting.
// Two deletes of one move out of the unit fail: the move became a duplicate, and the push reports it once.
TEST_F(RoundOpsTest, AFailedDeleteOfAMoveReportsTheMoveInTheTally) {
  std::vector<OutboxRow> deletes;
  for (const char* spool : {"tmp-1", "tmp-2"}) {
    auto row = insert(OpState::Uploading, spool);
    // Only the copy handed to settle becomes a Delete. The move is found through the op ids tied
    // to it below.
    row.kind = OpKind::Delete;
    deletes.push_back(row);
  }
  auto move_id = engine_->with_tx([&](store::WriteTx& tx) -> Result<std::int64_t> {
    if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(id(0xB2), false)); !put) {
      return std::unexpected(put.error());
    }
    auto made = store::tables::insert_move(tx, {kUnit, kNode}, id(0xB2), 0);
    if (!made) return made;
    for (const auto& row : deletes) {
      if (auto dep = store::tables::insert_op_dep(tx, *made, row.op_id, store::tables::kRoleDelete); !dep) {
        return std::unexpected(dep.error());
      }
    }
    return made;
  });
  ASSERT_TRUE(move_id.has_value()) << move_id.error().message();

  const OpResult failure{OpResult::Failed{"Mislukt."}};
  // Two failures give exactly one notice, because the first alone does not end the move. Both
  // results go into the same tally, so a second notice would show up in the comparison.
  for (const auto& row : deletes) ASSERT_TRUE(settle(*engine_, row, failure, OpState::Failed, tally_, 5));
  EXPECT_EQ(tally_.move_notices, (std::vector<model::MoveNotice>{{*move_id, {kUnit, kNode}, model::MoveOutcome::Duplicate,
                                                                   std::string(moves::kDuplicate)}}));
}

// Goes through the ways in which an operation slips away from the round: settled already, queued
// again, or the lease gone. In these the tally says Busy and neither row nor spool file is
// touched; the row that really is cancelled is the contrast, since it gets finished.
TEST_F(RoundOpsTest, WhatIsNoLongerOursIsNotedBusyAndLeftInPlace) {
  const auto settled_elsewhere = insert(OpState::Done, "tmp-1");
  ASSERT_TRUE(settle(*engine_, settled_elsewhere, settle_done(kNode, 5), OpState::Done, tally_, 5));
  EXPECT_EQ(noted(settled_elsewhere.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Busy}}));
  EXPECT_TRUE(spool_there(settled_elsewhere));

  // finish_cancelled acts only on a row that is still Cancelled in the store. This one was queued
  // again, so its spool file has to stay for the next attempt.
  const auto requeued = insert(OpState::Queued, "tmp-2");
  ASSERT_TRUE(finish_cancelled(*engine_, requeued, tally_));
  EXPECT_EQ(noted(requeued.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Busy}}));
  EXPECT_TRUE(spool_there(requeued));

  const auto cancelled = insert(OpState::Cancelled, "tmp-3");
  ASSERT_TRUE(finish_cancelled(*engine_, cancelled, tally_));
  EXPECT_EQ(noted(cancelled.op_id), (OpResult{OpResult::Failed{"De opdracht is geannuleerd."}}));
  EXPECT_FALSE(spool_there(cancelled));
  EXPECT_FALSE(stored(cancelled.op_id).spool_name.has_value());

  lose_lease();
  // Inserting does not ask for the lease, so the row can be made after it ran out; only the
  // settlement is refused.
  const auto late = insert(OpState::Uploading, "tmp-4");
  ASSERT_TRUE(settle(*engine_, late, settle_done(kNode, 5), OpState::Done, tally_, 5));
  EXPECT_EQ(stored(late.op_id).state, OpState::Uploading);
  EXPECT_EQ(noted(late.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Busy}}));
}

TEST_F(RoundOpsTest, DeferringRequeuesAndPausesOnlyUnderTheLease) {
  const auto uploading = insert(OpState::Uploading, "tmp-1");
  const auto committing = insert(OpState::Committing, "tmp-2");
  Job job;
  job.row = uploading;
  // The two lists are treated differently: a job's row goes back to Queued, while an operation
  // passed by reference stays Committing. Both are noted with the reason of the pause, and the
  // folder takes over that pause.
  ASSERT_TRUE(defer_jobs(*engine_, {job}, {op_ref(committing)}, model::FolderStatus::paused(model::PauseReason::Offline),
                         tally_, kUnit));
  EXPECT_EQ(stored(uploading.op_id).state, OpState::Queued);
  EXPECT_EQ(stored(committing.op_id).state, OpState::Committing);
  for (const auto& row : {uploading, committing}) {
    EXPECT_EQ(noted(row.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Offline}}));
  }
  EXPECT_EQ(engine_->folder_status(kUnit), model::FolderStatus::paused(model::PauseReason::Offline));

  // Any status other than a pause defers as busy; without the lease no row changes.
  set_state(uploading.op_id, OpState::Uploading);
  lose_lease();
  ASSERT_TRUE(defer_jobs(*engine_, {job}, {}, model::FolderStatus::ok(), tally_, kUnit));
  EXPECT_EQ(noted(uploading.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Busy}}));
  // The note in the tally changes without the lease, but the row does not go back to Queued.
  EXPECT_EQ(stored(uploading.op_id).state, OpState::Uploading);
}

// After a lost answer the operations stay committing; the pause is written only by the lease's holder.
TEST_F(RoundOpsTest, HeldOperationsStayCommittingAndPauseTheUnitOnlyUnderTheLease) {
  const auto committing = insert(OpState::Committing, "tmp-1");
  // An earlier note of success, so the test also shows that holding replaces a note that is
  // already there.
  tally_.note(committing, settle_done(kNode, 1));
  lose_lease();
  ASSERT_TRUE(hold_committing(*engine_, {op_ref(committing)}, tally_, kUnit));
  EXPECT_EQ(noted(committing.op_id), (OpResult{OpResult::Deferred{model::PauseReason::Offline}}));
  EXPECT_EQ(stored(committing.op_id).state, OpState::Committing);
  EXPECT_TRUE(spool_there(committing));
  // The lease was gone before the call, so the folder's status stays ok although the tally says
  // Offline.
  EXPECT_EQ(engine_->folder_status(kUnit), model::FolderStatus::ok());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
