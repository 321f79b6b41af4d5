/*
 * Checks how a move of an item from one unit to another is planned, before anything is written.
 * The fixture fills a store with two units, a test changes some rows, and plan_in then reads them
 * and returns either a plan or an error. A plan lists one component per item, parents first, with
 * the id, parent and name it gets in the target. The tests cover refusals and their order, the
 * item limit, when an item may keep its id (a fast move), and when the copy left by an earlier
 * move is used again. The last test covers the small helpers behind the link, rotation and
 * membership conditions.
 */
#include "engine/across/moves_plan.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/moves/moves_settle.h"
#include "engine/moves_plan_fixture.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::engine::across::test {
namespace {

using outbox::OpKind;
using outbox::OpState;

// Writes an id as an SQL blob literal, two digits per byte with the high half first, so byte 0x1F
// becomes 1F.
std::string hex(const core::Id16& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "x'";
  for (auto b : id.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out + "'";
}

// Keeps the order of the plan, so a test can check that parents precede their children.
std::vector<core::Id16> sources(const Plan& plan) {
  std::vector<core::Id16> ids;
  for (const auto& component : plan.components) ids.push_back(component.row.node_id);
  return ids;
}

// A missing node fails the test without stopping it. The first component is returned then because
// a reference is needed, so the plan must not be empty.
const Component& component_of(const Plan& plan, const core::Id16& node) {
  for (const auto& component : plan.components) {
    if (component.row.node_id == node) return component;
  }
  ADD_FAILURE() << "no component";
  return plan.components.front();
}

TEST_F(PlanTest, ATreeIsPlannedParentsFirstUnderTheDestination) {
  set_info(kSource, "{kapot");  // no fast moves: every item gets a fresh id
  // The new name applies to the moved item itself; the items below it keep their own names, as kA
  // shows.
  auto plan_or = plan({kSource, kFolder}, {kTarget, kDest}, std::set<core::Id16>{}, bytes("nieuw"));
  ASSERT_TRUE(plan_or.has_value()) << plan_or.error().message();
  const Plan& p = *plan_or;
  EXPECT_EQ(p.source.folder_id, kSource);
  EXPECT_EQ(p.target.folder_id, kTarget);
  EXPECT_EQ(p.target_generation, 1u);
  // A child's parent is the new id of the folder above it, so that folder has to come first in the
  // list.
  EXPECT_EQ(sources(p), (std::vector<core::Id16>{kFolder, kA, kB, kSub, kC}));
  const Component& top = p.components.front();
  EXPECT_EQ(top.parent, kDest);
  EXPECT_EQ(top.name, bytes("nieuw"));
  EXPECT_EQ(component_of(p, kA).parent, top.new_id);
  EXPECT_EQ(component_of(p, kA).name, bytes("a"));
  EXPECT_EQ(component_of(p, kC).parent, component_of(p, kSub).new_id);
  std::set<core::Id16> ids;
  for (const auto& component : p.components) {
    EXPECT_FALSE(component.fast);
    EXPECT_FALSE(component.copy.has_value());
    EXPECT_NE(component.new_id, component.row.node_id);
    EXPECT_TRUE(component.wrapped_key.empty());
    EXPECT_FALSE(component.spool_name.has_value());
    ids.insert(component.new_id);
  }
  // The set drops duplicates, so equal sizes mean that no two items were given the same new id.
  EXPECT_EQ(ids.size(), p.components.size());
}

// Each case starts from the plain fixture, makes one change and expects one particular error.
TEST_F(PlanTest, RefusesWhatCannotMoveWithItsOwnError) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    ItemId item;
    ItemId destination;
    SyncError expected;
  };
  const ItemId folder{kSource, kFolder};
  const ItemId dest{kTarget, kDest};
  const core::Id16 stranger = id(0xBB);
  const Case cases[] = {
      {"the unit's root", [] {}, {kSource, kRoot}, dest, invalid(kRootMove)},
      {"no such item", [] {}, {kSource, id(0x7F)}, dest, SyncError::not_found()},
      {"a trashed item", [this] { change(kSource, kA, [](auto& r) { r.trashed = true; }); },
       {kSource, kA}, dest, SyncError::not_found()},
      {"a mount point", [this] { change(kSource, kA, [&](auto& r) { r.mount = kTarget; }); },
       {kSource, kA}, dest, invalid(kMountInside)},
      {"a mount point deep inside",
       [this] { change(kSource, kC, [&](auto& r) { r.mount = kTarget; }); }, folder, dest,
       invalid(kMountInside)},
      {"a destination in the same unit", [] {}, folder, {kSource, kRoot}, invalid(kSameUnit)},
      {"a queued rename inside",
       [this] { op(kSource, kB, OpKind::Rename, OpState::Queued); }, folder, dest,
       SyncError::busy(kSource)},
      {"a queued create under a folder inside",
       [this] {
         // The new file has no node row yet. It is tied to the moved tree just by its parent kSub,
         // so looking for open work by node id alone would miss it.
         op(kSource, id(0x7E), OpKind::CreateFile, OpState::Queued,
              [&](outbox::OutboxRow& r) { r.parent_id = kSub; });
       },
       folder, dest, SyncError::busy(kSource)},
      {"a corrupt file", [this] { change(kSource, kC, [](auto& r) { r.corrupt = true; }); }, folder,
       dest, SyncError::corrupt(kSource, kC, 3)},
      {"a blocked source",
       [this] { sql("UPDATE folders SET tamper = 'x' WHERE is_root = 1"); }, folder, dest,
       SyncError::blocked(kSource)},
      {"a read-only target", [this] { sql("UPDATE folders SET read_only = 1 WHERE is_root = 0"); },
       folder, dest, SyncError::read_only(kTarget)},
      {"a target the user may only view",
       [this] {
         // The snapshot is written again with another owner, leaving the user as a viewer. Being a
         // member makes the target known but read-only, whereas a non-member gets unavailable in
         // the next case.
         unit(kTarget, false, {{id(0xBB), core::Role::Owner}, {kUser, core::Role::Viewer}}, kTargetRoot,
                id(0xBB));
       },
       folder, dest, SyncError::read_only(kTarget)},
      {"a target the user is no member of",
       [&, this] { unit(kTarget, false, {{stranger, core::Role::Owner}}, kTargetRoot, stranger); },
       folder, dest, SyncError::unavailable(kTarget)},
      {"an unreadable target snapshot", [this] { sql("UPDATE folders SET snapshot = x'00' WHERE is_root = 0"); },
       folder, dest, SyncError::unavailable(kTarget)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the tables before the fixture is built again. A queued operation left from an
    // earlier case would otherwise answer busy in the later ones.
    TearDown();
    sql("DELETE FROM outbox; DELETE FROM nodes; DELETE FROM folders;");
    SetUp();
    c.arrange();
    auto result = plan(c.item, c.destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.expected.kind());
    // The kind alone is not enough: moving a root, a mount point or into the same unit all give an
    // invalid error and differ just in the message.
    EXPECT_EQ(result.error().message(), c.expected.message());
  }
}

// A corrupt file stops a move, as the cases above show, but a corrupt folder does not.
TEST_F(PlanTest, ACorruptFolderMovesAndTheBusyCheckComesBeforeTheTarget) {
  change(kSource, kSub, [](auto& r) { r.corrupt = true; });
  EXPECT_TRUE(plan({kSource, kFolder}, {kTarget, kDest}).has_value());
  op(kSource, kB, OpKind::Rename, OpState::Queued);
  sql("UPDATE folders SET read_only = 1 WHERE is_root = 0");
  // Both reasons to refuse hold now, and the open work in the source is the one reported.
  auto result = plan({kSource, kFolder}, {kTarget, kDest});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), SyncError::busy(kSource).message());
}

