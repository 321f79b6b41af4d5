// Conflict resolution of a batch: decisions per kind against a small server tree, the processing order, deletes
// in a batch, content changes and the working set's name rules.
#include "engine/conflict/conflict.h"

#include <gtest/gtest.h>

#include "engine/conflict_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using namespace conflict;  // NOLINT: the tests read as the decision table does
using kestrove::test::id;

// Runs queued operations through resolve_batch and checks the decision for each, mostly one
// situation per test. A test builds a Tree, passes rows to resolve and reads the answer by
// operation id from the Run, which also keeps the remap that the batch filled in. Later rows in a
// batch see the effect of earlier decisions, so several tests depend on which row is decided
// first. The last two tests call placement and Remap directly. Device name and date are fixed so
// that conflict names can be written out as literals.
constexpr std::string_view kDevice = "laptop";
constexpr std::string_view kDate = "17-12-2026";

// Versions written by kMe and kMyWriter count as this device's own. No operation belongs to a move
// until a test puts its id in moved_ops.
ResolveContext mine() { return ResolveContext{kMe, kMyWriter, {}}; }

struct Run {
  Resolved resolved;
  Remap remap;

  // Throws when the batch gave no decision for the operation, so a missing one cannot pass
  // unnoticed. The reference points into this Run: on a temporary Run it is valid only until the
  // end of the full expression.
  const Resolution& of(std::int64_t op_id) const {
    for (const auto& [id_, resolution] : resolved.resolutions) {
      if (id_ == op_id) return resolution;
    }
    throw std::logic_error("no resolution");
  }
};

Run resolve(const Tree& tree, const std::vector<OutboxRow>& ops, std::optional<ResolveContext> context = mine(),
            Remap remap = {}) {
  Run run;
  // Moved in before the call because resolve_batch writes to this remap, and tests read afterwards
  // where a node's id now leads.
  run.remap = std::move(remap);
  run.resolved = resolve_batch(tree.view, ops, run.remap, kDevice, kDate, context);
  return run;
}

const core::Id16 kDocs = id(2);
const core::Id16 kFile = id(3);
const core::Id16 kNew = id(4);
const core::Id16 kNew2 = id(5);
const core::Id16 kMount = id(6);

TEST(ConflictResolve, EmptyBatchGivesEmptyResults) {
  Tree tree;
  const auto run = resolve(tree, {});
  EXPECT_TRUE(run.resolved.resolutions.empty());
  EXPECT_TRUE(run.resolved.successors.empty());
  EXPECT_TRUE(run.resolved.effective.empty());
}

