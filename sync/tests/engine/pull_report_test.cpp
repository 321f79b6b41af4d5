// Status labels, the report of a unit not written, statuses as errors, the offline retry wait and the silent
// interaction object of a pull.
#include "engine/pull/pull_report.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

namespace kestrove::sync::engine {
namespace {

using kestrove::test::id;
using model::BlockReason;
using model::FolderStatus;
using model::PauseReason;
using model::Tamper;

// Checks the label and the error of a status together. Only ok has no error; the blocked statuses
// share one error kind, and their labels tell the reasons apart.
TEST(PullReport, EveryStatusHasItsLabelAndItsError) {
  const auto unit = id(1);
  struct Case {
    FolderStatus status;
    std::string_view label;
    std::optional<SyncError::Kind> error;
  };
  const Case cases[] = {
      {FolderStatus::ok(), "ok", std::nullopt},
      {FolderStatus::paused(PauseReason::Offline), "offline", SyncError::Kind::Offline},
      {FolderStatus::paused(PauseReason::ReadOnly), "read_only", SyncError::Kind::ReadOnly},
      {FolderStatus::paused(PauseReason::QuotaFull), "quota_full", SyncError::Kind::QuotaFull},
      {FolderStatus::paused(PauseReason::RotationRequired), "rotation_required", SyncError::Kind::RotationRequired},
      {FolderStatus::paused(PauseReason::Unavailable), "unavailable", SyncError::Kind::Unavailable},
      {FolderStatus::paused(PauseReason::Busy), "busy", SyncError::Kind::Busy},
      {FolderStatus::blocked({Tamper{Tamper::Rollback{unit, 4}}}), "rollback", SyncError::Kind::Blocked},
      {FolderStatus::blocked({Tamper{Tamper::Fork{unit, id(2)}}}), "fork", SyncError::Kind::Blocked},
      {FolderStatus::blocked({Tamper{Tamper::ChainWithheld{unit, id(2), 9}}}), "chain_withheld",
       SyncError::Kind::Blocked},
      {FolderStatus::blocked({Tamper{Tamper::BlockMismatch{unit, id(3)}}}), "block_mismatch", SyncError::Kind::Blocked},
      {FolderStatus::blocked({Tamper::other("x")}), "other", SyncError::Kind::Blocked},
      {FolderStatus::blocked({BlockReason::KeyChanged{id(2)}}), "key_changed", SyncError::Kind::Blocked},
      {FolderStatus::blocked({BlockReason::OwnKeyChanged{}}), "own_key_changed", SyncError::Kind::Blocked},
      {FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"ab", std::nullopt, id(2)}}),
       "needs_owner_confirmation", SyncError::Kind::Blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_label(c.status), c.label);
    const auto error = status_as_error(unit, c.status);
    EXPECT_EQ(error.has_value(), c.error.has_value());
    // The expectation above does not stop the loop, so both sides are checked before they are
    // read.
    if (error && c.error) {
      EXPECT_EQ(error->kind(), *c.error);
    }
  }
  // The offline error carries its fixed text, never a stored detail.
  EXPECT_EQ(status_as_error(unit, FolderStatus::paused(PauseReason::Offline))->message(),
            SyncError::offline(std::string(kCouldNotConnect)).message());
}

// A block can have a reason other than tampering: a changed own key blocks the unit too, yet its
// report has no tamper entry, just like that of a paused unit.
TEST(PullReport, OnlyATamperBlockCarriesItsReport) {
  const auto fork = Tamper{Tamper::Fork{id(1), id(2)}};
  const auto blocked = report_for(id(1), FolderStatus::blocked({fork}));
  EXPECT_EQ(blocked.tamper, fork);
  EXPECT_EQ(blocked.folder_id, id(1));
  EXPECT_EQ(blocked.new_links, 0u);
  EXPECT_TRUE(blocked.touched.empty() && blocked.corrupt.empty());
  EXPECT_EQ(report_for(id(1), FolderStatus::paused(PauseReason::Busy)).tamper, std::nullopt);
  EXPECT_EQ(report_for(id(1), FolderStatus::blocked({BlockReason::OwnKeyChanged{}})).tamper, std::nullopt);
}

// A first failure waits 2,000 ms whatever detail is stored. A repeated one doubles the stored wait
// and keeps the result between 2,000 and 300,000 ms.
TEST(PullReport, TheOfflineWaitDoublesWithinItsBounds) {
  struct Case {
    std::optional<std::string> detail;
    bool repeated;
    std::int64_t wait;
  };
  // A detail without a usable integer counts as an earlier wait of 2,000 and so gives 4,000; that
  // covers bad JSON, a missing field, a fraction and a number in quotes. 3,000 doubles to 6,000,
  // 200,000 would be 400,000 and is cut to 300,000, and -5 is raised to 2,000. The largest and
  // smallest signed 64-bit values must land on the bounds without overflowing, while
  // 18446744073709551615 does not fit that type and is treated as unusable.
  const Case cases[] = {
      {R"({"wait_ms":100000})", false, 2'000},
      {std::nullopt, true, 4'000},
      {"not json", true, 4'000},
      {"{}", true, 4'000},
      {"[1]", true, 4'000},
      {R"({"wait_ms":3000})", true, 6'000},
      {R"({"wait_ms":200000})", true, 300'000},
      {R"({"wait_ms":-5})", true, 2'000},
      {R"({"wait_ms":1.5})", true, 4'000},
      {R"({"wait_ms":"8000"})", true, 4'000},
      {R"({"wait_ms":9223372036854775807})", true, 300'000},
      {R"({"wait_ms":-9223372036854775808})", true, 2'000},
      {R"({"wait_ms":18446744073709551615})", true, 4'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail.value_or("(none)"));
    EXPECT_EQ(next_wait(c.detail, c.repeated), c.wait);
  }
  // A unit that keeps failing: 2 s, 4 s, 8 s, … up to 300 s, and there it stays.
  std::optional<std::string> detail;
  std::vector<std::int64_t> waits;
  // Each wait is fed back as the stored detail of the next failure, and only the first round
  // counts as not repeated. This also ties the function to the JSON form it has to read.
  for (int i = 0; i < 10; ++i) {
    const auto wait = next_wait(detail, i > 0);
    waits.push_back(wait);
    detail = R"({"wait_ms":)" + std::to_string(wait) + "}";
  }
  // After 256,000 the double would be 512,000, so the upper bound takes over and the last two
  // values are equal.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000,
                                              300'000}));
}

// Nobody is there to answer during a pull, so a question has to come back as an error instead of
// waiting for input.
TEST(PullReport, TheSilentIoCountsNoticesAndRefusesQuestions) {
  SilentIo io;
  io.err("a");
  io.err("b");
  io.out("c");
  // Two calls to err and one to out give 2: ordinary output is not counted.
  EXPECT_EQ(io.swallowed(), 2u);
  // Plain and secret questions must fail with the same user error, so both answers go through the
  // same checks.
  for (const auto& answer : {io.read_line("?"), io.read_secret_line("?")}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), client::ClientError::user(std::string(kEngineNoQuestions)));
  }
}

}  // namespace
}  // namespace kestrove::sync::engine
