// What waits on an unplaced create, and where an item lands under which name.
#include "engine/push/push_plan_unplaced.h"

#include <gtest/gtest.h>

#include "engine/conflict_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

const core::Id16 kDocsFolder = id(2);
const core::Id16 kUnplaced = id(3);

TEST(PushUnplaced, WaitingFollowsCreatesUnderUnplacedNodesToAnyDepth) {
  Tree tree;
  tree.folder(kDocsFolder, kRoot, "Docs");
  // File 1 under F (op 2), F under the unplaced folder; op 3 committing, op 4 without parent, op 5 under Docs.
  auto file = placed(op(1, OpKind::CreateFile, id(20)), id(21), "x");
  auto folder = placed(op(2, OpKind::CreateFolder, id(21)), kUnplaced, "F");
  auto committing = placed(op(3, OpKind::CreateFile, id(22)), kUnplaced, "y");
  committing.state = outbox::OpState::Committing;
  auto rootless = op(4, OpKind::CreateFolder, id(23));
  auto elsewhere = placed(op(5, OpKind::CreateFile, id(24)), kDocsFolder, "z");
  const std::vector<OutboxRow> rows = {file, folder, committing, rootless, elsewhere};
  EXPECT_EQ(push::waiting_on_unplaced({kUnplaced}, rows, tree.view, {}), (std::set<std::int64_t>{1, 2}));
  // The unplaced create landed under another id: nothing waits.
  conflict::Remap remap;
  remap.set(kUnplaced, kDocsFolder);
  EXPECT_TRUE(push::waiting_on_unplaced({kUnplaced}, rows, tree.view, remap).empty());
}

TEST(PushUnplaced, ParentAndOccupant) {
  Tree tree;
  tree.folder(kDocsFolder, kRoot, "Docs").file(id(4), kDocsFolder, "Notes.txt", 1).file(id(5), kRoot, "f", 1);
  EXPECT_EQ(push::parent_for(tree.view, {}, {}, {}, std::nullopt), kRoot);
  EXPECT_EQ(push::parent_for(tree.view, {}, {}, {}, kDocsFolder), kDocsFolder);
  EXPECT_EQ(push::parent_for(tree.view, {}, {}, {}, id(5)), kRoot);
  EXPECT_EQ(push::parent_for(tree.view, {}, {id(9)}, {}, id(9)), id(9));
  EXPECT_EQ(push::occupant(tree.view, kDocsFolder, "notes.TXT"), id(4));
  EXPECT_EQ(push::occupant(tree.view, kRoot, "notes.txt"), std::nullopt);
  tree.trash(TreeNode{id(6), kDocsFolder, "gone", core::NodeMeta::kKindFile, 1, {}});
  EXPECT_EQ(push::occupant(tree.view, kDocsFolder, "gone"), std::nullopt);
  // A node that names itself as parent does not occupy a name under itself.
  tree.add(TreeNode{id(7), id(7), "self", core::NodeMeta::kKindFolder, 1, {}});
  EXPECT_EQ(push::occupant(tree.view, id(7), "self"), std::nullopt);
}

TEST(PushUnplaced, FreeNames) {
  Tree tree;
  tree.folder(kDocsFolder, kRoot, "Docs");
  EXPECT_EQ(push::free_name_under(tree.view, kDocsFolder, "a.txt", "laptop", "17-12-2026"), "a.txt");
  tree.file(id(4), kDocsFolder, "A.txt", 1);
  EXPECT_EQ(push::free_name_under(tree.view, kDocsFolder, "a.txt", "laptop", "17-12-2026"),
            "a (conflict van laptop, 17-12-2026).txt");
  tree.file(id(5), kDocsFolder, "a (conflict van laptop, 17-12-2026).txt", 1);
  EXPECT_EQ(push::free_name_under(tree.view, kDocsFolder, "a.txt", "laptop", "17-12-2026"),
            "a (conflict van laptop, 17-12-2026, 2).txt");
}

}  // namespace
}  // namespace kestrove::sync::engine::test
