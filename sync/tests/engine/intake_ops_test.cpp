// Renames, deletes and tree deletes, restores and cancelling: the rows each writes over a small tree, and the
// never-sent creates they rewrite or cancel in place.
#include <set>

#include <gtest/gtest.h>

#include "engine/intake/intake.h"
#include "engine/intake/intake_ops.h"
#include "engine/intake_fixture.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// The operations under test go through the engine as an app would call them. The helpers cover
// what those calls can't give: one forces an op into a state that a push would otherwise set, the
// other two read back the open rows and the group a delete belongs to.
class IntakeOpsTest : public IntakeTest {
 protected:
  // Only the state column changes, by plain SQL, so the name, spool copy and key in the row stay
  // as intake wrote them. An op_id that matches no row changes nothing and raises no error here.
  void set_state(std::int64_t op_id, OpState state) {
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) +
        " WHERE op_id = " + std::to_string(op_id));
  }
  // A failed read is recorded by the EXPECT and then yields an empty list, so the test goes on and
  // its size checks fail as well.
  std::vector<OutboxRow> open_rows() {
    auto rows = engine_->with_read(
        [&](store::Connection& connection) { return outbox::pending_outbox(connection, std::nullopt); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<OutboxRow>{});
  }
  // Two levels of absence meet here: a Result without a value is a failed read, and an empty
  // optional inside it is a delete without a group. Both come back as nullopt, but the first has
  // already failed the test.
  std::optional<core::Id16> group_of(std::int64_t op_id) {
    auto group = engine_->with_read(
        [&](store::Connection& connection) { return outbox::delete_group(connection, op_id); });
    EXPECT_TRUE(group.has_value());
    return group.value_or(std::nullopt);
  }
};

