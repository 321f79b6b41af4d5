#include "engine/core/test_access.h"
#include "engine/splits/splits_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/intake_fixture.h"
#include "engine/splits/splits_mount.h"

namespace kestrove::sync::engine::test {
namespace {

using MountKind = split::Mount::Kind;
using outbox::OpKind;
using outbox::OpState;

// Steps whose unit and mount answers a test sets; moving children is never asked for by a request.
class RequestSteps : public SplitSteps {
 public:
  Result<bool> unit = true;
  Result<split::Mount> mount = split::Mount{MountKind::Queued, {}};
  int moves = 0;
  Result<bool> ensure_unit(const SplitRow&) override { return unit; }
  Result<split::Mount> ensure_mount(const SplitRow&) override { return mount; }
  Result<ChildMoves> move_children(const SplitRow&, const core::CancelFlag&) override {
    ++moves;
    return ChildMoves{};
  }
  Result<FinishStep> finish(const SplitRow&) override { return FinishStep{}; }
};

class SplitRequest : public IntakeTest {
 protected:
  Result<core::Id16> share(const core::Id16& node) { return make_shareable(*engine_, steps_, {unit_, node}); }
  std::optional<SplitRow> latest(const core::Id16& node) {
    auto row = engine_->with_read(
        [&](store::Connection& c) { return store::tables::latest_split_of(c, {unit_, node}); });
    EXPECT_TRUE(row.has_value());
    return row.value_or(std::nullopt);
  }
  std::int64_t split_count() {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    auto statement = guard.connection().prepare("SELECT COUNT(*) FROM splits");
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_i64(0).value_or(-1);
  }
  std::size_t folder_list_requests() {
    std::size_t count = 0;
    for (const auto& request : harness_.server().http().requests()) {
      if (request.method == "GET" && request.path == "/api/v1/folders") ++count;
    }
    return count;
  }

  RequestSteps steps_;
};

TEST_F(SplitRequest, ANewSplitIsRecordedAndAdvancedOnceWithoutMovingChildren) {
  auto unit = share(folder_);
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  auto row = latest(folder_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->unit, *unit);
  EXPECT_EQ(row->state, "moving");
  EXPECT_EQ(row->original_name, (std::vector<std::uint8_t>{'m', 'a', 'p'}));
  EXPECT_EQ(steps_.moves, 0);
  EXPECT_EQ(log_.field_of("afsplitsing begonnen", "split_id"), std::to_string(row->id));

  // The split is open now: a second request is refused and writes nothing.
  auto again = share(folder_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), SyncError::Kind::Busy);
  EXPECT_EQ(split_count(), 1);
}

TEST_F(SplitRequest, RefusalsComeBeforeTheServerIsAskedAndWriteNothing) {
  // The folder's name fits, but not with the temporary suffix of the mount point.
  const auto long_folder = kestrove::test::id(0xD1);
  put_node(unit_, long_folder, root_, std::string(245, 'n'), 2);
  harness_.server().http().clear_requests();
  auto refused = share(long_folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::InvalidName);
  EXPECT_EQ(refused.error().message(), "Een naam mag hoogstens 255 bytes lang zijn.");
  // A plan refusal comes back as it stands.
  auto file = share(file_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), split::kNotPlainFolder);
  EXPECT_EQ(folder_list_requests(), 0u);

  // The server's transient answer is Offline with its message; nothing is written either.
  harness_.server().fail_next("GET", "/api/v1/folders", 503, "unavailable");
  auto offline = share(folder_);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().kind(), SyncError::Kind::Offline);
  EXPECT_EQ(split_count(), 0);
}