// One operation against the tree Root/{Docs/, report.txt (v3, content 7), Mount (mount point)}.
TEST(ConflictResolve, SingleOperationDecisions) {
  // The three versions separate a name change from a content change. From 1 to 2 only the name
  // changes (old.txt to report.txt, content stays 5); from 2 to 3 only the content does (5 to 7).
  // A row based on 1 has thus missed both changes, one based on 2 only the content, and one based
  // on 3 nothing.
  const TreeNode file_v1{kFile, kRoot, "old.txt", core::NodeMeta::kKindFile, 1, hash_of(5)};
  const TreeNode file_v2{kFile, kRoot, "report.txt", core::NodeMeta::kKindFile, 2, hash_of(5)};
  const TreeNode file_v3{kFile, kRoot, "report.txt", core::NodeMeta::kKindFile, 3, hash_of(7)};
  struct Case {
    std::string what;
    OutboxRow row;
    bool own_versions;  // versions 2 and 3 written by this device
    Resolution want;
  };
  // A rename to c.txt shows the pattern: on base 1 it meets the other device's rename and loses,
  // on base 2 it has missed only content and is merged, on base 3 it applies as it is. Names match
  // without regard to case, so "DOCS" collides with Docs. Content decides between dropping and
  // copying: a create with hash 7 onto report.txt is already there, one with hash 9 becomes a
  // copy, with the conflict text placed before the extension.
  const std::vector<Case> cases = {
      {"rename against a remote rename", placed(based(op(1, OpKind::Rename, kFile), 1), kRoot, "c.txt"), false,
       RemoteWins{"Een ander heeft dit bestand intussen hernoemd of verplaatst.", "c.txt", "report.txt"}},
      {"rename after only own changes", placed(based(op(1, OpKind::Rename, kFile), 1), kRoot, "c.txt"), true,
       ApplyMerged{bytes("c.txt"), kRoot}},
      {"rename of an unchanged node", placed(based(op(1, OpKind::Rename, kFile), 3), kRoot, "c.txt"), false, Apply{}},
      {"rename after a content-only change", placed(based(op(1, OpKind::Rename, kFile), 2), kRoot, "c.txt"), false,
       ApplyMerged{bytes("c.txt"), kRoot}},
      {"rename onto a taken name", placed(based(op(1, OpKind::Rename, kFile), 3), kRoot, "DOCS"), false,
       ConflictCopy{"DOCS (conflict van laptop, 17-12-2026)"}},
      {"rename of a node that is gone", placed(based(op(1, OpKind::Rename, id(99)), 3), kRoot, "x"), false, Drop{}},
      {"modify against a remote modify", placed(based(op(1, OpKind::Modify, kFile), 1, 9), kRoot, "report.txt"),
       false, ConflictCopy{"report (conflict van laptop, 17-12-2026).txt"}},
      {"modify after only own modifies", placed(based(op(1, OpKind::Modify, kFile), 1, 9), kRoot, "report.txt"),
       true, ApplyMerged{bytes("report.txt"), kRoot}},
      {"modify on its base, same content", based(op(1, OpKind::Modify, kFile), 3, 7), false, Apply{}},
      {"modify to the server's content", based(op(1, OpKind::Modify, kFile), 1, 7), false, Drop{}},
      {"create file, node live, same content", content(op(1, OpKind::CreateFile, kFile), 7), false, Drop{}},
      {"create file, node live, other content", placed(content(op(1, OpKind::CreateFile, kFile), 9), kRoot, "r"),
       false, ConflictCopy{"report (conflict van laptop, 17-12-2026).txt"}},
      {"create file with a free name", placed(content(op(1, OpKind::CreateFile, kNew), 9), kRoot, "new.txt"), false,
       Apply{}},
      {"create file onto the same content", placed(content(op(1, OpKind::CreateFile, kNew), 7), kRoot, "REPORT.txt"),
       false, Drop{}},
      {"create file onto other content", placed(content(op(1, OpKind::CreateFile, kNew), 9), kRoot, "report.txt"),
       false, ConflictCopy{"report (conflict van laptop, 17-12-2026).txt"}},
      {"create folder onto a plain folder", placed(op(1, OpKind::CreateFolder, kNew), kRoot, "docs"), false,
       MergeInto{kDocs}},
      {"create folder onto a mount point", placed(op(1, OpKind::CreateFolder, kNew), kRoot, "Mount"), false,
       ConflictCopy{"Mount (conflict van laptop, 17-12-2026)"}},
      {"create mount onto a plain folder", placed(op(1, OpKind::CreateMount, kNew), kRoot, "Docs"), false,
       ConflictCopy{"Docs (conflict van laptop, 17-12-2026)"}},
      {"create folder of a live node", placed(op(1, OpKind::CreateFolder, kDocs), kRoot, "Docs"), false, Drop{}},
      {"create file under a file lands in the root", placed(content(op(1, OpKind::CreateFile, kNew), 9), kFile, "n"),
       false, Apply{}},
      {"delete of a node that is gone", op(1, OpKind::Delete, id(99)), false, Drop{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, since the author of versions 2 and 3 differs between cases.
    Tree tree;
    tree.folder(kDocs, kRoot, "Docs");
    // The last field makes this folder a mount point, which a created folder may not merge into.
    tree.add(TreeNode{kMount, kRoot, "Mount", core::NodeMeta::kKindFolder, 1, {}, id(0x77)});
    const auto& author = c.own_versions ? kMe : kOther;
    const auto& writer = c.own_versions ? kMyWriter : kOtherWriter;
    tree.version(file_v1, 1, kOther, kOtherWriter).version(file_v2, 2, author, writer);
    tree.version(file_v3, 3, author, writer);
    // Set directly, next to the history written by hand above: version only records history and
    // does not make the node live.
    tree.view.nodes[kFile] = Tree::node_view(file_v3);
    const auto run = resolve(tree, {c.row});
    EXPECT_EQ(run.of(1), c.want) << label(run.of(1));
  }
}

TEST(ConflictResolve, ConflictCopyOfAModifyContinuesUnderTheRecreatedId) {
  Tree tree;
  tree.file(kFile, kRoot, "report.txt", 7, 3);
  const auto row = based(op(11, OpKind::Modify, kFile), 1, 9);
  const auto run = resolve(tree, {row});
  // The id is derived from unit, node and operation id, so the test can compute the same one that
  // the batch hands out.
  const auto rid = recreated_id(kUnit, kFile, 11);
  EXPECT_EQ(run.resolved.effective.at(11), rid);
  // The remap sends the old id to the copy, so whatever is looked up through it afterwards lands
  // on the copy and not on the server's file.
  EXPECT_EQ(run.remap.apply(kFile), rid);
  EXPECT_FALSE(run.resolved.successors.contains(11));
  // The high half of byte 6 is 4 and the top two bits of byte 8 are 10, which gives the derived id
  // the form of a version 4 UUID.
  EXPECT_EQ(rid.bytes[6] & 0xF0, 0x40);
  EXPECT_EQ(rid.bytes[8] & 0xC0, 0x80);
  // Another operation on the same node gets another id, so two copies of one file cannot share a
  // node.
  EXPECT_NE(rid, recreated_id(kUnit, kFile, 12));
}

TEST(ConflictResolve, ModifyOfANodeGoneOnTheServer) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs");
  // Parent gone too: recreated without a place.
  auto lost = resolve(tree, {based(op(1, OpKind::Modify, kFile), 1, 9)});
  EXPECT_EQ(lost.of(1), Resolution{Recreate{}});
  EXPECT_TRUE(lost.resolved.successors.contains(1));
  // Placed: recreated under its name, or a copy beside what holds the name now.
  auto here = resolve(tree, {placed(based(op(1, OpKind::Modify, kFile), 1, 9), kDocs, "a.txt")});
  EXPECT_EQ(here.of(1), Resolution{Recreate{}});
  // Differs from a.txt in case only, and holds content 3 where the row brings 9, so the name is
  // taken by something else.
  tree.file(kNew, kDocs, "A.TXT", 3);
  auto taken = resolve(tree, {placed(based(op(1, OpKind::Modify, kFile), 1, 9), kDocs, "a.txt")});
  EXPECT_EQ(taken.of(1), (Resolution{ConflictCopy{"a (conflict van laptop, 17-12-2026).txt"}}));
  // The same row with content 3, which A.TXT already holds: nothing is left to send.
  auto same = resolve(tree, {placed(based(op(1, OpKind::Modify, kFile), 1, 3), kDocs, "a.txt")});
  EXPECT_EQ(same.of(1), Resolution{Drop{}});
}

TEST(ConflictResolve, RetriedModifyContinuesOnTheNodeItRecreatedBefore) {
  Tree tree;
  // Must use the operation id of the row below, 1, or the retry would not find this node.
  const auto rid = recreated_id(kUnit, kFile, 1);
  tree.file(rid, kRoot, "a.txt", 9, 4);
  for (const std::uint8_t successor : {0, 1}) {
    // The row still names the old node, but its base 4 is the version of the recreated one. Judged
    // against that node nothing has changed since, so it applies, even though the content is
    // equal, as for a modify on its base.
    auto row = based(op(1, OpKind::Modify, kFile), 4, 9);
    row.successor = successor;
    const auto run = resolve(tree, {row});
    EXPECT_EQ(run.of(1), Resolution{Apply{}});
    EXPECT_EQ(run.resolved.effective.at(1), rid);
    // The retry keeps the row's own successor flag: it is neither set nor cleared by continuing on
    // the recreated node.
    EXPECT_EQ(run.resolved.successors.contains(1), successor != 0);
  }
}

TEST(ConflictResolve, ContinuationsNestAtMost64Deep) {
  // Each recreated id is known, so every call continues once more.
  Tree tree;
  core::Id16 current = kFile;
  // Seventy links go past the limit of 64, so the search is cut off before the chain runs out, and
  // the operation is dropped.
  for (int i = 0; i < 70; ++i) {
    current = recreated_id(kUnit, current, 1);
    tree.trash(TreeNode{current, kRoot, "x", core::NodeMeta::kKindFile, 1, hash_of(1)});
  }
  const auto run = resolve(tree, {based(op(1, OpKind::Modify, kFile), 1, 9)});
  EXPECT_EQ(run.of(1), Resolution{Drop{}});
}

TEST(ConflictResolve, FolderIsDecidedBeforeTheFileInsideItEvenWithAHigherOpId) {
  Tree tree;
  const auto folder = placed(op(9, OpKind::CreateFolder, kNew), kRoot, "Nieuw");
  const auto inside = placed(content(op(3, OpKind::CreateFile, kNew2), 4), kNew, "x.txt");
  // The file comes first in the list and has the lower id, 3 against 9, so only its parent being
  // created by the other row can put the folder first.
  const auto run = resolve(tree, {inside, folder});
  ASSERT_EQ(run.resolved.resolutions.size(), 2u);
  EXPECT_EQ(run.resolved.resolutions[0].first, 9);
  EXPECT_EQ(run.resolved.resolutions[1].first, 3);
  EXPECT_EQ(run.of(3), Resolution{Apply{}});
}

// Each folder names the other as its parent, so no order puts both parents first. The batch must
// still end and decide both rows once. Starting at 1, its parent's create goes ahead of it and the
// way back to 1 is not taken again, which gives 2, 1.
TEST(ConflictResolve, CreatesUnderEachOtherAreBothDecided) {
  Tree tree;
  const auto a = placed(op(1, OpKind::CreateFolder, kNew), kNew2, "a");
  const auto b = placed(op(2, OpKind::CreateFolder, kNew2), kNew, "b");
  const auto run = resolve(tree, {a, b});
  ASSERT_EQ(run.resolved.resolutions.size(), 2u);
  EXPECT_EQ(run.resolved.resolutions[0].first, 2);
  EXPECT_EQ(run.resolved.resolutions[1].first, 1);
}

TEST(ConflictResolve, MergedFolderShowsTheExistingFolderAndTakesItsChildrenAlong) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs");
  tree.file(kFile, kDocs, "a.txt", 1);
  const auto folder = placed(op(1, OpKind::CreateFolder, kNew), kRoot, "DOCS");
  // Queued under kNew, a folder that will not exist once its create is merged. The parent has to
  // be followed to kDocs before the name is checked, or the clash with the a.txt there would be
  // missed.
  const auto inside = placed(content(op(2, OpKind::CreateFile, kNew2), 2), kNew, "a.txt");
  const auto run = resolve(tree, {folder, inside});
  EXPECT_EQ(run.of(1), (Resolution{MergeInto{kDocs}}));
  EXPECT_TRUE(run.resolved.successors.contains(1));
  EXPECT_EQ(run.resolved.effective.at(1), kDocs);
  // The file lands in the existing folder, where its name is taken.
  EXPECT_EQ(run.of(2), (Resolution{ConflictCopy{"a (conflict van laptop, 17-12-2026).txt"}}));
}

