// The claim that opens a push round, and the round's small store steps.
#include "engine/push/claim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/tables/moves.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "kestrove/test/ids.h"

#include "engine/conflict_fixture.h"
#include "fakes/store_fixture.h"
#include "fs/scratch_dir.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using model::FolderStatus;
using outbox::OpState;
namespace tables = store::tables;

constexpr std::string_view kHolder = "app-1";
// The time handed to each claim. Leases are laid out relative to it, so no real clock is involved.
constexpr std::int64_t kNow = 50'000;

// Runs claim_in on a real store with a hand-built tree as the view. SetUp gives the unit a fresh
// folder row and the holder a current lease, so a claim succeeds unless a test takes one of these
// away.
class ClaimTest : public sync::test::StoreFixture<sync::test::ScratchDir> {
 protected:
  void SetUp() override {
    tree_.folder(id(0x10), kRoot, "Docs");
    folder_row(tables::FolderRow::fresh(kUnit, false));
    lease(kNow);
  }
  void folder_row(const tables::FolderRow& row) {
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::upsert_folder(t, row); }));
  }
  // The lease lasts 1000 ms from from_ms: lease(kNow) runs until 51000, and lease(kNow - 1000)
  // ends at exactly 50000, the moment of the claim.
  void lease(std::int64_t from_ms) {
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::take_lease(t, kUnit, kHolder, from_ms, 1000); }));
  }
  // Adds an outbox row and then forces its state with SQL, so a test can start from any state
  // without walking through the steps that lead there. Ids are handed out in order of insertion,
  // which the expected claim orders rely on.
  std::int64_t insert(OpKind kind, OpState state, const core::Id16& node, std::optional<core::Id16> parent = kRoot) {
    auto row = OutboxRow::make(kUnit, node, kind, 1000);
    row.parent_id = parent;
    row.name = bytes("x");
    auto inserted = tx([&](store::WriteTx& t) { return outbox::insert_outbox(t, row); });
    EXPECT_TRUE(inserted.has_value());
    // On a failed insert -1 makes the update below match no row, and the test has already been
    // marked as failed.
    const std::int64_t op_id = inserted.value_or(-1);
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) + " WHERE op_id = " +
        std::to_string(op_id));
    return op_id;
  }
  OutboxRow row(std::int64_t op_id) {
    auto got = read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    // Gives an empty row when nothing was found, so a failed lookup is reported by the check above
    // instead of dereferencing an empty optional.
    return got && *got ? **got : OutboxRow{};
  }
  Result<ClaimAnswer> claim() {
    return tx([&](store::WriteTx& t) { return claim_in(t, kUnit, kHolder, kNow, tree_.view, sink()); });
  }
  // A move of `node` out of this unit: its create in another unit (in `create_state`) and its delete here.
  std::pair<std::int64_t, std::int64_t> move_out(const core::Id16& node, OpState create_state) {
    // The other unit gets a folder row of its own before anything is queued in it.
    folder_row(tables::FolderRow::fresh(id(0xB2), false));
    auto create = OutboxRow::make(id(0xB2), id(0x70), OpKind::CreateFile, 1000);
    create.name = bytes("x");
    auto made = tx([&](store::WriteTx& t) -> Result<std::int64_t> {
      auto create_id = outbox::insert_outbox(t, create);
      if (!create_id) return std::unexpected(create_id.error());
      auto move_id = store::tables::insert_move(t, {kUnit, node}, id(0xB2), 1000);
      if (!move_id) return std::unexpected(move_id.error());
      // Ties the create to the move. The claim finds out through this link whether the delete in
      // this unit may go.
      if (auto dep = store::tables::insert_op_dep(t, *move_id, *create_id, store::tables::kRoleCreate); !dep) {
        return std::unexpected(dep.error());
      }
      return *create_id;
    });
    EXPECT_TRUE(made.has_value());
    const std::int64_t create_id = made.value_or(-1);
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(create_state)) + " WHERE op_id = " +
        std::to_string(create_id));
    const std::int64_t delete_id = insert(OpKind::Delete, OpState::Queued, node);
    EXPECT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
      // The first transaction returned only the create's id, so the move is found again through it
      // before the delete is tied to the same move.
      auto dep = store::tables::move_of_op(t.connection(), create_id);
      if (!dep) return std::unexpected(dep.error());
      return store::tables::insert_op_dep(t, dep->value_or(store::tables::MoveDep{}).move_id, delete_id, store::tables::kRoleDelete);
    }));
    return {create_id, delete_id};
  }
  // Flattens each event to its message followed by name=value pairs, so that a test can compare
  // events_ as plain strings.
  EventSink sink() {
    return [this](Level, std::string_view message, std::span<const Field> fields) {
      std::string line(message);
      for (const auto& field : fields) line += " " + std::string(field.name) + "=" + field.value;
      events_.push_back(line);
    };
  }
  static std::vector<std::int64_t> ids_of(const Claim& claim) {
    std::vector<std::int64_t> out;
    for (const auto& one : claim.claimed) out.push_back(one.row.op_id);
    return out;
  }

  Tree tree_;
  std::vector<std::string> events_;
};

