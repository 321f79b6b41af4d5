// The failure classes of a push's server calls, and the pause they write into the unit's status.
#include "engine/core/test_access.h"
#include "engine/push/pauses.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/facts.h"
#include "store/tables/folders.h"
#include "store/tables/rights.h"
#include "store/test_access.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using client::ClientError;
using kestrove::test::id;
using model::FolderStatus;
using model::PauseReason;

// Each row goes through three functions that must agree: deferral_of names the pause, is_transient
// is checked apart from it, and classify_upload defers exactly when there is a pause and fails
// otherwise. Codes are matched by exact letters, so "Internal" gets no pause where "internal"
// pauses as Offline and is transient.
TEST(PushFailureClasses, FollowTheServerCodeExactly) {
  // The expected text comes from the same helper, so the cases fix which errors fail with that
  // text and leave its wording free.
  const auto failure_text = [](const ClientError& e) { return push::failure_message(e); };
  const struct {
    const char* name;
    ClientError error;
    // Empty means the error does not pause the unit and the upload step fails.
    std::optional<PauseReason> pause;
    // Not implied by the pause: "unauthorized" and "internal" both pause as Offline, but only the
    // latter is transient.
    bool transient;
  } cases[] = {
      {"no connection", ClientError::offline("refused"), PauseReason::Offline, false},
      {"internal", ClientError::server("internal", "x"), PauseReason::Offline, true},
      {"unavailable", ClientError::server("unavailable", "x"), PauseReason::Offline, true},
      {"too many attempts", ClientError::server("too_many_attempts", "x"), PauseReason::Offline, true},
      {"unauthorized", ClientError::server("unauthorized", "x"), PauseReason::Offline, false},
      {"read only", ClientError::server("read_only", "x"), PauseReason::ReadOnly, false},
      {"quota", ClientError::server("quota_exceeded", "x"), PauseReason::QuotaFull, false},
      {"rotation", ClientError::server("rotation_required", "x"), PauseReason::RotationRequired, false},
      {"not found", ClientError::server("not_found", "x"), PauseReason::Unavailable, false},
      {"forbidden", ClientError::server("forbidden", "x"), PauseReason::Unavailable, false},
      {"letter case differs", ClientError::server("Internal", "x"), std::nullopt, false},
      {"other code", ClientError::server("bad_request", "x"), std::nullopt, false},
      {"integrity", ClientError::integrity("kapot"), std::nullopt, false},
      {"wrong password", ClientError::wrong_password(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push::deferral_of(c.error), c.pause);
    EXPECT_EQ(push::is_transient(c.error), c.transient);
    const auto step = push::classify_upload(c.error);
    if (c.pause) {
      EXPECT_EQ(step, Step::defer(*c.pause));
    } else {
      EXPECT_EQ(step, Step::fail(failure_text(c.error)));
      // An ordinary failure must not pass for the purging marker, which is itself carried as a
      // fail text.
      EXPECT_FALSE(step.is_fail(kBlockPurging));
    }
  }
}

TEST(PushFailureClasses, BlockPurgingIsAMarkerAndUnknownBlockNeedsBothCodeAndText) {
  // The fail text is the code itself; the server's message "bezig" is dropped, so
  // is_fail(kBlockPurging) can recognise the step.
  EXPECT_EQ(push::classify_upload(ClientError::server("block_purging", "bezig")), Step::fail("block_purging"));
  EXPECT_FALSE(push::deferral_of(ClientError::server("block_purging", "x")).has_value());

  // The code must be chain_rejected and the message must contain "unknown-block"; each of the next
  // three cases breaks one of these conditions, or has no server code at all.
  EXPECT_TRUE(push::is_unknown_block(ClientError::server("chain_rejected", "refused: names unknown-block abc")));
  EXPECT_FALSE(push::is_unknown_block(ClientError::server("chain_rejected", "bad signature")));
  EXPECT_FALSE(push::is_unknown_block(ClientError::server("bad_request", "unknown-block")));
  EXPECT_FALSE(push::is_unknown_block(ClientError::offline("unknown-block")));

  const auto missing = push::no_spool();
  EXPECT_EQ(missing.kind(), SyncError::Kind::Storage);
  EXPECT_EQ(missing.message(), "De lokale toestand is niet te lezen of te schrijven (opdracht zonder spoolkopie).");
}

// Runs write_pause against a real store holding one fresh unit, then reads the row back to judge
// what was written.
class WritePauseTest : public EngineTest {
 protected:
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    // The row has to exist first: an Offline pause on a missing unit returns NotFound.
    ASSERT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); }));
  }
  Result<void> pause(PauseReason reason) {
    auto& store = store_of(*engine_);
    return store.with_tx([&](store::WriteTx& tx) { return push::write_pause(store, tx, unit_, reason); });
  }
  // Stores the detail as given in place of the encoded one, so a test can plant text that
  // write_pause would not produce itself.
  void set_status(FolderStatus status, std::optional<std::string> detail) {
    auto encoded = model::encode_status(status);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto set = tables::set_folder_status(tx, unit_, encoded.code, detail, std::nullopt, read_only_rule());
      if (!set) return std::unexpected(set.error());
      return {};
    }));
  }
  tables::FolderRow row() {
    auto got = engine_->with_read([&](store::Connection& c) { return tables::get_folder(c, unit_); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    // Falls back to a default row after a failed read, so the test reports the failure without
    // dereferencing an empty value.
    return got && *got ? **got : tables::FolderRow{};
  }
  std::int64_t wait_of(const tables::FolderRow& r) {
    EXPECT_TRUE(r.status_detail.has_value());
    // A missing wait_ms gives -1, which matches no expected wait.
    return nlohmann::json::parse(r.status_detail.value_or("{}")).value("wait_ms", std::int64_t{-1});
  }
  std::int64_t now() const { return harness_.clock()->now_ms(); }

  std::shared_ptr<Engine> engine_;
  const core::Id16 unit_ = id(1);
};

// A fresh unit has no earlier offline wait and starts at 2,000 ms; each further pause reads the
// stored wait and doubles it, to 4,000 and then 8,000. The retry time is the clock's time plus
// that wait.
TEST_F(WritePauseTest, OfflinePausesDoubleTheirWaitWithTheRetryTime) {
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pause(PauseReason::Offline));
    const auto r = row();
    EXPECT_EQ(r.status, model::encode_status(FolderStatus::paused(PauseReason::Offline)).code);
    waits.push_back(wait_of(r));
    EXPECT_EQ(r.next_retry_ms, now() + waits.back());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2'000, 4'000, 8'000}));
}