TEST(ConflictResolve, TwoCreatesOfOneNameGetACopyAndTheVacatedNameIsFree) {
  Tree tree;
  tree.file(kFile, kRoot, "a.txt", 1);
  // The delete frees a.txt for operation 2. Operation 3 then meets the name just taken, which
  // differs in case only, and content 3 is not content 2, so it becomes a copy that keeps its own
  // capital.
  const auto run = resolve(tree, {based(op(1, OpKind::Delete, kFile), 1),
                                  placed(content(op(2, OpKind::CreateFile, kNew), 2), kRoot, "a.txt"),
                                  placed(content(op(3, OpKind::CreateFile, kNew2), 3), kRoot, "A.txt")});
  EXPECT_EQ(run.of(1), Resolution{Apply{}});
  EXPECT_EQ(run.of(2), Resolution{Apply{}});
  EXPECT_EQ(run.of(3), (Resolution{ConflictCopy{"A (conflict van laptop, 17-12-2026).txt"}}));
}

TEST(ConflictResolve, RenameOfAFolderIntoItsOwnSubtreeIsRefused) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").folder(kNew, kDocs, "Sub");
  // kNew lies inside kDocs, so applying this would cut both off from the root in a loop.
  const auto run = resolve(tree, {placed(based(op(1, OpKind::Rename, kDocs), 1), kNew, "Docs")});
  EXPECT_TRUE(std::holds_alternative<RemoteWins>(run.of(1)));
}

