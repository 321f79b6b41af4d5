// The read side of local operations: where a parent really is (mount points, queued folders, remaps, merges),
// whether a settled outcome has been pulled past, the open create of an item, and the listing of open work.
#include <gtest/gtest.h>

#include "kestrove/sync/model/outcome.h"

#include "engine/core/test_access.h"
#include "engine/intake_fixture.h"
#include "engine/items/intake_read.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// Builds a "done" outcome by hand, without the two stamps that encode_outcome_at takes. Whether
// such an outcome has been pulled past can then be judged by its version alone, against the
// known_seq of the unit.
std::string done_at(const core::Id16& unit, const core::Id16& node, std::uint64_t version) {
  return R"({"folder_id":")" + unit.to_uuid_text() + R"(","kind":"done","node_id":")" + node.to_uuid_text() +
         R"(","version":)" + std::to_string(version) + "}";
}

// Rows and remaps go straight into the store here, past the create calls, so that a test can lay
// down any mix of state and outcome and then ask the read functions what they make of it.
class IntakeReadTest : public IntakeTest {
 protected:
  // A mount create needs its own constructor because it also names the unit it mounts, here
  // other_. The parent is root_ for every row, and the op_id comes back for tests that link or
  // change the row later.
  std::int64_t create(OpKind kind, const core::Id16& node, OpState state, std::optional<std::string> outcome = {}) {
    auto row = kind == OpKind::CreateMount ? OutboxRow::make_mount(unit_, node, other_, 5)
                                           : OutboxRow::make(unit_, node, kind, 5);
    row.parent_id = root_;
    row.state = state;
    row.outcome_json = std::move(outcome);
    return insert(row);
  }
  Result<outbox::Located> locate(const core::Id16& unit, const core::Id16& node) {
    return engine_->with_read(
        [&](store::Connection& connection) { return outbox::locate_parent(connection, {unit, node}); });
  }
  // The ids are stored as blobs, hence the X'..' literals. The remap holds within unit_ and goes
  // one step; longer chains are made by calling this more than once.
  void remap(const core::Id16& from, const core::Id16& to) {
    sql("INSERT INTO remaps (folder_id, from_id, to_id) VALUES (X'" + hex(unit_) + "', X'" + hex(from) + "', X'" +
        hex(to) + "')");
  }
  // Writes two digits per byte, the high half first: 0xD3 gives 13 and 3, so "d3". A 16-byte id
  // becomes the 32 digits that a blob literal needs.
  static std::string hex(const core::Id16& value) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto byte : value.bytes) {
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out;
  }
};