TEST_F(IntakeOpsTest, ARenameQueuesOneRowUnderTheResolvedParent) {
  // This folder is never pushed, so its id exists in its create row and nowhere among the nodes.
  // The third case needs such an id to show that a rename may point at a parent that is still
  // waiting itself.
  const auto queued_folder = create_folder(*engine_, {unit_, root_}, "nieuw");
  ASSERT_TRUE(queued_folder.has_value());
  const auto queued_id = row_of(*queued_folder).node_id;
  put_node(unit_, file_, root_, "los.txt", 1);
  struct Case {
    std::string_view label;
    core::Id16 parent;
    std::string name;
  };
  const Case cases[] = {
      {"a pure rename", root_, "ander.txt"},
      {"a move into a folder", folder_, "los.txt"},
      {"a move under a folder that is only a queued create", queued_id, "los.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Moving the clock before each rename gives every row its own creation time, so the created_ms
    // check below would catch a time carried over from the case before.
    harness_.clock()->advance(10);
    // The 3 is the version the caller says it saw. The row must keep it as given, which is why
    // base_version is compared with 3 and not with whatever the local node holds.
    const auto op_id = rename(*engine_, {unit_, file_}, 3, {unit_, c.parent}, c.name);
    ASSERT_TRUE(op_id.has_value()) << op_id.error().message();
    const auto row = row_of(*op_id);
    EXPECT_EQ(row.kind, OpKind::Rename);
    EXPECT_EQ(row.node_id, file_);
    EXPECT_EQ(row.base_version, 3u);
    EXPECT_EQ(row.parent_id, c.parent);
    EXPECT_EQ(row.name, bytes_of(c.name));
    EXPECT_EQ(row.created_ms, harness_.clock()->now_ms());
    // A rename moves no content. The optionals are tested for presence, not value, so even a
    // stored size of 0 would fail here.
    EXPECT_FALSE(row.spool_name || row.content_hash || row.size || row.modified_ms);
    EXPECT_EQ(log_.field_of("hernoeming in de outbox", "op_id"), std::to_string(*op_id));
  }
}

TEST_F(IntakeOpsTest, ARenameRefusesCyclesOtherUnitsAndTheRoot) {
  // Together with the two nodes below this makes the chain folder_ > sub > deep. Moving folder_
  // under deep is then a cycle that shows only after two steps up from the new parent, while "into
  // itself" shows at once.
  const auto sub = id(0xB7), deep = id(0xB8);
  put_node(unit_, sub, folder_, "sub", 2);
  put_node(unit_, deep, sub, "diep", 2);
  struct Case {
    std::string_view label;
    model::ItemId item;
    model::ItemId parent;
    SyncError::Kind kind;
    std::string_view text;
  };
  // The mount point gets the same refusal as an explicit parent in the other unit, because it
  // resolves to the root of the unit mounted there. An empty text means that only the kind of
  // error is checked.
  const Case cases[] = {
      {"into itself", {unit_, folder_}, {unit_, folder_}, SyncError::Kind::InvalidName, kIntoItself},
      {"below itself", {unit_, folder_}, {unit_, deep}, SyncError::Kind::InvalidName, kIntoItself},
      {"into another unit", {unit_, file_}, {other_, other_root_}, SyncError::Kind::InvalidName, kAcrossUnits},
      {"into a mount point", {unit_, file_}, {unit_, mount_}, SyncError::Kind::InvalidName, kAcrossUnits},
      {"the root", {unit_, root_}, {unit_, folder_}, SyncError::Kind::InvalidName, kRenameRoot},
      {"under a file", {unit_, folder_}, {unit_, file_}, SyncError::Kind::NotFound, ""},
      {"under a trashed folder", {unit_, file_}, {unit_, trashed_}, SyncError::Kind::NotFound, ""},
      {"an item nothing knows", {unit_, id(0xEF)}, {unit_, root_}, SyncError::Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto op_id = rename(*engine_, c.item, 1, c.parent, "x");
    ASSERT_FALSE(op_id.has_value());
    EXPECT_EQ(op_id.error().kind(), c.kind) << op_id.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(op_id.error().message(), c.text);
    }
  }
  // The cases share one outbox, so a single count at the end proves that none of the refusals left
  // a row behind.
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(IntakeOpsTest, ADeepAncestorChainEndsTheWalkWithoutError) {
  core::Id16 parent = folder_;
  // The chain is ten nodes longer than the number of steps the walk may take, so climbing from its
  // lowest node runs out of steps before folder_ comes into view.
  for (int i = 0; i < kAncestorSteps + 10; ++i) {
    core::Id16 node = id(0x30, 0);
    // The counter is spread over two bytes to keep the ids apart: i = 1033 gives 4 and 9. With the
    // low byte alone, i = 256 would get the id of i = 0 and the chain would close on itself.
    node.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    node.bytes[2] = static_cast<std::uint8_t>(i);
    put_node(unit_, node, parent, "d" + std::to_string(i), 2);
    parent = node;
  }
  // folder_ lies more than 1024 levels above the new parent: the walk stops before it finds the cycle.
  const auto op_id = rename(*engine_, {unit_, folder_}, 1, {unit_, parent}, "map");
  // Running out of steps counts as "no cycle found", not as an error. Turning the limit into a
  // refusal would break this test, and with it renames in very deep trees.
  EXPECT_TRUE(op_id.has_value());
}

TEST_F(IntakeOpsTest, ANeverSentCreateIsRewrittenOrCancelledInPlace) {
  const auto path = content("a.txt", "inhoud");
  const auto create = create_file(*engine_, {unit_, root_}, "a.txt", path);
  ASSERT_TRUE(create.has_value());
  const auto node = row_of(*create).node_id;
  // The name is read while the row certainly has one; further on it serves only to make a failing
  // spool check readable.
  const auto copy = *row_of(*create).spool_name;

  const auto renamed = rename(*engine_, {unit_, node}, 0, {unit_, folder_}, "b.txt");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  // The same op_id and an unchanged row count show that the rename went into the create itself.
  // There is then one op to push, and it makes the file under its last name and parent at once.
  EXPECT_EQ(*renamed, *create);
  EXPECT_EQ(row_of(*create).parent_id, folder_);
  EXPECT_EQ(row_of(*create).name, bytes_of("b.txt"));
  EXPECT_EQ(outbox_count(), 1);

  const auto deleted = delete_item(*engine_, {unit_, node}, 0);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, *create);
  EXPECT_EQ(row_of(*create).state, OpState::Cancelled);
  // Cancelling marks the row and does not remove it: outbox_count still sees 1. The spool copy
  // does go, since no op will send it any more.
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_TRUE(spool_files().empty()) << copy;
  EXPECT_EQ(log_.field_of("nooit verzonden aanmaak geannuleerd", "op_id"), std::to_string(*create));
}

TEST_F(IntakeOpsTest, ACreateThePushHoldsIsBusyAndAStrandedOneGetsItsOwnOp) {
  const auto path = content("a.txt", "inhoud");
  const auto create = create_file(*engine_, {unit_, root_}, "a.txt", path);
  ASSERT_TRUE(create.has_value());
  const auto node = row_of(*create).node_id;
  // Uploading stands for a create that the push has in hand. Its row may no longer be rewritten or
  // cancelled in place, and a separate op is not queued either; the caller gets Busy and can try
  // again.
  set_state(*create, OpState::Uploading);
  // Both calls run, in this order, while the list is being built, before the first check. The loop
  // then looks at two finished results.
  for (const auto& error : {rename(*engine_, {unit_, node}, 0, {unit_, root_}, "b.txt"),
                            delete_item(*engine_, {unit_, node}, 0)}) {
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind(), SyncError::Kind::Busy);
  }
  set_state(*create, OpState::Failed);
  const auto renamed = rename(*engine_, {unit_, node}, 0, {unit_, folder_}, "b.txt");
  ASSERT_TRUE(renamed.has_value());
  // A failed create is no longer rewritten in place, so the rename becomes an op of its own, with
  // its own op_id.
  EXPECT_NE(*renamed, *create);
  // The node has no local row to take a key from, so the rename carries the wrapped key of the
  // create. Both ops must name the same key for the same node.
  EXPECT_EQ(row_of(*renamed).wrapped_node_key, row_of(*create).wrapped_node_key);
  const auto deleted = delete_item(*engine_, {unit_, node}, 0);
  ASSERT_TRUE(deleted.has_value());
  const auto row = row_of(*deleted);
  EXPECT_EQ(row.kind, OpKind::Delete);
  // The delete records the place from the create, root_ and "a.txt", and not the folder_ and
  // "b.txt" of the rename queued just before it.
  EXPECT_EQ(row.parent_id, root_);
  EXPECT_EQ(row.name, bytes_of("a.txt"));
}