TEST(ConflictResolve, RenameOfANodeDeletedInTheSameBatchIsDropped) {
  Tree tree;
  tree.file(kFile, kRoot, "a.txt", 1);
  // With the delete decided first, the rename finds its node gone and is dropped like a rename of
  // a node the server no longer has.
  const auto run = resolve(tree, {based(op(1, OpKind::Delete, kFile), 1),
                                  placed(based(op(2, OpKind::Rename, kFile), 1), kRoot, "b.txt")});
  EXPECT_EQ(run.of(1), Resolution{Apply{}});
  EXPECT_EQ(run.of(2), Resolution{Drop{}});
}

TEST(ConflictResolve, RestoreDecisions) {
  const TreeNode trashed{kFile, kDocs, "a.txt", core::NodeMeta::kKindFile, 4, hash_of(1)};
  {
    Tree tree;
    tree.folder(kDocs, kRoot, "Docs").trash(trashed);
    EXPECT_EQ(resolve(tree, {op(1, OpKind::Restore, kFile)}).of(1), Resolution{Apply{}});
    // Takes the name in another case. The restored file then gets its suffix after the whole name,
    // "a.txt (hersteld)", not before the extension as a conflict copy does.
    tree.file(kNew, kDocs, "A.TXT", 2);
    EXPECT_EQ(resolve(tree, {op(1, OpKind::Restore, kFile)}).of(1),
              (Resolution{ApplyMerged{bytes("a.txt (hersteld)"), kDocs}}));
    // The pair holds the node and its trashed version, 4. Once purged there is nothing to bring
    // back, so the name clash from the step before no longer matters.
    tree.view.purged.insert({kFile, 4});
    EXPECT_EQ(resolve(tree, {op(1, OpKind::Restore, kFile)}).of(1), Resolution{Drop{}});
  }
  {
    // Its folder is gone: it comes back in the root.
    Tree tree;
    tree.trash(trashed);
    EXPECT_EQ(resolve(tree, {op(1, OpKind::Restore, kFile)}).of(1),
              (Resolution{ApplyMerged{bytes("a.txt"), kRoot}}));
  }
}