TEST_F(IntakeReadTest, AParentResolvesThroughMountsQueuedFoldersRemapsAndMerges) {
  // Ids without a node row, each with its story.
  const auto queued = id(0xD1), uploading = id(0xD2), remapped = id(0xD3), chained = id(0xD4), step = id(0xD5),
             merged = id(0xD6), landed = id(0xD7), mount_create = id(0xD8), file_create = id(0xD9),
             looping = id(0xDA), loop_back = id(0xDB), unknown = id(0xDC), remapped_to_file = id(0xDD),
             moving = id(0xDE);
  create(OpKind::CreateFolder, queued, OpState::Queued);
  create(OpKind::CreateFolder, uploading, OpState::Uploading);
  // Like landed further on, this create is done at a version above known_seq 0, but it has a
  // remap. That remap leads on to folder_, so the parent resolves where landed is Busy.
  create(OpKind::CreateFolder, remapped, OpState::Done, done_at(unit_, id(0x99), 4));
  remap(remapped, folder_);
  remap(chained, step);
  remap(step, folder_);
  // There is no remap row for this one. The outcome itself says into which folder the create was
  // merged, and the resolving has to read it from there.
  create(OpKind::CreateFolder, merged, OpState::Done,
         model::encode_outcome_at(model::OpResult{model::OpResult::MergedInto{{unit_, folder_}}}, 9, 1));
  create(OpKind::CreateFolder, landed, OpState::Done, done_at(unit_, landed, 7));  // known_seq 0: not pulled yet
  create(OpKind::CreateMount, mount_create, OpState::Queued);
  create(OpKind::CreateFile, file_create, OpState::Queued);
  // These two point at each other. Following remaps must stop by itself; the test would hang
  // otherwise. What it stops on has no folder, hence NotFound.
  remap(looping, loop_back);
  remap(loop_back, looping);
  remap(remapped_to_file, file_);
  // Apart from its id this row equals the queued folder above, which resolves. The op_deps row
  // that ties it to a move between units is the one difference, and it turns the answer into Busy.
  const auto move_op = create(OpKind::CreateFolder, moving, OpState::Queued);
  sql("INSERT INTO op_deps (move_id, op_id, role) VALUES (1, " + std::to_string(move_op) + ", 'create')");

  struct Case {
    std::string_view label;
    core::Id16 parent;
    std::optional<core::Id16> unit;  // none: fails
    core::Id16 resolved;
    SyncError::Kind kind;
  };
  // NotFound and Busy are kept apart on purpose: Busy is for ids that are on their way to being a
  // folder, so waiting helps, and NotFound for those that are no live folder. A lost mount is
  // Unavailable.
  const Case cases[] = {
      {"a folder node", folder_, unit_, folder_, {}},
      {"a mount point", mount_, other_, other_root_, {}},
      {"a queued created folder", queued, unit_, queued, {}},
      {"an uploading created folder", uploading, unit_, uploading, {}},
      {"a done create remapped onto a folder", remapped, unit_, folder_, {}},
      {"a chain of two remaps", chained, unit_, folder_, {}},
      {"a create merged into a folder", merged, unit_, folder_, {}},
      {"a loop of remaps ends on an id without a folder", looping, std::nullopt, {}, SyncError::Kind::NotFound},
      {"a remap onto a file", remapped_to_file, std::nullopt, {}, SyncError::Kind::NotFound},
      {"a created folder that just landed", landed, std::nullopt, {}, SyncError::Kind::Busy},
      {"a created folder moving between units", moving, std::nullopt, {}, SyncError::Kind::Busy},
      {"a created mount", mount_create, std::nullopt, {}, SyncError::Kind::Busy},
      {"a created file", file_create, std::nullopt, {}, SyncError::Kind::NotFound},
      {"a file node", file_, std::nullopt, {}, SyncError::Kind::NotFound},
      {"a trashed folder", trashed_, std::nullopt, {}, SyncError::Kind::NotFound},
      {"an id nothing knows", unknown, std::nullopt, {}, SyncError::Kind::NotFound},
      {"a lost mount", lost_mount_, std::nullopt, {}, SyncError::Kind::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto located = locate(unit_, c.parent);
    if (c.unit) {
      ASSERT_TRUE(located.has_value()) << located.error().message();
      // Both halves of the answer matter. For mount_ the unit changes to other_ and the parent to
      // that unit's root; a caller that kept the unit it asked with would queue its row in the
      // wrong one.
      EXPECT_EQ(located->folder.folder_id, *c.unit);
      EXPECT_EQ(located->parent, c.resolved);
    } else {
      ASSERT_FALSE(located.has_value());
      EXPECT_EQ(located.error().kind(), c.kind);
    }
  }
  // folder_ does exist, but in unit_. An id counts only together with its unit.
  const auto no_unit = locate(id(0xEE), folder_);
  ASSERT_FALSE(no_unit.has_value());
  EXPECT_EQ(no_unit.error().kind(), SyncError::Kind::NotFound);
}

TEST(OutcomePassed, FollowsTheStampsTheVersionAndThePullCount) {
  const auto unit = id(1), node = id(2);
  // The 10 and the 3 are the stamps: the cases below weigh the first against known_seq and the
  // second against the pull count.
  const auto stamped = model::encode_outcome_at(model::OpResult{model::OpResult::MergedInto{{unit, node}}}, 10, 3);
  const auto failed = model::encode_outcome_at(model::OpResult{model::OpResult::Failed{"nee"}}, 10, 3);
  struct Case {
    std::string_view label;
    OpState state;
    std::optional<std::string> outcome;
    std::uint64_t known_seq;
    std::uint64_t pull_count;
    bool passed;
  };
  // Without stamps the version decides: version 7 is not passed at seq 6 and is at 7. With stamps
  // 10 and 3 either number must go beyond its stamp: 10 with 3 is not enough, 10 with 4 or 11 with
  // 3 is. Open and failed ops stay false even at 99.
  const Case cases[] = {
      {"open ops have none", OpState::Uploading, done_at(unit, node, 1), 99, 99, false},
      {"failed ops have none", OpState::Failed, failed, 99, 99, false},
      {"no outcome", OpState::Done, std::nullopt, 0, 0, true},
      {"a failure outcome", OpState::Cancelled, failed, 0, 0, true},
      {"unstamped version 7 at seq 6", OpState::Done, done_at(unit, node, 7), 6, 0, false},
      {"unstamped version 7 at seq 7", OpState::Done, done_at(unit, node, 7), 7, 0, true},
      {"stamped, no version, same pull", OpState::Done, stamped, 10, 3, false},
      {"stamped, no version, next pull", OpState::Done, stamped, 10, 4, true},
      {"stamped, head past the stamp", OpState::Done, stamped, 11, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The row is never stored: the answer follows from the row and the two counts passed in, so
    // this test needs no fixture.
    auto row = OutboxRow::make(unit, node, OpKind::CreateFile, 0);
    row.state = c.state;
    row.outcome_json = c.outcome;
    EXPECT_EQ(outbox::outcome_passed_at(row, c.known_seq, c.pull_count), c.passed);
  }
}

TEST_F(IntakeReadTest, TheOpenCreateOfAnItemFollowsItsState) {
  using Expect = std::variant<outbox::Pending::Kind, ItemState>;
  struct Case {
    std::string_view label;
    OpKind kind;
    OpState state;
    std::optional<std::string> outcome;
    // The alternative held says which sort of answer is expected: a Pending that carries the
    // create row, or a bare state when there is no create that can still be changed.
    Expect expect;
  };
  const auto node = id(0xD0);
  // A queued mount is Landing where a queued file is Pending, so it can't be rewritten in place. A
  // cancelled create leaves nothing, and as this id has no node either, it is Unknown.
  const Case cases[] = {
      {"queued", OpKind::CreateFile, OpState::Queued, {}, outbox::Pending::Kind::Queued},
      {"failed", OpKind::CreateFile, OpState::Failed, {}, outbox::Pending::Kind::Stranded},
      {"conflict", OpKind::CreateFolder, OpState::Conflict, {}, outbox::Pending::Kind::Stranded},
      {"uploading", OpKind::CreateFile, OpState::Uploading, {}, ItemState::Landing},
      {"a queued mount", OpKind::CreateMount, OpState::Queued, {}, ItemState::Landing},
      {"done, not pulled", OpKind::CreateFile, OpState::Done, done_at(unit_, node, 4), ItemState::Landing},
      {"cancelled", OpKind::CreateFile, OpState::Cancelled, {}, ItemState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases all use the same node id, so the row of the previous case has to go first or the
    // lookup would find several creates for one item.
    sql("DELETE FROM outbox");
    create(c.kind, node, c.state, c.outcome);
    const auto pending = outbox::pending_create(store_of(*engine_), {unit_, node});
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    if (const auto* kind = std::get_if<outbox::Pending::Kind>(&c.expect)) {
      ASSERT_TRUE(std::holds_alternative<outbox::Pending>(*pending));
      EXPECT_EQ(std::get<outbox::Pending>(*pending).kind, *kind);
      EXPECT_EQ(std::get<outbox::Pending>(*pending).create.node_id, node);
    } else {
      ASSERT_TRUE(std::holds_alternative<ItemState>(*pending));
      EXPECT_EQ(std::get<ItemState>(*pending), std::get<ItemState>(c.expect));
    }
  }
  // folder_ has a local node and no create at all, the ordinary case: Known.
  const auto known = outbox::pending_create(store_of(*engine_), {unit_, folder_});
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(std::get<ItemState>(*known), ItemState::Known);
}

TEST_F(IntakeReadTest, PendingOpsListsOpenWorkOldestFirstWithItsProgress) {
  const auto queued = create(OpKind::CreateFile, id(0xD1), OpState::Queued);
  create(OpKind::CreateFile, id(0xD2), OpState::Done);
  // A failed op still counts as open work, because it waits for someone to retry or cancel it. The
  // done and the cancelled rows around it must be missing from the list.
  const auto failed = create(OpKind::CreateFolder, id(0xD3), OpState::Failed);
  create(OpKind::CreateFile, id(0xD4), OpState::Cancelled);
  auto elsewhere = OutboxRow::make(other_, id(0xD5), OpKind::Delete, 5);
  elsewhere.state = OpState::Committing;
  const auto other_op = insert(elsewhere);
  // The queued op gets two chunks, one of them confirmed, which must show up as 1 of 2. Returning
  // the error from the first step makes the transaction, and so the ASSERT, fail.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    std::array<std::uint8_t, 32> block{};
    if (auto put = outbox::replace_upload_chunks(tx, queued, {{block, 10}, {block, 20}}); !put) return put;
    return outbox::confirm_upload_chunk(tx, queued, 1);
  }));

  const auto all = outbox::pending_ops(store_of(*engine_), std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].op_id, queued);
  EXPECT_EQ((*all)[0].uploaded_chunks, 1u);
  EXPECT_EQ((*all)[0].total_chunks, 2u);
  EXPECT_EQ((*all)[1].op_id, failed);
  // An op without chunk rows is still listed, with a total of 0; a caller that works out a
  // percentage has to allow for that.
  EXPECT_EQ((*all)[1].total_chunks, 0u);
  EXPECT_EQ((*all)[2].op_id, other_op);
  EXPECT_EQ((*all)[2].item, (model::ItemId{other_, id(0xD5)}));
  const auto one = outbox::pending_ops(store_of(*engine_), other_);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().state, OpState::Committing);
}

TEST_F(IntakeReadTest, AnOperationLandedAboveTheLocalVersionIsLanding) {
  // Asks the same question after every step below, so that each answer can be laid to the one
  // change before it.
  const auto landing = [&] {
    auto answer = engine_->with_read(
        [&](store::Connection& connection) { return outbox::has_landing_op(connection, unit_, file_); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
  };
  EXPECT_FALSE(landing());
  auto row = OutboxRow::make(unit_, file_, OpKind::Modify, 5);
  row.state = OpState::Done;
  row.outcome_json = done_at(unit_, file_, 1);  // the local row is at version 1 already
  const auto op_id = insert(row);
  EXPECT_FALSE(landing());
  sql("UPDATE outbox SET outcome_json = '" + done_at(unit_, file_, 5) + "' WHERE op_id = " + std::to_string(op_id));
  // Version 5 is above the local version 1 and above known_seq, so the result is committed but not
  // yet here. At version 1, just before, there was nothing left to wait for.
  EXPECT_TRUE(landing());
  sql("UPDATE folders SET known_seq = 5");  // pulled
  // known_seq 5 has reached the version of the outcome. That alone ends the landing, although the
  // local node itself was not touched.
  EXPECT_FALSE(landing());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