// The limit counts the moved folder too.
TEST_F(PlanTest, AMoveCarriesAtMostOneHundredThousandItems) {
  const core::Id16 big = id(0x30);
  folder(kSource, big, kRoot, "groot");
  // All rows go into one transaction, and the first insert that fails ends it with its error.
  ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
    auto row = store::tables::test::node(kSource, big);
    row.parent_id = big;
    row.key_generation = 1;
    // Counting from 1 gives kMaxMoveItems - 1 children, which together with the folder itself make
    // exactly kMaxMoveItems.
    for (std::uint32_t i = 1; i < kMaxMoveItems; ++i) {
      row.node_id = core::Id16{};
      // The counter fills bytes 4 to 7, which makes each child's id different while the rest of
      // the row is reused.
      std::memcpy(row.node_id.bytes.data() + 4, &i, sizeof i);
      row.node_id.bytes[0] = 0x31;
      if (auto done = store::tables::upsert_node(t, row); !done) return done;
    }
    return {};
  }));
  auto full = plan({kSource, big}, {kTarget, kDest});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->components.size(), kMaxMoveItems);

  // One item more than the limit is refused as a whole; the plan is not cut short.
  file(kSource, id(0x3F), big, "een te veel", 1);
  auto over = plan({kSource, big}, {kTarget, kDest});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), kTooMany);
  // Trashed items are neither moved nor counted.
  change(kSource, id(0x3F), [](auto& r) { r.trashed = true; });
  EXPECT_TRUE(plan({kSource, big}, {kTarget, kDest}).has_value());
}

