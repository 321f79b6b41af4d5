/*
 * Checks how a finished plan is written to the store as queued work. The fixture completes a plan
 * with wrapped keys and passes it to write_in within one write transaction, which yields the
 * move's id and its operations in order: creates or modifies in the target, then marks and deletes
 * in the source. Along with them go the move row and the planned rows in moved. As the store may
 * have changed since planning, write_in compares it with the plan again, and a mismatch gives an
 * error with nothing written.
 */
#include "engine/across/moves_write.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "store/tables/moves.h"
#include "engine/moves_plan_fixture.h"
#include "fs/std_fs.h"
#include "spool.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine::across::test {
namespace {

using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// Planning and writing are separate calls, so a test can change the store in between and see
// whether the write notices.
class WriteTest : public PlanTest {
 protected:
  // The plan completed as the move operation would: a key per component.
  Plan completed(const ItemId& item, std::optional<std::set<core::Id16>> links = std::set<core::Id16>{}) {
    Plan p = planned(item, std::move(links));
    for (auto& component : p.components) {
      component.wrapped_key = bytes("sleutel voor het doel");
      component.wrap_generation = 1;
    }
    return p;
  }
  // Every write uses the fixed time 7000, which the tests find back in the create and in the move
  // row.
  Result<Written> write(const Plan& p, const ItemId& item, const ItemId& destination = {}) {
    // A destination without a folder id means kDest in kTarget.
    const ItemId dest = destination.folder_id == core::Id16{} ? ItemId{kTarget, kDest} : destination;
    return tx([&](store::WriteTx& t) { return write_in(t, *store_, *fs_, p, item, dest, 7000); });
  }
  // A failed write is recorded as a test failure and gives an empty Written, so check the size of
  // op_ids before indexing into it.
  Written written(const Plan& p, const ItemId& item) {
    auto result = write(p, item);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? *result : Written{};
  }
  std::int64_t rows(const char* table) { return scalar(std::string("SELECT count(*) FROM ") + table); }

