// A push's records: outcomes and notices kept once each, the result a committed job gets, the report, and the
// small helpers the round and the upload code share.
#include "engine/push/jobs.h"

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

namespace kestrove::sync::engine {
namespace {

using kestrove::test::id;
using model::FolderStatus;
using model::OpResult;
using model::PauseReason;

// Exercises the push bookkeeping in memory: no engine, store or server is opened, so rows get
// their op_id by hand. A Tally is filled and then moved into push::report, which turns it into the
// final report; a Job is filled field by field and asked for its result in between, so the order
// of those lines matters. The node is derived from the operation, op 7 giving id(107), so an op_id
// above 155 would wrap in the cast.
outbox::OutboxRow row_of(std::int64_t op_id, outbox::OpKind kind = outbox::OpKind::CreateFile) {
  auto row = outbox::OutboxRow::make(id(1), id(static_cast<std::uint8_t>(op_id + 100)), kind, 0);
  row.op_id = op_id;
  return row;
}

OpResult failed(std::string text) { return {OpResult::Failed{std::move(text)}}; }

TEST(Tally, KeepsTheLastOutcomePerOperationAndTheFirstNoticePerMove) {
  Tally tally;
  tally.note(row_of(7), failed("eerst"));
  auto mount = outbox::OutboxRow::make_mount(id(1), id(50), id(9), 0);
  mount.op_id = 3;
  // The mount is noted after operation 7 but is expected first: the report orders outcomes by
  // op_id, not by arrival.
  tally.note(mount, {OpResult::Deferred{PauseReason::Busy}});
  tally.note(row_of(7), failed("later"));
  tally.notice({.move_id = 4, .source = {id(2), id(3)}, .outcome = model::MoveOutcome::Cancelled, .message = "a"});
  tally.notice({.move_id = 4, .source = {id(2), id(3)}, .outcome = model::MoveOutcome::Duplicate, .message = "b"});
  // Notices keep their arrival order instead, so move 1 stays behind move 4 in the report.
  tally.notice({.move_id = 1, .source = {id(2), id(5)}, .outcome = model::MoveOutcome::Duplicate, .message = "c"});
  tally.rekeyed.insert({id(1), id(9)});
  tally.rekeyed.insert({id(1), id(2)});
  tally.prep_names.push_back("prep-00");

  const auto report = push::report(id(1), std::move(tally), FolderStatus::paused(PauseReason::Offline));
  ASSERT_EQ(report.outcomes.size(), 2u);
  EXPECT_EQ(report.outcomes[0].op_id, 3);
  EXPECT_EQ(report.outcomes[0].kind, outbox::OpKind::CreateMount);
  EXPECT_EQ(report.outcomes[0].mount_unit, id(9));
  EXPECT_EQ(report.outcomes[1].op_id, 7);
  EXPECT_EQ(report.outcomes[1].result, failed("later"));
  ASSERT_EQ(report.move_notices.size(), 2u);
  EXPECT_EQ(report.move_notices[0].message, "a");
  EXPECT_EQ(report.move_notices[1].move_id, 1);
  EXPECT_EQ(report.rekeyed, (std::vector<model::ItemId>{{id(1), id(2)}, {id(1), id(9)}}));
  EXPECT_EQ(report.status, FolderStatus::paused(PauseReason::Offline));
  EXPECT_FALSE(report.tamper.has_value());
}

// The tally is empty in each case, so the tamper report can only come from the status. The own key
// case shows that a blocked status alone is not enough.
TEST(PushReport, CarriesTheTamperReportOnlyWhenTheUnitIsBlockedByOne) {
  const model::Tamper tamper{model::Tamper::Rollback{id(1), 12}};
  const struct {
    const char* name;
    FolderStatus status;
    bool tampered;
  } cases[] = {
      {"tamper", FolderStatus::blocked({tamper}), true},
      {"own key changed", FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}}), false},
      {"paused", FolderStatus::paused(PauseReason::QuotaFull), false},
      {"ok", FolderStatus::ok(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = push::report(id(1), Tally{}, c.status);
    EXPECT_EQ(report.folder_id, id(1));
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.tamper.has_value(), c.tampered);
    if (c.tampered) {
      EXPECT_EQ(*report.tamper, tamper);
    }
  }
}

TEST(Job, OutcomePrefersAMergeOverACopyOverDone) {
  Job job;
  job.row = row_of(1);
  job.original = id(10);
  job.landed = id(11);
  // Done names the node the job landed on, id(11), not the original id(10), and carries the number
  // passed in.
  EXPECT_EQ(job.outcome(5), (OpResult{OpResult::Done{{id(1), id(11)}, 5}}));
  job.copy_name = "a (conflict)";
  EXPECT_EQ(job.outcome(6), (OpResult{OpResult::ConflictCopy{{id(1), id(10)}, {id(1), id(11)}, "a (conflict)", 6}}));
  // copy_name is still set here, so this proves precedence. The result has no place for the 7 that
  // is passed in.
  job.merged_into = id(12);
  EXPECT_EQ(job.outcome(7), (OpResult{OpResult::MergedInto{{id(1), id(12)}}}));
}

TEST(Job, NodesAreTheEntriesAndTheRemovedIds) {
  Job job;
  job.entries.resize(2);
  job.entries[0].entry.node_id = id(3);
  job.entries[1].entry.node_id = id(1);
  // id(3) is both an entry and a removed id, and must come out once.
  job.removed = {id(3), id(2)};
  EXPECT_EQ(job.nodes(), (std::set<core::Id16>{id(1), id(2), id(3)}));
}

TEST(PushSteps, OnlyDeferAndHeldMakeAGroupWait) {
  const struct {
    const char* name;
    Step step;
    bool waits;
  } cases[] = {
      {"defer busy", Step::defer(PauseReason::Busy), true},
      {"held", Step::held(FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}})), true},
      {"ready", Step::ready(), false},
      {"wait", Step::wait(), false},
      {"cancelled", Step::cancelled(), false},
      {"block purging", Step::fail(std::string(kBlockPurging)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = push::waiting(c.step);
    EXPECT_EQ(got.has_value(), c.waits);
    if (c.waits) {
      // The step comes back whole, so its pause reason or folder status is still there for the
      // group.
      EXPECT_EQ(*got, c.step);
    }
  }
}

TEST(PushText, LossyNamesAndRemoteWins) {
  // 0x66 is a plain f; 0xFF can never occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(push::lossy(std::vector<std::uint8_t>{0x66, 0xFF}), "f\xEF\xBF\xBD");
  EXPECT_EQ(push::lossy(std::nullopt), "");
  const auto wins = push::remote_wins(id(1), id(2), "weg", {'a', 0xFF});
  const auto* remote = std::get_if<OpResult::RemoteWins>(&wins.value);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->item, (model::ItemId{id(1), id(2)}));
  // Unlike lossy, remote_wins keeps the name's raw bytes, and with no rename involved both names
  // are the same.
  EXPECT_EQ(remote->old_name, "a\xFF");
  EXPECT_EQ(remote->new_name, remote->old_name);
  EXPECT_EQ(remote->reason, "weg");
  EXPECT_EQ(push::failure_message(client::ClientError::server("quota_exceeded", "vol")),
            SyncError::from_client(client::ClientError::server("quota_exceeded", "vol")).message());
}

}  // namespace
}  // namespace kestrove::sync::engine