TEST_F(PlanTest, FastMovesKeepIdsWhereEveryConditionHolds) {
  // kB is named by a file link.
  const Plan p = planned({kSource, kFolder}, std::set<core::Id16>{kB});
  // A fast item keeps its id in the target, so new_id equals the source id.
  EXPECT_TRUE(component_of(p, kFolder).fast);
  EXPECT_EQ(component_of(p, kFolder).new_id, kFolder);
  EXPECT_TRUE(component_of(p, kA).fast);
  EXPECT_EQ(component_of(p, kA).new_id, kA);
  // A file that a link points to gets a new id, and this does not hold back the folder above it or
  // the file beside it.
  EXPECT_FALSE(component_of(p, kB).fast);
  EXPECT_NE(component_of(p, kB).new_id, kB);
  EXPECT_EQ(component_of(p, kA).parent, kFolder);

  // Without a link list no file moves fast; folders still may.
  const Plan unknown = planned({kSource, kFolder}, std::nullopt);
  // An absent list differs from an empty one: it means the links are not known, so any file might
  // have one.
  EXPECT_TRUE(component_of(unknown, kSub).fast);
  EXPECT_FALSE(component_of(unknown, kA).fast);
  EXPECT_FALSE(component_of(unknown, kC).fast);
}

// In the untouched fixture the whole tree moves fast, so each case shows that its single change is
// enough to deny it.
TEST_F(PlanTest, EachConditionOfAFastMoveCanDenyIt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool whole_move;  // denies every item, not only kA
  };
  // Conditions on a unit deny the move for the whole tree. Conditions on an item deny it for kA,
  // while its neighbour kB still moves fast.
  const Case cases[] = {
      {"the source is not the root unit", [this] { sql("UPDATE folders SET is_root = 0"); }, true},
      {"rotation pending in the source",
       [this] {
         client::api::FolderInfo info;
         info.rotation_required = true;
         set_info(kSource, client::api::write_folder_info(info));
       },
       true},
      {"unreadable info of the target", [this] { set_info(kTarget, "[]"); }, true},
      {"a shared source",
       [this] {
         // A second member in either unit is enough, even one who may only view, as the target
         // case shows.
         unit(kSource, true, {{kUser, core::Role::Owner}, {id(0xBB), core::Role::Editor}}, kRoot);
       },
       true},
      {"a shared target",
       [this] {
         unit(kTarget, false, {{kUser, core::Role::Owner}, {id(0xBB), core::Role::Viewer}}, kTargetRoot);
       },
       true},
      {"the id in a third unit",
       [this] {
         // The operation is already done, yet its row still ties kA's id to another unit, and that
         // is enough.
         add_unit(id(0x5F));
         op(id(0x5F), kA, OpKind::Rename, OpState::Done);
       },
       false},
      {"an appended file", [this] { change(kSource, kA, [](auto& r) { r.appended = true; }); }, false},
      {"an old key generation",
       [this] { change(kSource, kA, [](auto& r) { r.key_generation = 0; }); }, false},
      {"the id taken in the target",
       [this] {
         // A version row under the id counts as taken, even without a node row in the target.
         put(store::tables::test::version(kTarget, kA, 4));
       },
       false},
      {"the id a remap target in the target",
       [this] {
         // Remaps id 0x77 to kA within the target, so kA is already in use there as the place
         // another id leads to.
         sql("INSERT INTO remaps (folder_id, from_id, to_id) VALUES (" + hex(kTarget) + ", " + hex(id(0x77)) +
               ", " + hex(kA) + ")");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    // Versions and remaps are cleared as well, because two of the cases write to them and the
    // fixture does not reset them.
    sql("DELETE FROM outbox; DELETE FROM nodes; DELETE FROM versions; DELETE FROM folders; DELETE FROM remaps;");
    SetUp();
    c.arrange();
    const Plan p = planned({kSource, kFolder});
    EXPECT_FALSE(component_of(p, kA).fast);
    EXPECT_NE(component_of(p, kA).new_id, kA);
    // kB is the control: it loses its fast move exactly when the condition concerns the whole
    // move.
    EXPECT_EQ(component_of(p, kB).fast, !c.whole_move);
  }
}

TEST_F(PlanTest, AnEarlierCommittedMoveIsReused) {
  earlier_move(kA, id(0x50), 0xA1);  // same content
  earlier_move(kB, id(0x51), 0xEE);  // other content
  // A move still planned (its create not committed) is no copy.
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return store::tables::plan_moved(t, {kSource, kC}, {kTarget, id(0x52)}); }));
  // The file sits under the planned id with the same content as kC, so only the missing commit
  // keeps it from being taken as the copy.
  file(kTarget, id(0x52), kDest, "c", 0xC1);

  const Plan p = planned({kSource, kFolder});
  const Component& a = component_of(p, kA);
  // The copy already has kA's content, so the component points at it under the copy's id and is
  // not marked as differing.
  ASSERT_TRUE(a.copy.has_value());
  EXPECT_EQ(a.new_id, id(0x50));
  EXPECT_FALSE(a.copy_differs);
  EXPECT_FALSE(a.fast);
  const Component& b = component_of(p, kB);
  ASSERT_TRUE(b.copy.has_value());
  EXPECT_TRUE(b.copy_differs);
  // The base is what the earlier create left behind, version 3 with content 0xEE, not whatever the
  // copy holds at the time of planning.
  EXPECT_EQ(b.copy_base, (store::tables::LeftByMove{3, hash(0xEE)}));
  EXPECT_EQ(b.new_id, id(0x51));
  EXPECT_FALSE(b.fast);  // a copy under another id never moves fast
  EXPECT_FALSE(component_of(p, kC).copy.has_value());

  // A copy with open work stops the whole planning, naming the target.
  op(kTarget, id(0x51), OpKind::Rename, OpState::Queued);
  // The queued rename is on kB's copy, outside the moved tree, and still blocks the plan for the
  // whole folder.
  auto busy = plan({kSource, kFolder}, {kTarget, kDest});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), SyncError::busy(kTarget).message());
}