// An operation on a file whose second version this device or another wrote: `base` is the version the operation
// was queued on, `moved` puts it in a move between units.
struct ChangedSinceBase {
  std::string what;
  bool own_change;
  bool moved;
  std::uint64_t base;
  Resolution want;
};

// Makes version 2 the live one, written by this device or the other as the case says, and returns
// the decision by value because the Run it comes from ends here.
Resolution over_second_version(const TreeNode& v1, const TreeNode& v2, const ChangedSinceBase& c, OutboxRow row) {
  Tree tree;
  tree.version(v1, 1, kOther, kOtherWriter)
      .version(v2, 2, c.own_change ? kMe : kOther, c.own_change ? kMyWriter : kOtherWriter);
  tree.view.nodes[kFile] = Tree::node_view(v2);
  // Replaces any base the row was built with, so one row can serve all cases of a table.
  row.base_version = c.base;
  auto context = mine();
  if (c.moved) context.moved_ops.insert(row.op_id);
  return resolve(tree, {row}, context).of(row.op_id);
}

TEST(ConflictDeletes, FileDeleteChecksWhoChangedItSinceTheBase) {
  const TreeNode v1{kFile, kRoot, "a.txt", core::NodeMeta::kKindFile, 1, hash_of(1)};
  const TreeNode v2{kFile, kRoot, "a.txt", core::NodeMeta::kKindFile, 2, hash_of(2)};
  // A refusal carries both names: the one in the queued row and the one on the server. They differ
  // here so that a swap would show.
  const auto refused = RemoteWins{"Een ander heeft dit bestand intussen gewijzigd; het is niet verwijderd.",
                                  "queued.txt", "a.txt"};
  // Base 2 is the live version, so nothing came after it; base 1 leaves version 2 to be judged by
  // its author. An own change lets the delete through, except in a move, where it refuses just as
  // another device's change does.
  const std::vector<ChangedSinceBase> cases = {
      {"nobody changed it", false, false, 2, Apply{}},
      {"another device changed it", false, false, 1, refused},
      {"only this device changed it", true, false, 1, Apply{}},
      {"part of a move, own change", true, true, 1, refused},
      {"part of a move, unchanged", false, true, 2, Apply{}},
  };
  auto row = op(5, OpKind::Delete, kFile);
  row.name = bytes("queued.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(over_second_version(v1, v2, c, row), c.want);
  }
}