  // Built by a member initialiser, so it exists before SetUp runs and relies on dir_ of the base
  // class being constructed first.
  std::shared_ptr<fs::StdFs> fs_ = [this] {
    auto made = fs::StdFs::create({dir_.path()}, core::system_random());
    EXPECT_TRUE(made.has_value());
    return *made;
  }();
};

TEST_F(WriteTest, AFileBecomesACreateInTheTargetAndAHeldDeleteInTheSource) {
  // This keeps the move off the fast path: the create gets a new node id and names no source.
  // Without the call the plan is fast, as in AFastFileNamesItsSourceAndTakesItsBlockList.
  set_info(kSource, "{}");
  Plan p = completed({kSource, kA});
  const auto suffix = spool::fresh_suffix(core::system_random());
  std::filesystem::create_directories(store_->spool_dir());
  // The content waits under its prep name and the plan carries only the suffix. The write must
  // rename the file to its final name and store that name in the create, or the upload would look
  // for a file that is not there.
  std::ofstream(spool::spool_path(*store_, spool::prep_name(suffix))) << "inhoud";
  p.components[0].spool_name = suffix;

  const Written w = written(p, {kSource, kA});
  // The create, the mark of the source item (where it went) and its delete.
  ASSERT_EQ(w.op_ids.size(), 3u);
  const OutboxRow create = row_of(w.op_ids[0]);
  const auto& item = rows_.at({kSource, kA});
  EXPECT_EQ(create.folder_id, kTarget);
  EXPECT_EQ(create.node_id, p.components[0].new_id);
  EXPECT_EQ(create.kind, OpKind::CreateFile);
  EXPECT_EQ(create.parent_id, kDest);
  EXPECT_EQ(create.name, bytes("a"));
  EXPECT_EQ(create.content_hash, item.content_hash);
  EXPECT_EQ(create.size, item.size);
  EXPECT_EQ(create.modified_ms, 1234);
  EXPECT_EQ(create.wrapped_node_key, bytes("sleutel voor het doel"));
  EXPECT_EQ(create.wrap_generation, 1u);
  EXPECT_EQ(create.spool_name, spool::final_name(suffix));
  EXPECT_FALSE(create.source.has_value());
  EXPECT_FALSE(create.base_version.has_value());
  EXPECT_EQ(create.state, OpState::Queued);
  EXPECT_EQ(create.created_ms, 7000);
  EXPECT_TRUE(std::filesystem::exists(spool::spool_path(*store_, spool::final_name(suffix))));
  EXPECT_FALSE(std::filesystem::exists(spool::spool_path(*store_, spool::prep_name(suffix))));

  const OutboxRow del = row_of(w.op_ids[2]);
  EXPECT_EQ(del.folder_id, kSource);
  EXPECT_EQ(del.node_id, kA);
  EXPECT_EQ(del.kind, OpKind::Delete);
  EXPECT_EQ(del.base_version, 3u);
  EXPECT_EQ(del.parent_id, kFolder);
  EXPECT_EQ(del.name, bytes("a"));

  auto move = ok(read([&](store::Connection& c) { return store::tables::get_move(c, w.move_id); }));
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(*move, (store::tables::MoveRow{w.move_id, kSource, kA, kTarget, moves::MoveOutcome::Pending, 7000}));
  EXPECT_EQ(ok(read([&](store::Connection& c) { return store::tables::move_of_op(c, w.op_ids[0]); }))->role, "create");
  // The mark is a Rename that keeps the item's name, parent and version as base; what it adds is
  // the extra field, which says to which unit and node the item went.
  const OutboxRow mark = row_of(w.op_ids[1]);
  EXPECT_EQ(mark.kind, OpKind::Rename);
  EXPECT_EQ(mark.folder_id, kSource);
  EXPECT_EQ(mark.node_id, kA);
  EXPECT_EQ(mark.base_version, item.version);
  EXPECT_EQ(mark.name, item.name);
  EXPECT_EQ(mark.parent_id, item.parent_id);
  ASSERT_TRUE(mark.extra.has_value());
  EXPECT_EQ(core::node::extra::moved_to(*mark.extra), std::pair(kTarget, p.components[0].new_id));
  EXPECT_EQ(ok(read([&](store::Connection& c) { return store::tables::move_of_op(c, w.op_ids[1]); }))->role, "mark");
  EXPECT_EQ(ok(read([&](store::Connection& c) { return store::tables::move_of_op(c, w.op_ids[2]); }))->role, "delete");
  // A row without at_ms is planned but not yet committed; that follows when the create lands.
  EXPECT_EQ(scalar("SELECT count(*) FROM moved WHERE at_ms IS NULL"), 1);
}

// Order matters on both sides: a child can only be created in a parent that exists, and a folder
// is deleted after its contents. For the five items the deletes are the exact reverse of the
// marks.
TEST_F(WriteTest, ATreeCreatesParentsFirstAndDeletesChildrenFirst) {
  set_info(kSource, "{}");
  const Plan p = completed({kSource, kFolder});
  const Written w = written(p, {kSource, kFolder});
  // Five creates, five marks, five deletes.
  ASSERT_EQ(w.op_ids.size(), 15u);
  std::vector<core::Id16> created;
  std::vector<core::Id16> marked;
  std::vector<core::Id16> deleted;
  for (std::size_t i = 0; i < 5; ++i) created.push_back(row_of(w.op_ids[i]).node_id);
  for (std::size_t i = 5; i < 10; ++i) marked.push_back(row_of(w.op_ids[i]).node_id);
  for (std::size_t i = 10; i < 15; ++i) deleted.push_back(row_of(w.op_ids[i]).node_id);
  std::vector<core::Id16> planned_ids;
  for (const auto& component : p.components) planned_ids.push_back(component.new_id);
  EXPECT_EQ(created, planned_ids);
  EXPECT_EQ(deleted, (std::vector<core::Id16>{kC, kSub, kB, kA, kFolder}));
  EXPECT_EQ(marked, (std::vector<core::Id16>{kFolder, kA, kB, kSub, kC}));
  const OutboxRow folder_create = row_of(w.op_ids[0]);
  EXPECT_EQ(folder_create.kind, OpKind::CreateFolder);
  EXPECT_EQ(folder_create.size, 0u);
  // A folder has no content, so it carries size 0 and the hash of empty input.
  EXPECT_EQ(folder_create.content_hash, core::crypto::blake3({}));
  EXPECT_EQ(rows("moved"), 5);
  EXPECT_EQ(rows("op_deps"), 15);
}

// The copy of kA still has the content of its source (0xA1) and needs no operation in the target.
// The copy of kB was left with 0xEE, which is not what kB holds now, so it gets a Modify.
TEST_F(WriteTest, ReusedCopiesGetNoCreateOrAModifyOfTheCopy) {
  set_info(kSource, "{}");
  earlier_move(kA, id(0x50), 0xA1);
  earlier_move(kB, id(0x51), 0xEE);
  // Since that move another device changed kB's copy: the modify builds on what the move left there, so the
  // server meets it with the conflict rules instead of taking it over the other device's change.
  change(kTarget, id(0x51), [](store::tables::NodeRow& r) {
    r.version = 5;
    r.content_hash = hash(0xEF);
    r.size = 0xEF;
  });
  const Plan p = completed({kSource, kFolder});
  const Written w = written(p, {kSource, kFolder});
  // folder, modify of kB's copy, sub, c; five marks (the reused copies' too), five deletes.
  ASSERT_EQ(w.op_ids.size(), 14u);
  const OutboxRow modify = row_of(w.op_ids[1]);
  EXPECT_EQ(modify.kind, OpKind::Modify);
  EXPECT_EQ(modify.node_id, id(0x51));
  // Base version 3 and hash 0xEE are what the earlier move left, although the copy now stands at
  // version 5 with 0xEF.
  EXPECT_EQ(modify.base_version, 3u);
  EXPECT_EQ(modify.base_content_hash, hash(0xEE));
  // The modify leaves the copy where it is and under its own name; only the content comes from kB.
  EXPECT_EQ(modify.parent_id, kDest);
  EXPECT_EQ(modify.name, bytes("kopie"));
  EXPECT_EQ(modify.content_hash, rows_.at({kSource, kB}).content_hash);
  // Only the components without a copy get a planned row; the copies keep their committed rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM moved WHERE at_ms IS NULL"), 3);
  EXPECT_EQ(ok(read([&](store::Connection& c) { return store::tables::destination_of(c, {kSource, kA}); })),
            (ItemId{kTarget, id(0x50)}));
}

// A fast component keeps its node id in the target. Its file create names the source version, here
// version 3 of kA, and gets the two blocks of that version as its own chunk rows, while the folder
// has no source to name.
TEST_F(WriteTest, AFastFileNamesItsSourceAndTakesItsBlockList) {
  const Plan p = completed({kSource, kFolder});
  ASSERT_TRUE(p.components[0].fast);
  const Written w = written(p, {kSource, kFolder});
  const OutboxRow folder_create = row_of(w.op_ids[0]);
  EXPECT_EQ(folder_create.node_id, kFolder);
  EXPECT_FALSE(folder_create.source.has_value());
  const OutboxRow file_create = row_of(w.op_ids[1]);
  EXPECT_EQ(file_create.node_id, kA);
  EXPECT_EQ(file_create.source, (outbox::OutboxSource{kSource, kA, 3}));
  auto chunks = ok(read([&](store::Connection& c) { return outbox::upload_chunks(c, w.op_ids[1]); }));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_id, hash(0xA1));
  EXPECT_EQ(chunks[1].len, 20u);
}