// A move that went through handed the item over to its copy, which lives on (and may have changed since): the
// item back at the source, restored from the trash, moves as a new item beside the copy instead of onto it.
TEST_F(PlanTest, AnItemBackAfterItsMoveWentThroughMovesAsANewItem) {
  earlier_move(kA, id(0x50), 0xA1);
  earlier_move(kB, id(0x51), 0xEE);
  ASSERT_TRUE(tx([&](store::WriteTx& t) -> Result<void> {
    // A newer move of kB without any operations has nothing left to wait for, so it is finalized
    // at once. kA gets no such move and serves as the contrast.
    auto move_id = store::tables::insert_move(t, {kSource, kB}, kTarget, 10);
    if (!move_id) return std::unexpected(move_id.error());
    return moves::finalize_if_settled(t, *move_id, EventSink{});
  }));

  const Plan p = planned({kSource, kFolder});
  EXPECT_TRUE(component_of(p, kA).copy.has_value());  // its move never ended: the copy is still its own
  const Component& b = component_of(p, kB);
  EXPECT_FALSE(b.copy.has_value());
  EXPECT_NE(b.new_id, id(0x51));
}

// Without a landed version the fixture stores the earlier create as a conflict won by the same
// content on the server.
TEST_F(PlanTest, ADifferingCopyWithoutTheVersionItsMoveMadeIsNotOverwritten) {
  // Both earlier creates landed on content that was already there, so neither names a version of its own.
  earlier_move(kA, id(0x50), 0xA1, std::nullopt);  // same content
  earlier_move(kB, id(0x51), 0xEE, std::nullopt);  // other content
  const Plan p = planned({kSource, kFolder});
  const Component& a = component_of(p, kA);
  // Equal content needs no write, so this copy can be used again even though its version is
  // unknown.
  ASSERT_TRUE(a.copy.has_value());
  EXPECT_EQ(a.new_id, id(0x50));
  // A modify could only build on the copy's current version and would hide whatever changed there since.
  const Component& b = component_of(p, kB);
  EXPECT_FALSE(b.copy.has_value());
  EXPECT_FALSE(b.copy_differs);
  EXPECT_NE(b.new_id, id(0x51));
}