// A move's modify onto the copy an earlier move left carries the source's content. A change this device made to
// the copy since is an edit of its own, not an earlier state of that content: it stays, and the moved content
// lands beside it as a conflict copy.
TEST(ConflictResolve, AMovesModifyNeverOverwritesThisDevicesOwnChangeOfTheCopy) {
  const TreeNode v1{kFile, kRoot, "report.txt", core::NodeMeta::kKindFile, 1, hash_of(5)};
  const TreeNode v2{kFile, kRoot, "report.txt", core::NodeMeta::kKindFile, 2, hash_of(7)};
  const auto beside = ConflictCopy{"report (conflict van laptop, 17-12-2026).txt"};
  const std::vector<ChangedSinceBase> cases = {
      {"only this device changed it", true, false, 1, ApplyMerged{bytes("report.txt"), kRoot}},
      {"part of a move, own change", true, true, 1, beside},
      {"part of a move, another device's change", false, true, 1, beside},
      {"part of a move, unchanged", false, true, 2, Apply{}},
  };
  // Content 9 equals neither version's content (5 and 7), so no case can end early as already
  // being on the server.
  const auto row = placed(based(op(5, OpKind::Modify, kFile), 1, 9), kRoot, "report.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = over_second_version(v1, v2, c, row);
    EXPECT_EQ(got, c.want) << label(got);
  }
}

