// Storing a failed pull's status under the unit lease, the doubling offline wait, and giving a lease back.
#include "engine/pull/failures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/rights.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;
using model::FolderStatus;
using model::PauseReason;

// Fixture with one engine on phone_ and one folder row for unit_. The tests take the unit's lease
// by hand, store a failure in a write transaction as holder "app-1" and read the row back. Time
// comes from the harness clock, which a test moves with advance().
class FailuresTest : public EngineTest {
 protected:
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    // The row has to exist first: storing a failure for a unit without one ends in NotFound, as
    // the last test shows.
    ASSERT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); }));
  }
  std::int64_t now() const { return harness_.clock()->now_ms(); }
  // Takes the lease from now() on for kUnitLeaseMs. A lease that another holder still has comes
  // back as false, not as an error, hence the check on the value as well.
  void lease(std::string_view holder) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto taken = tables::take_lease(tx, unit_, holder, now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      EXPECT_TRUE(*taken);
      return {};
    }));
  }
  bool held(std::string_view holder) {
    auto got =
        engine_->with_read([&](store::Connection& c) { return tables::holds_lease(c, unit_, holder, now()); });
    return got.value_or(false);
  }
  // Fills in the unit, so callers leave it out, and stores as "app-1" whoever holds the lease. In
  // the result, first says whether "app-1" held it; second is the failure's status, or the stored
  // status when that one was left standing.
  Result<std::pair<bool, FolderStatus>> store(FailureToStore failure) {
    failure.unit = unit_;
    return engine_->with_tx([&](store::WriteTx& tx) { return store_failure_in(tx, now(), "app-1", failure); });
  }
  tables::FolderRow row() {
    auto got = engine_->with_read([&](store::Connection& c) { return tables::get_folder(c, unit_); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    // The empty row keeps a missing one from being dereferenced after the failed expectation
    // above.
    return got && *got ? **got : tables::FolderRow{};
  }

  std::shared_ptr<Engine> engine_;
  const core::Id16 unit_ = id(1);
};

// The wait starts at 2 s and doubles per failure: the eighth is 256 s, the ninth would be 512 s
// and is cut to 300 s, and the tenth stays there.
TEST_F(FailuresTest, AUnitThatKeepsFailingOfflineWaitsTwiceAsLongUpToFiveMinutes) {
  const auto offline = FolderStatus::paused(PauseReason::Offline);
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    // Taken anew in each round, because storing the failure gives the lease back.
    lease("app-1");
    auto stored = store({.status = offline});
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, (std::pair{true, offline}));
    const auto r = row();
    ASSERT_TRUE(r.status_detail.has_value());
    const auto wait = nlohmann::json::parse(*r.status_detail).at("wait_ms").get<std::int64_t>();
    waits.push_back(wait);
    EXPECT_EQ(r.next_retry_ms, now() + wait);
    EXPECT_FALSE(held("app-1"));  // released
    // Moves the clock to exactly next_retry_ms, so the next failure falls when the wait has run
    // out.
    harness_.clock()->advance(wait);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000,
                                              300'000}));
  // Another status clears the retry time; the next offline failure starts again at 2 s.
  lease("app-1");
  ASSERT_TRUE(store({.status = FolderStatus::paused(PauseReason::QuotaFull)}).has_value());
  EXPECT_EQ(row().next_retry_ms, std::nullopt);
  lease("app-1");
  ASSERT_TRUE(store({.status = offline}).has_value());
  EXPECT_EQ(row().status_detail, R"({"wait_ms":2000})");
}