TEST_F(ClaimTest, ClaimsOpenRowsAndCountsAttempts) {
  const auto queued = insert(OpKind::CreateFile, OpState::Queued, id(0x20));
  const auto committing = insert(OpKind::Modify, OpState::Committing, id(0x10));
  // An operation that was already committing has an id it is being committed under; the claim has
  // to hand that back as claim_effective.
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return outbox::set_outbox_effective(t, committing, id(0x10), 0); }));
  for (auto closed : {OpState::Done, OpState::Conflict, OpState::Failed, OpState::Cancelled}) {
    // Rows in closed states, none of which may turn up in the claim.
    insert(OpKind::Rename, closed, id(0x10));
  }

  auto answer = claim();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const auto* got = std::get_if<Claim>(&*answer);
  ASSERT_NE(got, nullptr);
  // Oldest operation first.
  EXPECT_EQ(ids_of(*got), (std::vector<std::int64_t>{queued, committing}));
  EXPECT_EQ(got->claimed[0].row.state, OpState::Uploading);
  EXPECT_EQ(got->claimed[0].row.attempts, 1u);
  // A committing row keeps its state, whereas a queued one moves to Uploading. Both have their
  // attempts raised from 0 to 1.
  EXPECT_EQ(got->claimed[1].row.state, OpState::Committing);
  EXPECT_EQ(got->claimed[1].row.attempts, 1u);
  EXPECT_EQ(got->claimed[1].claim_effective, id(0x10));
  // The new state is in the store too, not just in the returned copy.
  EXPECT_EQ(row(queued).state, OpState::Uploading);
}

// Without the lease (also one that ends exactly now) or in a blocked unit nothing is claimed or written.
TEST_F(ClaimTest, RefusalsWriteNothing) {
  const auto queued = insert(OpKind::CreateFile, OpState::Queued, id(0x20));
  auto tampered = tables::FolderRow::fresh(kUnit, false);
  tampered.tamper = model::encode_tamper(model::Tamper::other("kapot"));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool blocked;
  };
  // The cases run in order on one store and build on each other. The last one takes a valid lease
  // again, so that its refusal can come only from the tamper mark.
  const Case cases[] = {
      {"lease gone", [&] { sql("DELETE FROM leases"); }, false},
      {"lease ends now", [&] { lease(kNow - 1000); }, false},
      {"tampered", [&] { lease(kNow); folder_row(tampered); }, true},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answer = claim();
    ASSERT_TRUE(answer.has_value()) << c.name;
    // A refusal is a normal answer that holds a status, not an error: paused as busy without a
    // lease, blocked when the unit is tampered with.
    const auto* status = std::get_if<FolderStatus>(&*answer);
    ASSERT_NE(status, nullptr) << c.name;
    if (c.blocked) {
      EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(status->value)) << c.name;
    } else {
      EXPECT_EQ(*status, FolderStatus::paused(model::PauseReason::Busy)) << c.name;
    }
    // The same row serves all cases, so a claim that wrote something before refusing would show up
    // here.
    EXPECT_EQ(row(queued).state, OpState::Queued) << c.name;
    EXPECT_EQ(row(queued).attempts, 0u) << c.name;
  }
}

TEST_F(ClaimTest, AUnitWithoutARowIsNotFound) {
  sql("DELETE FROM folders");
  auto answer = claim();
  ASSERT_FALSE(answer.has_value());
  // An absent folder row is an error, unlike the refusals above, which answer with a status.
  EXPECT_EQ(answer.error().kind(), SyncError::Kind::NotFound);
}