// A create that is part of a move between units never counts another node of the same name and content as
// itself: that node may be the item's own earlier place, on its way out with another move. Its own node, already
// live after a retry, still drops it.
TEST(ConflictResolve, AMovesCreateLandsBesideTheSameContentUnderItsName) {
  struct Case {
    std::string what;
    core::Id16 node;
    bool moved;
    Resolution want;
  };
  // All rows carry content 7, the same as report.txt. The first two differ only in belonging to a
  // move, which turns the drop into a copy; the third names the live node itself, and there the
  // move makes no difference.
  const std::vector<Case> cases = {
      {"plain create onto the same content", kNew, false, Drop{}},
      {"a move's create onto the same content", kNew, true,
       ConflictCopy{"report (conflict van laptop, 17-12-2026).txt"}},
      {"a move's create retried onto its own node", kFile, true, Drop{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    tree.file(kFile, kRoot, "report.txt", 7, 3);
    auto context = mine();
    // This is the operation id of the row below; with another number the case would silently test
    // a plain create.
    if (c.moved) context.moved_ops.insert(5);
    const auto row = placed(content(op(5, OpKind::CreateFile, c.node), 7), kRoot, "report.txt");
    const auto run = resolve(tree, {row}, context);
    EXPECT_EQ(run.of(5), c.want) << label(run.of(5));
  }
}

TEST(ConflictDeletes, FolderDeleteWithAChangedFileInsideRefusesBoth) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").folder(kNew, kDocs, "Inner").file(kFile, kNew, "a.txt", 1, 3);
  // The file's delete is based on 2 while the server has version 3 from another device. That one
  // change also holds back Inner and Docs, since neither can go while the file stays.
  const auto run = resolve(tree, {based(op(1, OpKind::Delete, kDocs), 1), based(op(2, OpKind::Delete, kNew), 1),
                                  based(op(3, OpKind::Delete, kFile), 2)});
  const std::string folder_text = "Een ander heeft intussen iets in deze map gewijzigd; de map is niet verwijderd.";
  // These rows carry no name of their own, so the server's name stands in both places.
  EXPECT_EQ(run.of(1), (Resolution{RemoteWins{folder_text, "Docs", "Docs"}}));
  EXPECT_EQ(run.of(2), (Resolution{RemoteWins{folder_text, "Inner", "Inner"}}));
  EXPECT_EQ(run.of(3), (Resolution{RemoteWins{folder_text, "a.txt", "a.txt"}}));
  // With the file unchanged all three go, deepest first.
  const auto clean = resolve(tree, {based(op(1, OpKind::Delete, kDocs), 1), based(op(2, OpKind::Delete, kNew), 1),
                                    based(op(3, OpKind::Delete, kFile), 3)});
  for (const std::int64_t op_id : {1, 2, 3}) EXPECT_EQ(clean.of(op_id), Resolution{Apply{}});
}

TEST(ConflictDeletes, FolderDeleteIsRefusedWhenTheBatchPutsSomethingInIt) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").file(kFile, kRoot, "a.txt", 1);
  // The create counts although it has not reached the server: the folder is empty there, yet
  // deleting it would take away the place where n.txt is to land.
  const auto create = resolve(tree, {based(op(1, OpKind::Delete, kDocs), 1),
                                     placed(content(op(2, OpKind::CreateFile, kNew), 2), kDocs, "n.txt")});
  EXPECT_TRUE(std::holds_alternative<RemoteWins>(create.of(1)));
  EXPECT_EQ(create.of(2), Resolution{Apply{}});
  const auto moved_in = resolve(tree, {based(op(1, OpKind::Delete, kDocs), 1),
                                       placed(based(op(2, OpKind::Rename, kFile), 1), kDocs, "a.txt")});
  EXPECT_TRUE(std::holds_alternative<RemoteWins>(moved_in.of(1)));
  EXPECT_EQ(moved_in.of(2), Resolution{Apply{}});
}

