#include "engine/core/test_access.h"
#include "engine/splits/splits_finish.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "fakes/store_helpers.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {
namespace {

using FinishKind = FinishStep::Kind;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
using store::tables::NodeRow;
using kestrove::test::id;

// kSplitUnit: root kRoot holds the folder being split kSource ("Foto's", with the file kChild) and the mount point
// kMount of the new unit kNew, still under its temporary name.
const core::Id16 kSplitUnit = id(0x10);
const core::Id16 kNew = id(0x20);
const core::Id16 kRoot = id(1);
const core::Id16 kSource = id(2);
const core::Id16 kChild = id(3);
const core::Id16 kMount = id(4);
const std::string kOldName = "Foto's";

class MountOnly : public SplitSteps {
 public:
  int mounts = 0;
  split::Mount answer{split::Mount::Kind::Queued, {}};
  Result<bool> ensure_unit(const SplitRow&) override { return true; }
  Result<split::Mount> ensure_mount(const SplitRow&) override {
    ++mounts;
    return answer;
  }
  Result<ChildMoves> move_children(const SplitRow&, const core::CancelFlag&) override { return ChildMoves{}; }
  Result<FinishStep> finish(const SplitRow&) override { return FinishStep{}; }
};

class SplitFinish : public EngineTest {
 protected:
  template <class Body>
  auto write(Body&& body) -> std::invoke_result_t<Body&, store::WriteTx&> {
    return engine_->with_tx(std::forward<Body>(body));
  }
  void SetUp() override {
    EngineTest::SetUp();
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    auto folder = store::tables::FolderRow::fresh(kSplitUnit, false);
    ASSERT_TRUE(write([&](store::WriteTx& tx) { return store::tables::upsert_folder(tx, folder); }));
    put(node(kRoot, std::nullopt, 2, "wortel"));
    put(node(kSource, kRoot, 2, kOldName));
    put(node(kChild, kSource, 1, "a.jpg"));
    auto mount = node(kMount, kRoot, 2, kOldName + " (wordt gedeeld)");
    mount.mount = kNew;
    put(mount);
    auto split_id = write([&](store::WriteTx& tx) {
      return store::tables::insert_split(tx, SplitRow::make({kSplitUnit, kSource}, kNew, {kOldName.begin(), kOldName.end()}, 5));
    });
    ASSERT_TRUE(split_id.has_value());
    split_ = SplitRow::make({kSplitUnit, kSource}, kNew, {kOldName.begin(), kOldName.end()}, 5);
    split_.id = *split_id;
  }
  static NodeRow node(const core::Id16& node_id, std::optional<core::Id16> parent, std::uint8_t kind,
                      const std::string& name) {
    NodeRow row;
    row.folder_id = kSplitUnit;
    row.node_id = node_id;
    row.version = 3;
    row.meta_version = 3;
    row.parent_id = parent;
    row.kind = kind;
    row.name = {name.begin(), name.end()};
    row.wrapped_node_key = {1, 2, 3};
    return row;
  }
  void put(const NodeRow& row) {
    auto done = write([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  void trash(const core::Id16& node_id) { sql("UPDATE nodes SET trashed = 1 WHERE node_id = " + hex(node_id)); }
  std::int64_t op(const core::Id16& node_id, OpKind kind, OpState state) {
    auto row = OutboxRow::make(kSplitUnit, node_id, kind, 0);
    row.state = state;
    auto op_id = write([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(op_id.has_value());
    return op_id.value_or(0);
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    sync::test::exec(guard.connection(), text);
  }
  std::int64_t scalar(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    return sync::test::scalar(guard.connection(), text);
  }
  static std::string hex(const core::Id16& value) {
    static const char* digits = "0123456789abcdef";
    std::string out = "x'";
    for (auto byte : value.bytes) {
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out + "'";
  }
  FinishStep finish() {
    auto step = finish_split(*engine_, steps_, split_);
    EXPECT_TRUE(step.has_value()) << step.error().message();
    return step.value_or(FinishStep{FinishKind::Failed, "error"});
  }
  std::int64_t count_ops(OpKind kind, OpState state) {
    return scalar("SELECT count(*) FROM outbox WHERE kind = " + std::to_string(outbox::code_of(kind)) +
                  " AND state = " + std::to_string(outbox::code_of(state)));
  }

  std::shared_ptr<Engine> engine_;
  SplitRow split_;
  MountOnly steps_;
};

TEST_F(SplitFinish, TheSourceIsDeletedThenTheMountPointTakesTheOldName) {
  // A child still in the source sends the split back to moving.
  EXPECT_EQ(finish().kind, FinishKind::AnotherRound);
  trash(kChild);
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 1);
  EXPECT_EQ(finish().kind, FinishKind::Waiting);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 1);

  trash(kSource);
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  EXPECT_EQ(count_ops(OpKind::Rename, OpState::Queued), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE kind = 4 AND name = CAST('Foto''s' AS BLOB)"), 1);
  EXPECT_EQ(finish().kind, FinishKind::Waiting);

  put(node(kMount, kRoot, 2, kOldName));
  sql("UPDATE nodes SET mount = " + hex(kNew) + " WHERE node_id = " + hex(kMount));
  EXPECT_EQ(finish().kind, FinishKind::Finished);
  EXPECT_EQ(steps_.mounts, 0);
}

// A folder shared once, restored from the trash and shared again: the delete of the first split went through
// before this split began, so it is not waited for; the emptied source is deleted again.
TEST_F(SplitFinish, ADeleteFromBeforeTheSplitIsNotWaitedFor) {
  trash(kChild);
  op(kSource, OpKind::Delete, OpState::Done);  // queued at 0, the split at 5
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 1);
  EXPECT_EQ(finish().kind, FinishKind::Waiting);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 1);
}

// The emptied source deleted, then restored from the trash (here or on another device): while the source still
// shows the version the delete took, the pull that shows the delete is waited for; live at a later version it came
// back, and it is deleted once more instead of waited for forever.
TEST_F(SplitFinish, ASourceBackAfterItsDeleteWentThroughIsDeletedAgain) {
  trash(kChild);
  auto row = OutboxRow::make(kSplitUnit, kSource, OpKind::Delete, 10);  // after the split began
  row.state = OpState::Done;
  row.base_version = 3;
  ASSERT_TRUE(write([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); }).has_value());
  EXPECT_EQ(finish().kind, FinishKind::Waiting);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 0);

  sql("UPDATE nodes SET version = 5 WHERE node_id = " + hex(kSource));
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  EXPECT_EQ(count_ops(OpKind::Delete, OpState::Queued), 1);
}

TEST_F(SplitFinish, AFolderThatKeepsChangingStopsWhenTheRoundsRunOut) {
  trash(kChild);
  // A failed Delete of the source is cancelled and costs a round; the tenth is still allowed.
  sql("UPDATE splits SET rounds = 9");
  const auto first = op(kSource, OpKind::Delete, OpState::Failed);
  EXPECT_EQ(finish().kind, FinishKind::AnotherRound);
  EXPECT_EQ(scalar("SELECT state FROM outbox WHERE op_id = " + std::to_string(first)), 7);
  EXPECT_EQ(scalar("SELECT rounds FROM splits"), 10);
  op(kSource, OpKind::Delete, OpState::Conflict);
  EXPECT_EQ(finish(), (FinishStep{FinishKind::Failed, std::string(kSplitKeepsChanging)}));
  EXPECT_EQ(scalar("SELECT rounds FROM splits"), 11);

  // The same budget holds for a failed Rename of the mount point.
  trash(kSource);
  sql("UPDATE splits SET rounds = 10");
  op(kMount, OpKind::Rename, OpState::Failed);
  EXPECT_EQ(finish(), (FinishStep{FinishKind::Failed, std::string(kSplitKeepsChanging)}));
  EXPECT_EQ(count_ops(OpKind::Rename, OpState::Queued), 0);
  sql("UPDATE splits SET rounds = 0");
  op(kMount, OpKind::Rename, OpState::Failed);
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  EXPECT_EQ(count_ops(OpKind::Rename, OpState::Queued), 1);
}

TEST_F(SplitFinish, RenameConflictsAndAMissingMountPoint) {
  trash(kChild);
  trash(kSource);
  // A conflict the server decided stands: the mount point keeps its name and the split is done.
  const auto decided = op(kMount, OpKind::Rename, OpState::Conflict);
  EXPECT_EQ(finish().kind, FinishKind::Finished);
  EXPECT_EQ(scalar("SELECT state FROM outbox WHERE op_id = " + std::to_string(decided)), 7);
  // A rename that lapsed because the item was gone is simply made again.
  const auto lapsed = op(kMount, OpKind::Rename, OpState::Conflict);
  sql("UPDATE outbox SET error = '" + std::string("Dit onderdeel bestaat niet meer op de server; de hernoeming is "
                                                  "vervallen.") + "' WHERE op_id = " + std::to_string(lapsed));
  EXPECT_EQ(finish().kind, FinishKind::Queued);

  // Without a live mount point the mount step places one.
  trash(kMount);
  EXPECT_EQ(finish().kind, FinishKind::Queued);
  steps_.answer = split::Mount::failed(std::string(kSplitMountFailed));
  EXPECT_EQ(finish(), (FinishStep{FinishKind::Failed, std::string(kSplitMountFailed)}));
  EXPECT_EQ(steps_.mounts, 2);

  sql("DELETE FROM outbox");
  sql("DELETE FROM nodes WHERE node_id = " + hex(kSource));
  EXPECT_EQ(finish(), (FinishStep{FinishKind::Failed, std::string(kSplitSourceGone)}));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