// A stored pause records how an earlier round ended. If it stopped the claim, the unit could not
// get going again through a push.
TEST_F(ClaimTest, APausedUnitIsClaimedLikeAnyOther) {
  auto paused = tables::FolderRow::fresh(kUnit, false);
  const auto stored = model::encode_status(FolderStatus::paused(model::PauseReason::Offline));
  paused.status = stored.code;
  paused.status_detail = stored.detail;
  folder_row(paused);
  const auto queued = insert(OpKind::CreateFile, OpState::Queued, id(0x20));
  auto answer = claim();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<Claim>(*answer));
  EXPECT_EQ(ids_of(std::get<Claim>(*answer)), std::vector<std::int64_t>{queued});
}

// A move's delete waits while its create is pending elsewhere, goes with the move when the create failed, and is
// claimed once the create landed; what waits under an unplaced create goes back to queued.
TEST_F(ClaimTest, HeldAndWaitingRowsAreNotClaimed) {
  const auto failed_folder = insert(OpKind::CreateFolder, OpState::Failed, id(0x30));
  // Starts as Uploading so that its return to Queued can be seen; its parent is the folder whose
  // create failed.
  const auto under_failed = insert(OpKind::CreateFile, OpState::Uploading, id(0x31), id(0x30));
  const auto [pending_create, held_delete] = move_out(id(0x10), OpState::Uploading);
  const auto [failed_create, cancelled_delete] = move_out(id(0x11), OpState::Failed);
  const auto plain = insert(OpKind::CreateFile, OpState::Queued, id(0x32));
  (void)failed_folder;
  (void)pending_create;
  (void)failed_create;

  auto answer = claim();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const auto& got = std::get<Claim>(*answer);
  // Of the open rows in this unit only the plain create is free to go: one file waits under an
  // unplaced folder, one delete is held and one is cancelled.
  EXPECT_EQ(ids_of(got), std::vector<std::int64_t>{plain});
  EXPECT_EQ(got.gate.held_ops, std::set<std::int64_t>{held_delete});
  ASSERT_EQ(got.gate.cancelled_deletes.size(), 1u);
  EXPECT_EQ(std::get<0>(got.gate.cancelled_deletes[0]).op_id, cancelled_delete);
  // With the create failed, carrying out the delete would remove the node here while it had
  // arrived nowhere else.
  EXPECT_EQ(row(cancelled_delete).state, OpState::Cancelled);
  EXPECT_EQ(row(under_failed).state, OpState::Queued);
  EXPECT_EQ(row(held_delete).state, OpState::Queued);
  // Being held does not count as an attempt.
  EXPECT_EQ(row(held_delete).attempts, 0u);

  // The create lands: the next claim takes the delete.
  sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(OpState::Done)) + " WHERE op_id = " +
      std::to_string(pending_create));
  auto again = claim();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  const auto& next = std::get<Claim>(*again);
  EXPECT_TRUE(next.gate.held_ops.empty());
  // The plain create comes along again, since Uploading from the first claim still counts as open.
  // The file under the failed folder stays out.
  EXPECT_EQ(ids_of(next), (std::vector<std::int64_t>{held_delete, plain}));
}

TEST_F(ClaimTest, RecordsObservedRemapsAndReturnsTheStoredRemap) {
  // A create that committed under a new id, which the view now knows.
  const auto op_id = insert(OpKind::CreateFile, OpState::Done, id(0x40));
  // The operation was queued for 0x40 and landed as 0x41. The claim sees 0x41 in the view, records
  // the pair and returns it, so that later work aimed at 0x40 can be redirected.
  const auto replaced = id(0x41);
  tree_.file(replaced, kRoot, "x", 1);
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return outbox::set_outbox_effective(t, op_id, replaced, 1); }));

  auto answer = claim();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const auto& got = std::get<Claim>(*answer);
  ASSERT_EQ(got.remap.map.size(), 1u);
  EXPECT_EQ(got.remap.apply(id(0x40)), replaced);
  // One remap, reported once, in the form that sink() gives an event.
  EXPECT_EQ(events_, std::vector<std::string>{"remaps waargenomen observed=1"});
}

}  // namespace
}  // namespace kestrove::sync::engine::test