TEST(ConflictDeletes, DeleteOfACreatedFolderDropsEverythingInsideAndFreesItsNames) {
  Tree tree;
  // Operations 1 to 3 cancel out within the batch, so none of them has to be sent. The folder's
  // name is given up as well; otherwise "a" would collide with "A" in operation 4.
  const auto run = resolve(tree, {placed(op(1, OpKind::CreateFolder, kNew), kRoot, "A"),
                                  placed(content(op(2, OpKind::CreateFile, kNew2), 2), kNew, "x"),
                                  op(3, OpKind::Delete, kNew),
                                  placed(op(4, OpKind::CreateFolder, id(7)), kRoot, "a")});
  for (const std::int64_t op_id : {1, 2, 3}) EXPECT_EQ(run.of(op_id), Resolution{Drop{}}) << op_id;
  EXPECT_EQ(run.of(4), Resolution{Apply{}});
}

TEST(ConflictNames, AllConflictNamesTakenGivesTheLastOne) {
  // 100 000 taken candidates under one folder, plus the name itself.
  Tree tree;
  // Content 1 differs from the create's 2, so the create cannot be dropped and needs a conflict
  // name.
  tree.file(id(10), kRoot, "a", 1);
  for (std::uint32_t n = 1; n <= 100000; ++n) {
    core::Id16 node;
    node.bytes[0] = 0x20;
    // Spreads the counter over four bytes, lowest first, so that every node gets its own id:
    // 100000 becomes A0 86 01 00.
    for (int b = 0; b < 4; ++b) node.bytes[12 + b] = static_cast<std::uint8_t>(n >> (8 * b));
    tree.view.nodes[node] = Tree::node_view(TreeNode{node, kRoot, client::chain::conflict_name("a", kDevice, kDate, n),
                                                      core::NodeMeta::kKindFile, 1, hash_of(1)});
  }
  const auto run = resolve(tree, {placed(content(op(1, OpKind::CreateFile, kNew), 2), kRoot, "a")});
  // The search ends at 100000 and returns that name although it is taken too, rather than going on
  // without end.
  EXPECT_EQ(run.of(1), (Resolution{ConflictCopy{"a (conflict van laptop, 17-12-2026, 100000)"}}));
}

TEST(ConflictPlacement, WhereAnItemLands) {
  Tree tree;
  tree.folder(kDocs, kRoot, "Docs").file(kFile, kRoot, "a", 1);
  tree.add(TreeNode{kMount, kRoot, "M", core::NodeMeta::kKindFolder, 1, {}, id(0x77)});
  Remap remap;
  // kNew is not in the tree. It is accepted as a parent because the keep set below names it, while
  // id(99), which is in neither, falls back to the root.
  remap.set(id(40), kNew);
  const std::set<core::Id16> keep{kNew};
  const std::set<core::Id16> gone{kDocs};
  // No parent stays no parent; the root replaces only a parent that was given and cannot be used.
  EXPECT_EQ(placement(tree.view, remap, keep, {}, std::nullopt), std::nullopt);
  EXPECT_EQ(placement(tree.view, remap, keep, {}, id(40)), kNew);
  EXPECT_EQ(placement(tree.view, remap, keep, {}, kDocs), kDocs);
  // The gone set overrules the tree: kDocs is still live there, but nothing may land in it any
  // more.
  EXPECT_EQ(placement(tree.view, remap, keep, gone, kDocs), kRoot);
  EXPECT_EQ(placement(tree.view, remap, keep, {}, kFile), kRoot);
  EXPECT_EQ(placement(tree.view, remap, keep, {}, kMount), kRoot);
  EXPECT_EQ(placement(tree.view, remap, keep, {}, id(99)), kRoot);
}

TEST(ConflictRemap, ChainsEndAtSixtyFourSteps) {
  Remap remap;
  // Links 0 to 1, 1 to 2 and so on up to 100, longer than the limit. Following it from 0 stops
  // after 64 steps, at 64.
  for (std::uint8_t i = 0; i < 100; ++i) remap.set(id(i), id(static_cast<std::uint8_t>(i + 1)));
  EXPECT_EQ(remap.apply(id(0)), id(64));
  // An id that maps to itself must not keep apply going; it comes back unchanged.
  remap.set(id(200), id(200));
  EXPECT_EQ(remap.apply(id(200)), id(200));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