TEST_F(IntakeOpsTest, ADeleteQueuesOneRowAndNeverDeletesTheRoot) {
  const auto op_id = delete_item(*engine_, {unit_, file_}, 4);
  ASSERT_TRUE(op_id.has_value());
  const auto row = row_of(*op_id);
  EXPECT_EQ(row.kind, OpKind::Delete);
  EXPECT_EQ(row.base_version, 4u);
  EXPECT_EQ(row.parent_id, root_);
  EXPECT_EQ(row.name, bytes_of("los.txt"));
  // The missing group is what sets a single delete apart from one made by delete_tree, where each
  // row carries the id of the folder that was deleted.
  EXPECT_EQ(group_of(*op_id), std::nullopt);
  EXPECT_EQ(log_.field_of("verwijdering in de outbox", "op_id"), std::to_string(*op_id));
  const auto single = delete_item(*engine_, {unit_, root_}, 1);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message(), kDeleteRoot);
  const auto tree = delete_tree(*engine_, {unit_, root_}, 1);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message(), kDeleteRoot);
}

TEST_F(IntakeOpsTest, ATreeDeleteIsPostOrderInOneGroupAndSkipsWhatIsAlreadyGoing) {
  // folder_/ { a, b, sub/ { c }, gone/ { d } (already deleted), mount → other_ }
  const auto a = id(0x41), b = id(0x42), sub = id(0x43), c = id(0x44), gone = id(0x45), d = id(0x46), m = id(0x47);
  put_node(unit_, a, folder_, "a", 1);
  put_node(unit_, b, folder_, "b", 1);
  put_node(unit_, sub, folder_, "sub", 2);
  put_node(unit_, c, sub, "c", 1);
  put_node(unit_, gone, folder_, "gone", 2);
  put_node(unit_, d, gone, "d", 1);
  put_node(unit_, m, folder_, "m", 2, other_);
  // Only gone itself gets a delete here. Its child d has none of its own, yet the tree delete must
  // leave both out, because d goes along with gone.
  ASSERT_TRUE(delete_item(*engine_, {unit_, gone}, 1).has_value());

  const auto ids = delete_tree(*engine_, {unit_, folder_}, 9);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  std::vector<core::Id16> nodes;
  for (const auto op_id : *ids) {
    const auto row = row_of(op_id);
    nodes.push_back(row.node_id);
    // The group is the id of the folder on which delete_tree was called, and that folder's own row
    // is in it too. Cancelling by that id depends on this.
    EXPECT_EQ(group_of(op_id), folder_);
    // The caller's version 9 applies to the folder it named. The other rows take the version of
    // their local node, which is 1, also for sub and m, so the 2 passed to put_node for those is
    // not a version.
    EXPECT_EQ(row.base_version, row.node_id == folder_ ? 9u : 1u);
  }
  // Each folder after what it holds; siblings in the reverse of name order; the mount point not entered.
  EXPECT_EQ(nodes, (std::vector<core::Id16>{c, sub, m, b, a, folder_}));
  // By name the children are a, b, m, sub, so the reverse is sub, m, b, a. With c placed before
  // sub and folder_ at the end that makes six rows; gone and d are not counted.
  EXPECT_EQ(log_.field_of("boom verwijderd in de outbox", "aantal"), "6");

  // Again: the folder already has an open delete.
  const auto again = delete_tree(*engine_, {unit_, folder_}, 9);
  ASSERT_TRUE(again.has_value());
  // A repeated tree delete succeeds with an empty list, so a caller must not read the last id from
  // the result without checking for this case.
  EXPECT_TRUE(again->empty());

  // Cancelling the folder's delete takes the whole group back; a member's cancel takes only its own.
  const auto before = open_rows().size();
  EXPECT_EQ(cancel_open_delete(*engine_, {unit_, c}), Result<bool>(true));
  // There were seven open rows: six from the group and the delete of gone. Cancelling c leaves
  // six, and cancelling folder_ then takes the five that remain of its group.
  EXPECT_EQ(open_rows().size(), before - 1);
  EXPECT_EQ(cancel_open_delete(*engine_, {unit_, folder_}), Result<bool>(true));
  EXPECT_EQ(open_rows().size(), 1u);  // the loose delete of gone
  // With no open delete left the answer is false and not an error, so cancelling twice does no
  // harm.
  EXPECT_EQ(cancel_open_delete(*engine_, {unit_, folder_}), Result<bool>(false));
}

