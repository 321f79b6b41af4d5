// Did an operation land after a lost commit answer: decided from the pulled view alone.
#include "engine/push/push_plan_idempotent.h"

#include <gtest/gtest.h>

#include "engine/conflict_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using push::Landed;
using push::Rebase;

// Builds small pulled trees by hand and asks push::idempotent whether one outbox row already
// stands in them. Every question goes through landed(), which fixes the account and the writer, so
// a case varies only the tree, the row and the remap. An empty answer means the view does not show
// that the operation landed; a full one holds the result, the outbox state and, where later
// operations can move on, a rebase. Several tests change one tree or row step by step, so the
// order of their lines matters.
const core::Id16 kDocs = id(2);
const core::Id16 kFile = id(3);
const core::Id16 kCopy = id(4);

// The version is the one at which the operation stands in the tree, never the base the row started
// from.
model::OpResult done(const core::Id16& node, std::uint64_t version) {
  return model::OpResult{model::OpResult::Done{{kUnit, node}, version}};
}

std::optional<Landed> landed(const Tree& tree, const OutboxRow& row, const conflict::Remap& remap = {}) {
  return push::idempotent(tree.view, remap, row, kMe, kMyWriter);
}

// The defaults match a row placed in kDocs as a.txt, so a case that varies only version or hash
// keeps the placement equal.
TreeNode file_at(std::uint64_t v, std::uint8_t hash, std::string name = "a.txt", core::Id16 parent = kDocs) {
  return TreeNode{kFile, parent, std::move(name), core::NodeMeta::kKindFile, v, hash_of(hash)};
}

TEST(PushIdempotent, CreatesLandWhenTheirOwnNodeStandsWhereTheyPutIt) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").add(file_at(5, 1));
  // Parent, name and content hash agree, so the create landed. The 5 comes from the live node, as
  // the row was given no version.
  EXPECT_EQ(landed(tree, content(placed(op(1, OpKind::CreateFile, kFile), kDocs, "a.txt"), 1)),
            (Landed{done(kFile, 5), outbox::OpState::Done, std::nullopt}));
  EXPECT_FALSE(landed(tree, content(placed(op(1, OpKind::CreateFile, kFile), kDocs, "a.txt"), 2)));
  EXPECT_FALSE(landed(tree, content(placed(op(1, OpKind::CreateFile, kFile), kDocs, "b.txt"), 1)));
  EXPECT_FALSE(landed(tree, content(op(1, OpKind::CreateFile, kFile), 1)));  // no name, no match
  // A parent given under its old id matches through the remap.
  conflict::Remap remap;
  remap.set(id(50), kDocs);
  EXPECT_TRUE(landed(tree, content(placed(op(1, OpKind::CreateFile, kFile), id(50), "a.txt"), 1), remap));
  // Looked up under its own id: only the remapped id live means it did not land.
  remap.set(id(60), kFile);
  // Node 60 maps to kFile, which does match in parent, name and content. Accepting that would take
  // another node's presence for this create.
  EXPECT_FALSE(landed(tree, content(placed(op(1, OpKind::CreateFile, id(60)), kDocs, "a.txt"), 1), remap));
}

TEST(PushIdempotent, ModifyLandings) {
  // Versions of the node: 7 (other, content 1), 8 (own, content 2), 9 (other, content 3, moved elsewhere).
  Tree base;
  base.folder(kDocs, kRoot, "Docs");
  base.version(file_at(7, 1), 7, kOther, kOtherWriter).version(file_at(8, 2), 8, kMe, kMyWriter);
  auto row = placed(based(op(1, OpKind::Modify, kFile), 7, 2), kDocs, "a.txt");
  {
    // Landed at 8 directly after 7: rebase carries the content hash.
    Tree tree = std::move(base);
    // The live node is set apart from the version history, so the two can disagree in the steps
    // below.
    tree.view.nodes[kFile] = Tree::node_view(file_at(8, 2));
    EXPECT_EQ(landed(tree, row), (Landed{done(kFile, 8), outbox::OpState::Done, Rebase{kFile, 7, 8, hash_of(2)}}));
    // Moved since: the placement fails, the own version still shows it landed.
    tree.view.nodes[kFile] = Tree::node_view(file_at(9, 3, "b.txt"));
    tree.version(file_at(9, 3, "b.txt"), 9, kOther, kOtherWriter);
    // The answer stays at 8, the own version, although the live node is at 9; the rebase ends at 8
    // too.
    EXPECT_EQ(landed(tree, row), (Landed{done(kFile, 8), outbox::OpState::Done, Rebase{kFile, 7, 8, hash_of(2)}}));
    // Content 3 was written by another device only.
    auto other = row;
    other.content_hash = hash_of(3);
    EXPECT_FALSE(landed(tree, other));
    // Same account on another writer does not count either.
    tree.version(file_at(10, 4), 10, kMe, kOtherWriter);
    other.content_hash = hash_of(4);
    EXPECT_FALSE(landed(tree, other));
    // Without a content hash there is nothing to recognise an own version by, so the row counts as
    // not landed.
    auto bare = row;
    bare.content_hash.reset();
    EXPECT_FALSE(landed(tree, bare));
  }
}