TEST_F(FailuresTest, WithoutTheLeaseOnlyATamperReportIsStored) {
  const auto before = row();
  auto plain = store({.status = FolderStatus::paused(PauseReason::Offline)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (std::pair{false, FolderStatus::paused(PauseReason::Offline)}));
  // Comparing whole rows shows that neither the status nor the retry time was written, although
  // the result above still carries the offline status.
  EXPECT_EQ(row(), before);

  const model::Tamper fork{model::Tamper::Fork{unit_, id(7)}};
  auto tampered = store({.status = FolderStatus::blocked({fork})});
  ASSERT_TRUE(tampered.has_value());
  EXPECT_FALSE(tampered->first);
  // status_of reports the tamper while the status columns still read ok, so the report is kept
  // apart from them and outranks them. That way it cannot overwrite what the lease holder writes
  // to the columns.
  EXPECT_EQ(status_of(row()), FolderStatus::blocked({fork}));
  EXPECT_EQ(column_status(row()), FolderStatus::ok());  // the columns are not touched
}

TEST_F(FailuresTest, ANameLoadRecordsOnlyWhatItMayAndTheLeaseIsKeptWhenAsked) {
  const FolderStatus waiting =
      FolderStatus::blocked({model::BlockReason::NeedsOwnerConfirmation{"ab", std::nullopt, id(3)}});
  const auto stored_waiting = model::encode_status(waiting);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    // Written straight to the table, without a lease, to set up the status that the name load
    // below starts from.
    auto set = tables::set_folder_status(tx, unit_, stored_waiting.code, stored_waiting.detail, std::nullopt,
                                         read_only_rule());
    if (!set) return std::unexpected(set.error());
    return {};
  }));
  lease("app-1");
  // May not record: the stored status stays, the lease is kept.
  auto refused = store(
      {.status = FolderStatus::paused(PauseReason::Offline), .kept = waiting, .may_record = false, .keep_lease = true});
  ASSERT_TRUE(refused.has_value());
  // The lease was held, so first is true; second is the stored waiting status, not the offline one
  // that was offered.
  EXPECT_EQ(*refused, (std::pair{true, waiting}));
  EXPECT_TRUE(held("app-1"));
  // The stored status moved away from the kept one: not overwritten either.
  const auto other = model::encode_status(FolderStatus::paused(PauseReason::Busy));
  // No new lease is needed: keep_lease left the one from above with "app-1". The status changes
  // under it, from waiting to Busy.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto set = tables::set_folder_status(tx, unit_, other.code, other.detail, std::nullopt, read_only_rule());
    if (!set) return std::unexpected(set.error());
    return {};
  }));
  // The same block as waiting, now with the name "Map" filled in. It may replace only the status
  // it was loaded for, given as kept; the row says Busy by now, so Busy stays and is returned.
  const FolderStatus named = FolderStatus::blocked({model::BlockReason::NeedsOwnerConfirmation{"ab", "Map", id(3)}});
  auto moved = store({.status = named, .kept = waiting, .keep_lease = true});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->second, FolderStatus::paused(PauseReason::Busy));
}

TEST_F(FailuresTest, ReleasingGivesBackOnlyThisEnginesLease) {
  lease("app-1");
  // No holder is passed: the engine releases under its own name, which is the "app-1" used
  // throughout these tests.
  ASSERT_TRUE(release_lease(*engine_, unit_).has_value());
  EXPECT_FALSE(held("app-1"));
  lease("extensie-9");
  ASSERT_TRUE(release_lease(*engine_, unit_).has_value());  // another holder's lease: no error, left alone
  EXPECT_TRUE(held("extensie-9"));
  EXPECT_TRUE(release_lease(*engine_, id(9)).has_value());  // no lease at all
}

TEST_F(FailuresTest, AUnitWithoutRowIsNotFound) {
  FailureToStore failure{.status = FolderStatus::ok()};
  auto result = engine_->with_tx([&](store::WriteTx& tx) {
    // Set here and not through store(), which would put unit_ in its place. No lease is taken
    // either, and the answer is still NotFound, not the false of a lease that is not held.
    failure.unit = id(9);
    return store_failure_in(tx, now(), "app-1", failure);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SyncError::Kind::NotFound);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