// Renames not yet sent decide what the folder holds: what was moved out stays, what was moved in goes along,
// under the place its rename gives it.
TEST_F(IntakeOpsTest, ATreeDeleteTakesWhatItsFolderHoldsOnceThePendingRenamesLand) {
  // folder_/ { sub/ { c }, a, inner/ { b } }, root_/ { x } ; sub renamed out to root_, x renamed into folder_,
  // b renamed within the tree (to folder_), a renamed twice: out and back in.
  const auto sub = id(0x51), c = id(0x52), a = id(0x53), inner = id(0x54), b = id(0x55), x = id(0x56);
  put_node(unit_, sub, folder_, "sub", 2);
  put_node(unit_, c, sub, "c", 1);
  put_node(unit_, a, folder_, "a", 1);
  put_node(unit_, inner, folder_, "inner", 2);
  put_node(unit_, b, inner, "b", 1);
  put_node(unit_, x, root_, "x", 1);
  // Moving sub out takes c with it, although c has no rename of its own: it hangs under sub, and
  // sub no longer hangs under folder_.
  ASSERT_TRUE(rename(*engine_, {unit_, sub}, 1, {unit_, root_}, "sub").has_value());
  ASSERT_TRUE(rename(*engine_, {unit_, x}, 1, {unit_, folder_}, "x-hier").has_value());
  ASSERT_TRUE(rename(*engine_, {unit_, b}, 1, {unit_, folder_}, "b").has_value());
  // These two renames of a are both still open and contradict each other. The last one counts;
  // going by the first would leave a out of the delete.
  ASSERT_TRUE(rename(*engine_, {unit_, a}, 1, {unit_, root_}, "a").has_value());
  ASSERT_TRUE(rename(*engine_, {unit_, a}, 1, {unit_, folder_}, "a").has_value());

  const auto ids = delete_tree(*engine_, {unit_, folder_}, 1);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  std::set<core::Id16> nodes;
  for (const auto op_id : *ids) {
    const auto row = row_of(op_id);
    nodes.insert(row.node_id);
    // The local node of x still says root_ and "x". Its delete must carry the place its rename
    // gives it, since that rename lands first.
    if (row.node_id == x) {
      EXPECT_EQ(row.parent_id, folder_);
      EXPECT_EQ(row.name, bytes_of("x-hier"));
    }
  }
  // A set is compared here because the order among the members is not the point of this test; that
  // folder_ comes last is checked separately.
  EXPECT_EQ(nodes, (std::set<core::Id16>{folder_, a, inner, b, x}));
  EXPECT_EQ(row_of(ids->back()).node_id, folder_);
}