TEST_F(WriteTest, WhatChangedSincePlanningStopsTheWriteAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    SyncError expected;
  };
  // Changes on the source side give busy for kSource, including a new child under kSub, which the
  // plan does not know and the deletes would orphan. A trashed destination gives not_found. The
  // last case clashes because a fast component wants to keep kA as its id in the target, where
  // that id now exists.
  const Case cases[] = {
      {"a newer version pulled", [this] { change(kSource, kC, [](auto& r) { r.version = 9; }); },
       SyncError::busy(kSource)},
      {"trashed meanwhile", [this] { change(kSource, kB, [](auto& r) { r.trashed = true; }); },
       SyncError::busy(kSource)},
      {"a change queued meanwhile",
       [this] { op(kSource, kA, OpKind::Modify, OpState::Queued); }, SyncError::busy(kSource)},
      {"a create queued under a folder",
       [this] {
         op(kSource, id(0x7D), OpKind::CreateFolder, OpState::Queued,
              [&](outbox::OutboxRow& r) { r.parent_id = kSub; });
       },
       SyncError::busy(kSource)},
      {"the destination moved to another unit",
       [this] { change(kTarget, kDest, [](auto& r) { r.trashed = true; }); },
       SyncError::not_found()},
      {"the target became read-only", [this] { sql("UPDATE folders SET read_only = 1 WHERE is_root = 0"); },
       SyncError::read_only(kTarget)},
      {"a fast id taken in the target", [this] { put(store::tables::test::version(kTarget, kA, 2)); },
       SyncError::busy(kTarget)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty store with the fixture's data put back, so that one case's
    // change cannot cause the next one's error.
    TearDown();
    sql("DELETE FROM outbox; DELETE FROM nodes; DELETE FROM versions; DELETE FROM folders;");
    SetUp();
    const Plan p = completed({kSource, kFolder});
    c.arrange();
    // Counted after arrange, since some cases queue an operation themselves.
    const auto before = rows("outbox");
    auto result = write(p, {kSource, kFolder});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.expected.kind());
    EXPECT_EQ(result.error().message(), c.expected.message());
    EXPECT_EQ(rows("outbox"), before);
    EXPECT_EQ(rows("moves"), 0);
    EXPECT_EQ(rows("moved"), 0);
  }
}

// The plan relied on the copy as it stood in the target, so a newer version there must stop the
// write, and the error names kTarget and not the source.
TEST_F(WriteTest, AReusedCopyThatChangedStopsTheWriteNamingTheTarget) {
  set_info(kSource, "{}");
  earlier_move(kA, id(0x50), 0xA1);
  const Plan p = completed({kSource, kA});
  change(kTarget, id(0x50), [](auto& r) { r.version = 8; });
  auto result = write(p, {kSource, kA});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), SyncError::busy(kTarget).message());
}

}  // namespace
}  // namespace kestrove::sync::engine::across::test