// Each helper decides one condition of a fast move, and in doubt gives the answer that denies it.
TEST(MoveHelpersTest, LinksRotationAndPrivacy) {
  using client::api::LinkInfo;
  auto link = [](std::string kind, std::optional<core::Id16> node) {
    LinkInfo info;
    info.kind = std::move(kind);
    info.node_id = node;
    return info;
  };
  int unknown = 0;
  EventSink sink = [&](Level, std::string_view message, std::span<const Field>) {
    if (message == "onbekende link; elk bestand gaat de oude weg") ++unknown;
  };
  // No links gives an empty set, which is a known answer and unlike the absent result further
  // down.
  EXPECT_EQ(file_link_nodes({}, sink), std::set<core::Id16>{});
  // Folder links are passed over, even one without a node id, and are not reported as unknown.
  const std::vector<LinkInfo> known{link("folder", id(1)), link("file", id(2)), link("folder", std::nullopt)};
  EXPECT_EQ(file_link_nodes(known, sink), std::set<core::Id16>{id(2)});
  EXPECT_EQ(unknown, 0);
  // One link that cannot be placed voids the whole answer, although the list also has a good one.
  // The kind is compared exactly, so File with a capital is unknown.
  for (const auto& odd : {link("app", id(3)), link("file", std::nullopt), link("File", id(3))}) {
    const std::vector<LinkInfo> links{link("file", id(2)), odd};
    EXPECT_FALSE(file_link_nodes(links, sink).has_value());
  }
  EXPECT_EQ(unknown, 3);

  client::api::FolderInfo info;
  EXPECT_FALSE(rotation_pending(client::api::write_folder_info(info)));
  info.rotation_required = true;
  EXPECT_TRUE(rotation_pending(client::api::write_folder_info(info)));
  // Info without the rotation field, or no info at all, counts as pending, so a missing answer
  // does not permit a fast move.
  EXPECT_TRUE(rotation_pending("{}"));
  EXPECT_TRUE(rotation_pending(""));

  core::FolderState state;
  state.owner = id(1);
  state.members = {{id(1), core::Role::Owner}};
  EXPECT_TRUE(only_reader(state, id(1)));
  EXPECT_FALSE(only_reader(state, id(2)));
  // The owner field still names this user, but the role in the member list is Editor, and that
  // decides.
  state.members = {{id(1), core::Role::Editor}};
  EXPECT_FALSE(only_reader(state, id(1)));
  state.members = {{id(1), core::Role::Owner}, {id(2), core::Role::Viewer}};
  EXPECT_FALSE(only_reader(state, id(1)));

  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  EXPECT_TRUE(same_key(a, b));
  // Differs in the last byte alone, so a comparison that stopped early would not see it.
  b[31] = 1;
  EXPECT_FALSE(same_key(a, b));
  EXPECT_EQ(no_key().message(), kNoKey);
}

}  // namespace
}  // namespace kestrove::sync::engine::across::test