TEST_F(IntakeOpsTest, ATreeDeleteOverAnOpenCreateQueuesNothing) {
  ASSERT_TRUE(create_folder(*engine_, {unit_, folder_}, "nieuw").has_value());
  const auto ids = delete_tree(*engine_, {unit_, folder_}, 1);
  // One create that is not yet sent blocks the whole tree delete, and the count of 1 is that
  // create. No part of the group is written, so nothing has to be undone when the caller retries.
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().kind(), SyncError::Kind::Busy);
  EXPECT_EQ(outbox_count(), 1);
}

TEST_F(IntakeOpsTest, CancellingAGroupWithAnUploadingMemberIsBusy) {
  const auto a = id(0x41);
  put_node(unit_, a, folder_, "a", 1);
  const auto ids = delete_tree(*engine_, {unit_, folder_}, 1);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  // The front row is the child a and the back row is folder_, because a folder follows what it
  // holds. The member that blocks the cancel is thus not the item that the cancel names.
  set_state(ids->front(), OpState::Uploading);
  const auto cancelled = cancel_open_delete(*engine_, {unit_, folder_});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Busy);
  // It is all or nothing: the folder's own row was still Queued and could have been cancelled
  // alone, but it stays as it was because its group could not be taken back whole.
  EXPECT_EQ(row_of(ids->back()).state, OpState::Queued);
}

TEST_F(IntakeOpsTest, RestoresQueueTrashedItemsOnce) {
  // This rewrites file_ as a trashed node inside folder_. The parent and version expected from the
  // restore below come from this local row, since restore takes no version from its caller.
  put_node(unit_, file_, folder_, "los.txt", 1, std::nullopt, true);
  const auto op_id = restore(*engine_, {unit_, file_});
  ASSERT_TRUE(op_id.has_value());
  const auto row = row_of(*op_id);
  EXPECT_EQ(row.kind, OpKind::Restore);
  EXPECT_EQ(row.parent_id, folder_);
  EXPECT_EQ(row.base_version, 1u);
  EXPECT_EQ(log_.field_of("terugzetten in de outbox", "op_id"), std::to_string(*op_id));
  const auto live = restore(*engine_, {unit_, folder_});
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message(), kNotTrashed);

  const std::vector<model::ItemId> items{{unit_, file_}, {unit_, trashed_}, {unit_, folder_}, {unit_, id(0xEF)}};
  // Of the four items only trashed_ gets a row. The live folder_ and the unknown id are passed
  // over here, where a single restore refuses the live folder with an error.
  EXPECT_EQ(restore_tree(*engine_, items), Result<std::uint32_t>(1));  // file_ has its restore already
  EXPECT_EQ(restore_tree(*engine_, {}), Result<std::uint32_t>(0));
  const auto count = outbox_count();
  const std::vector<model::ItemId> with_unknown_unit{{unit_, file_}, {id(0xEE), file_}};
  sql("UPDATE outbox SET state = 4");
  const auto failed = restore_tree(*engine_, with_unknown_unit);
  ASSERT_FALSE(failed.has_value());
  // An unknown unit fails the whole call, unlike an unknown item in a known unit. The unchanged
  // count shows that file_, listed before it, left no row either.
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::NotFound);
  EXPECT_EQ(outbox_count(), count);
}

