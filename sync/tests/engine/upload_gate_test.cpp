// The upload gate: the lease renewed, blocks confirmed only together with it, and the unit and the operation
// read afresh; and how a stopping gate becomes a Step.
#include "engine/core/test_access.h"
#include "engine/push/upload_gate.h"

#include <gtest/gtest.h>

#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "store/tables/rights.h"
#include "store/test_access.h"

#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::PauseReason;

// Runs the gate by hand against one queued operation of three blocks. The helpers change the
// lease, the unit's status or the rows between calls, and each test checks the returned Gate, the
// Step it turns into and the confirmations kept.
class UploadGateTest : public UploadTest {
 protected:
  // The base SetUp goes first, because queue() needs the open engine and the folder row.
  void SetUp() override {
    UploadTest::SetUp();
    op_ = queue(seeded_bytes(3 * chunk(), 7));
    ASSERT_EQ(op_.plan.size(), 3u);
  }
  // The list holds the block indexes to confirm in this call; left empty, the gate only renews and
  // checks.
  Result<Gate> run(std::vector<std::uint32_t> confirm = {}) { return gate(*engine_, unit(), op_.row.op_id, confirm); }
  void set_status(const FolderStatus& status) {
    const auto encoded = model::encode_status(status);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto set = tables::set_folder_status(tx, unit(), encoded.code, encoded.detail, std::nullopt, read_only_rule());
      if (!set) return std::unexpected(set.error());
      return {};
    }));
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  // Judged at the harness clock's present time, so advancing the clock can end a lease. A failed
  // read counts as not held.
  bool held_by(std::string_view holder) {
    return engine_->with_read([&](store::Connection& c) { return tables::holds_lease(c, unit(), holder, now()); })
        .value_or(false);
  }
  void take_as(std::string_view holder) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto taken = tables::take_lease(tx, unit(), holder, now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      // The lambda returns a Result, so ASSERT would not compile here; EXPECT records a refused
      // lease.
      EXPECT_TRUE(*taken);
      return {};
    }));
  }

  QueuedOp op_;
};

TEST_F(UploadGateTest, GoRenewsTheLeaseAndConfirmsOnlyWhileTheLeaseIsOurs) {
  harness_.clock()->advance(100'000);
  // Called 100 seconds into the lease. The renewal counts from this moment, which is why the lease
  // still holds 200 seconds after the start.
  auto first = run({0});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, Gate{Gate::Go{}});
  harness_.clock()->advance(100'000);  // past the first lease, within the renewed one
  EXPECT_TRUE(held_by("app-1"));
  EXPECT_EQ(confirmed_of(op_.row.op_id), (std::vector<std::uint32_t>{0}));

  // Another process takes the unit once our lease has run out: nothing of ours is confirmed any more.
  harness_.clock()->advance(tables::kUnitLeaseMs + 1);
  take_as("extensie-2");
  // Index 9 lies outside the plan of three blocks, yet the answer is still a lost lease and not an
  // error, and block 2 stays unconfirmed.
  auto lost = run({2, 9});
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, Gate{Gate::LeaseLost{}});
  EXPECT_EQ(confirmed_of(op_.row.op_id), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(step_of(*lost), Step::defer(PauseReason::Busy));
}

TEST_F(UploadGateTest, OnlyABlockedUnitStopsAndOnlyAnUploadingOperationGoesOn) {
  // A pause is no reason to stop, since an upload has to run to find out whether the cause has
  // passed. A block does stop it, and the Gate carries the status on into the held step.
  const auto own_key = FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}});
  const struct {
    const char* name;
    FolderStatus status;
    bool stops;
  } statuses[] = {
      {"ok", FolderStatus::ok(), false},
      {"paused offline", FolderStatus::paused(PauseReason::Offline), false},
      {"paused quota", FolderStatus::paused(PauseReason::QuotaFull), false},
      {"own key changed", own_key, true},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.name);
    set_status(c.status);
    auto got = run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.stops ? Gate{Gate::Stop{c.status}} : Gate{Gate::Go{}});
    if (c.stops) {
      EXPECT_EQ(step_of(*got), Step::held(c.status));
    }
  }

  // A tamper report lies above status Ok.
  set_status(FolderStatus::ok());
  const model::Tamper tamper{model::Tamper::Rollback{unit(), 9}};
  // The report is recorded apart from the status, which stays Ok. The gate must combine the two,
  // or an upload would go on in a unit with a tamper report.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return record_tamper(tx, unit(), tamper, now()); }));
  auto stopped = run();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, Gate{Gate::Stop{FolderStatus::blocked({tamper})}});
}

TEST_F(UploadGateTest, AnOperationThatLeftUploadingIsGone) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"cancelled", "UPDATE outbox SET state = 7"},
      {"done", "UPDATE outbox SET state = 4"},
      {"row deleted", "DELETE FROM upload_chunks; DELETE FROM outbox"},
  };
  // The cases change the same operation one after another, so the one that deletes the row has to
  // come last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.sql);
    auto got = run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Gate{Gate::Gone{}});
    EXPECT_EQ(step_of(*got), Step::cancelled());
  }
}

TEST_F(UploadGateTest, AUnitWithoutItsRowFailsAndKeepsNoConfirmation) {
  sql("DELETE FROM folders");
  // The lease is still ours and both blocks are in the plan, so only the deleted folder row can
  // make this fail. It comes back as an error instead of a Gate, and the confirmations asked for
  // in the same call must not remain.
  auto got = run({0, 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), SyncError::Kind::NotFound);
  EXPECT_TRUE(confirmed_of(op_.row.op_id).empty());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