// Doubling comes before the bounds: 200,000 becomes 400,000 and is cut to 300,000, while -5
// becomes -10 and is raised to 2,000. A detail without a whole-number wait_ms counts as a previous
// wait of 2,000 and gives 4,000, because the unit is already paused offline.
TEST_F(WritePauseTest, AStoredWaitIsReadStrictlyAndHeldWithinBounds) {
  const auto offline = FolderStatus::paused(PauseReason::Offline);
  const struct {
    const char* name;
    std::optional<std::string> detail;
    std::int64_t wait;
  } cases[] = {
      {"large", R"({"wait_ms":200000})", 300'000},
      {"negative", R"({"wait_ms":-5})", 2'000},
      {"no key", R"({"other":1})", 4'000},
      {"text", R"({"wait_ms":"8000"})", 4'000},
      {"fraction", R"({"wait_ms":1500.5})", 4'000},
      {"not json", "wait", 4'000},
      {"absent", std::nullopt, 4'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the row for each case; otherwise the wait written by the previous case would be the
    // one doubled.
    set_status(offline, c.detail);
    ASSERT_TRUE(pause(PauseReason::Offline));
    EXPECT_EQ(wait_of(row()), c.wait);
  }
}

TEST_F(WritePauseTest, OtherReasonsWriteTheStatusAloneAndReadOnlyMarksTheUnit) {
  // All four reasons write to the same row in turn. ReadOnly comes last because the others expect
  // the read_only mark to be unset, and nothing here shows that a later pause would clear it.
  for (const auto reason :
       {PauseReason::QuotaFull, PauseReason::RotationRequired, PauseReason::Unavailable, PauseReason::ReadOnly}) {
    SCOPED_TRACE(static_cast<int>(reason));
    ASSERT_TRUE(pause(reason));
    const auto r = row();
    const auto encoded = model::encode_status(FolderStatus::paused(reason));
    EXPECT_EQ(r.status, encoded.code);
    EXPECT_EQ(r.status_detail, encoded.detail);
    // These pauses carry no retry time, unlike Offline.
    EXPECT_EQ(r.next_retry_ms, std::nullopt);
    EXPECT_EQ(r.read_only, reason == PauseReason::ReadOnly);
  }
}

TEST_F(WritePauseTest, BusyWritesNothingAndAMissingUnitFailsOfflineOnly) {
  // Taken before the Busy call, which succeeds yet must leave status and detail as they were.
  const auto before = row();
  ASSERT_TRUE(pause(PauseReason::Busy));
  EXPECT_EQ(row().status, before.status);
  EXPECT_EQ(row().status_detail, before.status_detail);

  {
    // The inner scope releases the store lock before pause() opens its own transaction on the same
    // store.
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch("DELETE FROM folders").has_value());
  }
  const auto missing = pause(PauseReason::Offline);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