TEST(PushIdempotent, ModifyLandedAtAVersionThatIsNotTheNextOneCarriesNoRebase) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs");
  tree.version(file_at(7, 1), 7, kOther, kOtherWriter).version(file_at(8, 5), 8, kOther, kOtherWriter);
  tree.version(file_at(9, 2), 9, kMe, kMyWriter);
  tree.view.nodes[kFile] = Tree::node_view(file_at(9, 2));
  const auto row = placed(based(op(1, OpKind::Modify, kFile), 7, 2), kDocs, "a.txt");
  // Own content 2 is found at 9, so the modify landed. Between it and base 7 lies content 5 of
  // another writer at 8, and a rebase from 7 to 9 would carry later edits past it.
  EXPECT_EQ(landed(tree, row), (Landed{done(kFile, 9), outbox::OpState::Done, std::nullopt}));
}

TEST(PushIdempotent, ModifyOnItsEffectiveNode) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").add(file_at(3, 1));
  const TreeNode copy{kCopy, kDocs, "a (conflict van laptop, 17-12-2026).txt", core::NodeMeta::kKindFile, 4,
                      hash_of(2)};
  tree.version(copy, 4, kMe, kMyWriter).add(copy);
  auto row = placed(based(op(1, OpKind::Modify, kFile), 3, 2), kDocs, "a.txt");
  // The modify is now looked for on the copy. kFile holds only content 1, and the copy's name is
  // not the row's a.txt, so the own version 4 with content 2 is what shows the landing.
  row.effective_node_id = kCopy;
  const model::OpResult as_copy{model::OpResult::ConflictCopy{
      {kUnit, kFile}, {kUnit, kCopy}, "a (conflict van laptop, 17-12-2026).txt", 4}};
  EXPECT_EQ(landed(tree, row), (Landed{as_copy, outbox::OpState::Conflict, std::nullopt}));
  // With a successor set, the same landing is a plain Done on the copy instead of a conflict.
  row.successor = 1;
  EXPECT_EQ(landed(tree, row), (Landed{done(kCopy, 4), outbox::OpState::Done, std::nullopt}));
}

TEST(PushIdempotent, DeletesAndRestores) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").add(file_at(4, 1));
  EXPECT_FALSE(landed(tree, based(op(1, OpKind::Delete, kFile), 4)));
  EXPECT_FALSE(landed(tree, based(op(1, OpKind::Restore, kFile), 4)));
  // A restore needs a live version above its base: 4 over 3 counts, 4 over 4 above did not.
  // Without a base, being live is enough.
  EXPECT_EQ(landed(tree, based(op(1, OpKind::Restore, kFile), 3)),
            (Landed{done(kFile, 4), outbox::OpState::Done, std::nullopt}));
  EXPECT_TRUE(landed(tree, op(1, OpKind::Restore, kFile)));
  tree.view.nodes.erase(kFile);
  tree.trash(file_at(5, 1)).trash(file_at(6, 1)).trash(file_at(6, 1));
  // Of the trashed versions 5, 6 and 6 the answer takes 6; the duplicate does no harm.
  EXPECT_EQ(landed(tree, based(op(1, OpKind::Delete, kFile), 4)),
            (Landed{done(kFile, 6), outbox::OpState::Done, std::nullopt}));
  EXPECT_FALSE(landed(tree, based(op(1, OpKind::Restore, kFile), 4)));
  EXPECT_FALSE(landed(tree, based(op(1, OpKind::Delete, id(99)), 4)));
}

// Over content another device changed, only the later renames move on: they carry no content.
TEST(PushIdempotent, RenameRebasesEditsOnlyOverUnchangedContent) {
  for (const bool same_content : {true, false}) {
    SCOPED_TRACE(same_content);
    Tree tree;
    tree.folder(kDocs, kRoot, "Docs");
    tree.version(file_at(7, 1), 7, kOther, kOtherWriter);
    // Version 7 holds content 1. Version 8 holds content 1 or 2, so comparing the two tells
    // whether the content changed under the rename.
    tree.version(file_at(8, same_content ? 1 : 2, "b.txt"), 8, kMe, kMyWriter);
    tree.view.nodes[kFile] = Tree::node_view(file_at(8, same_content ? 1 : 2, "b.txt"));
    const auto row = placed(based(op(1, OpKind::Rename, kFile), 7), kDocs, "b.txt");
    // The hash stays empty because a rename brings no content. The last field is true for content
    // 1 against 2, which holds back later edits and lets only renames follow.
    const Rebase want{kFile, 7, 8, std::nullopt, !same_content};
    EXPECT_EQ(landed(tree, row), (Landed{done(kFile, 8), outbox::OpState::Done, want}));
    EXPECT_FALSE(landed(tree, placed(based(op(1, OpKind::Rename, kFile), 7), kDocs, "c.txt")));
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