TEST_F(SplitRequest, AFailedSplitIsRestartedUnderItsOwnUnit) {
  // The unit id is taken on the server: the first advance gives up and the request says why.
  steps_.unit = std::unexpected(SyncError::api("conflict", "deze map bestaat al"));
  auto failed = share(folder_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::InvalidName);
  EXPECT_EQ(failed.error().message(), kSplitUnitFailed);
  auto first = latest(folder_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, "failed");
  sql("UPDATE splits SET rounds = 7");

  // A new request restarts the same row: the same unit, the rounds and the error cleared.
  steps_.unit = false;
  auto unit = share(folder_);
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  EXPECT_EQ(*unit, first->unit);
  auto resumed = latest(folder_);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->id, first->id);
  EXPECT_EQ(resumed->state, "creating");
  EXPECT_EQ(resumed->rounds, 0u);
  EXPECT_FALSE(resumed->error.has_value());
  EXPECT_EQ(split_count(), 1);
  EXPECT_TRUE(log_.field_of("afsplitsing hervat", "split_id").has_value());

  // Once done, the folder may be split again, into a new unit.
  sql("UPDATE splits SET state = 'done'");
  auto second = share(folder_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*second, first->unit);
  EXPECT_EQ(split_count(), 2);
}

class SplitMount : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    split_ = SplitRow::make({unit_, folder_}, new_unit_, {'m', 'a', 'p'}, 5);
    auto split_id =
        engine_->with_tx([&](store::WriteTx& tx) { return store::tables::insert_split(tx, split_); });
    ASSERT_TRUE(split_id.has_value());
    split_.id = *split_id;
  }
  split::Mount mount() {
    auto stored = engine_->with_read([&](store::Connection& c) { return store::tables::get_split(c, split_.id); });
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    if (stored && *stored) split_ = **stored;
    auto answer = ensure_mount(*engine_, split_);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(split::Mount::failed("error"));
  }
  std::vector<outbox::OutboxRow> mount_ops() {
    std::vector<outbox::OutboxRow> rows;
    for (std::int64_t op_id = 1; op_id < 50; ++op_id) {
      auto row = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
      if (row && *row && (*row)->kind == OpKind::CreateMount) rows.push_back(**row);
    }
    return rows;
  }

  const core::Id16 new_unit_ = kestrove::test::id(0xE1);
  SplitRow split_;
};

TEST_F(SplitMount, OneCreateMountIsQueuedNextToTheFolderUnderTheTemporaryName) {
  EXPECT_EQ(mount().kind, MountKind::Queued);
  auto ops = mount_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].mount_unit, new_unit_);
  EXPECT_EQ(ops[0].parent_id, root_);
  const std::string name = "map (wordt gedeeld)";
  EXPECT_EQ(ops[0].name, (std::vector<std::uint8_t>(name.begin(), name.end())));
  EXPECT_EQ(ops[0].wrap_generation, generations_[unit_]);
  // The split remembers it, and the next call finds it on its way instead of queueing another.
  EXPECT_EQ(mount().kind, MountKind::Pending);
  EXPECT_EQ(split_.mount_node, ops[0].node_id);
  EXPECT_EQ(mount_ops().size(), 1u);

  // Once its node is live, it is in place.
  put_node(unit_, ops[0].node_id, root_, name, 2, new_unit_);
  EXPECT_EQ(mount().kind, MountKind::Mounted);
  put_node(unit_, folder_, root_, "map", 2, std::nullopt, true);
  EXPECT_EQ(mount().kind, MountKind::SourceGone);
}

TEST_F(SplitMount, AFailedMountPointIsPlacedAgainWhileRoundsAreLeft) {
  ASSERT_EQ(mount().kind, MountKind::Queued);
  sql("UPDATE outbox SET state = 6 WHERE kind = 7");
  EXPECT_EQ(mount().kind, MountKind::Queued);
  auto ops = mount_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].state, OpState::Cancelled);
  EXPECT_EQ(ops[1].state, OpState::Queued);
  mount();  // re-reads the row: placing it again cost a round
  EXPECT_EQ(split_.rounds, 1u);

  sql("UPDATE outbox SET state = 6 WHERE kind = 7 AND state = 1");
  sql("UPDATE splits SET rounds = 10");
  EXPECT_EQ(mount(), split::Mount::failed(std::string(kSplitMountFailed)));
  EXPECT_EQ(mount_ops().size(), 2u);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