TEST_F(IntakeOpsTest, DeletedLooseTellsASingleDeleteFromATreeDelete) {
  const auto a = id(0x41);
  put_node(unit_, a, folder_, "a", 1);
  EXPECT_EQ(deleted_loose(*engine_, {unit_, a}), Result<bool>(false));
  const auto single = delete_item(*engine_, {unit_, a}, 1);
  ASSERT_TRUE(single.has_value());
  set_state(*single, OpState::Done);
  EXPECT_EQ(deleted_loose(*engine_, {unit_, a}), Result<bool>(true));
  const auto tree = delete_tree(*engine_, {unit_, folder_}, 1);
  ASSERT_TRUE(tree.has_value());
  sql("UPDATE outbox SET state = 4");
  // The loose delete of a is still in the outbox, but a now also has a row from the tree delete,
  // and that later one decides the answer.
  EXPECT_EQ(deleted_loose(*engine_, {unit_, a}), Result<bool>(false));
}

TEST_F(IntakeOpsTest, CancelFollowsTheOpsState) {
  const auto path = content("a.txt", "inhoud");
  struct Case {
    std::string_view label;
    OpState state;
    bool ok;
    OpState after;
    bool copy_kept;
  };
  // The copy follows the push: a cancelled upload keeps it because the push may still be reading
  // it, while a queued or failed op gives it up at once. A committing op can't be called back, and
  // a done one accepts the cancel without changing.
  const Case cases[] = {
      {"queued", OpState::Queued, true, OpState::Cancelled, false},
      {"failed", OpState::Failed, true, OpState::Cancelled, false},
      {"uploading keeps its copy for the push", OpState::Uploading, true, OpState::Cancelled, true},
      {"committing", OpState::Committing, false, OpState::Committing, true},
      {"done", OpState::Done, true, OpState::Done, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto op_id = create_file(*engine_, {unit_, root_}, "a.txt", path);
    ASSERT_TRUE(op_id.has_value());
    set_state(*op_id, c.state);
    // An old error text is planted so that the check below can see the cancel clear it; a row that
    // never had one would pass without proving anything.
    sql("UPDATE outbox SET error = 'oud' WHERE op_id = " + std::to_string(*op_id));
    // The path is built before the cancel, so the check on the file does not depend on what the
    // cancel leaves in the row.
    const auto copy = engine_->spool_dir() / *row_of(*op_id).spool_name;
    const auto cancelled = cancel(*engine_, *op_id);
    EXPECT_EQ(cancelled.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Busy);
    }
    const auto row = row_of(*op_id);
    EXPECT_EQ(row.state, c.after);
    if (c.after == OpState::Cancelled && c.state != OpState::Uploading) {
      EXPECT_FALSE(row.error.has_value());
    }
    EXPECT_EQ(fs::exists(copy), c.copy_kept);
    if (c.ok) {
      EXPECT_EQ(log_.field_of("opdracht geannuleerd", "op_id"), std::to_string(*op_id));
    }
  }
  const auto unknown = cancel(*engine_, 9999);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
