// Items: the children of a folder with orphans and pending creates, mount points, the trash, the display
// parent, the state of an id and the item of a pending create, on the intake fixture's small tree.
#include <gtest/gtest.h>

#include "kestrove/core/node.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/intake_fixture.h"
#include "engine/items/intake_read.h"
#include "engine/items/items.h"
#include "store/model/codecs.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

// The JSON is put together by hand, which works without escaping because a UUID text holds no
// quotes. The version is what the tests weigh against a folder's known_seq: 9 against 3 is still
// to be pulled, 2 against 3 has been passed.
std::string landed_outcome_at(const core::Id16& unit, const core::Id16& node, std::uint64_t version) {
  return R"({"folder_id":")" + unit.to_uuid_text() + R"(","kind":"done","node_id":")" + node.to_uuid_text() +
         R"(","version":)" + std::to_string(version) + "}";
}

std::vector<core::Id16> nodes_of(const std::vector<Item>& items) {
  std::vector<core::Id16> out;
  for (const auto& item : items) out.push_back(item.id.node_id);
  return out;
}

// Writes rows straight into the store and the outbox, so a test can set up states such as a
// finished create or a trashed origin without running the operations that lead there.
class ItemsTest : public IntakeTest {
 protected:
  // Queues a create in unit_ and returns its op id, which a test needs when another table has to
  // refer to the operation. The outcome is only given for rows in state Done.
  std::int64_t create(OpKind kind, const core::Id16& node, const core::Id16& parent, OpState state,
                      std::string_view name = "nieuw", std::optional<std::string> outcome = {}) {
    // A mount needs the unit it shows as well, here always other_. The trailing 5 is the time of
    // the operation, which a pending item later reports as its modified_ms.
    auto row = kind == OpKind::CreateMount ? OutboxRow::make_mount(unit_, node, other_, 5)
                                           : OutboxRow::make(unit_, node, kind, 5);
    row.parent_id = parent;
    row.name = std::vector<std::uint8_t>(name.begin(), name.end());
    row.state = state;
    row.outcome_json = std::move(outcome);
    return insert(row);
  }
  // A version row of the node whose meta opens under the unit's ring (when `opens`) with `size`.
  void put_version(const core::Id16& unit, const core::Id16& node, std::uint64_t seq, std::uint64_t size,
                   bool opens = true) {
    // The asserts in this helper need a function returning void, and a failing one leaves only the
    // helper, not the test that called it.
    auto& random = core::system_random();
    const auto key = core::NodeKey::generate(random);
    core::NodeMeta meta;
    meta.name = "v";
    meta.parent_id = root_;
    // The size also sets the modification time, so one number identifies the meta that was opened:
    // size 30 gives modified_ms 1030.
    meta.size = size;
    meta.modified_ms = 1000 + size;
    // The meta is sealed for the same unit, node and seq that go into the row below; keep the two
    // in step when changing either.
    auto blob = core::node::seal_node_meta(meta, key, unit, node, seq, random);
    ASSERT_TRUE(blob.has_value());
    store::tables::VersionRow version;
    version.folder_id = unit;
    version.node_id = node;
    version.seq = seq;
    // A zeroed blob of the same length stands in the row like a real one but does not open, which
    // gives a corrupt version next to readable ones of the same node.
    version.meta_blob = opens ? *blob : std::vector<std::uint8_t>(blob->size(), 0);
    version.author = ana_.user;
    version.timestamp_ms = 50 + static_cast<std::int64_t>(seq);
    // A unit without a ring has no key to wrap the node key under, so its row gets filler bytes
    // instead. The meta blob itself is still properly sealed, yet nothing can reach the key that
    // opens it.
    if (rings_.contains(unit)) {
      version.wrapped_node_key = core::node::wrap_node_key(key.key.view(), rings_.at(unit).current(), unit, node, random);
    } else {
      version.wrapped_node_key.assign(78, 1);
    }
    version.wrap_generation = 1;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::put_version(tx, version); }));
  }
  // Writes one move record, old place first and new place second. Following versions back reads it
  // from new to old, moved_to from old to new.
  void moved(const model::ItemId& from, const model::ItemId& to, std::int64_t at_ms) {
    sql("INSERT INTO moved (old_folder, old_node, new_folder, new_node, at_ms) VALUES (X'" + hex(from.folder_id) +
        "', X'" + hex(from.node_id) + "', X'" + hex(to.folder_id) + "', X'" + hex(to.node_id) + "', " +
        std::to_string(at_ms) + ")");
  }
  // Gives the bare digits that an SQL blob literal X'...' takes, two for each byte; the UUID text,
  // with its hyphens, would not do there.
  static std::string hex(const core::Id16& value) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto byte : value.bytes) {
      // The high half comes first: 0xE1 gives 14 and then 1, so "e1".
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out;
  }
  // Names the unit whose root is the top of the whole tree. It is stored as UUID text, so a test
  // can also put text there that is no id at all.
  void set_root_folder(const core::Id16& unit) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
      return store::tables::set_meta(tx, kMetaRootFolder, unit.to_uuid_text());
    }));
  }
};

TEST_F(ItemsTest, TheRootListsItsChildrenThenTheOrphansBeneathDeadAncestors) {
  // The orphans get ids from 0xE0 up, which lets the loop below tell them from the fixture's own
  // nodes. A new orphan in this test has to keep to that range.
  const auto under_trash = id(0xE1), deeper = id(0xE2), no_parent = id(0xE3), under_file = id(0xE4),
             lost_parent = id(0xE5), in_folder = id(0xE6);
  // The kinds used here are 2 for a folder and 1 for a file. Each of the next five rows is cut off
  // from the root in its own way: a trashed parent, a trashed grandparent, no parent, a file as
  // parent, and a parent id without a row.
  put_node(unit_, under_trash, trashed_, "Zeta", 2);
  // The direct parent is live and only the folder above it is trashed, so this row shows that the
  // whole chain counts and not just the first step.
  put_node(unit_, deeper, under_trash, "alpha", 1);
  put_node(unit_, no_parent, std::nullopt, "beta", 1);
  put_node(unit_, under_file, file_, "Gamma", 1);
  put_node(unit_, lost_parent, id(0x77), "delta", 1);
  // The counterexample: its chain runs through a live folder to the root, so it must be missing
  // from the root's listing.
  put_node(unit_, in_folder, folder_, "binnen", 1);

  auto children = children_with_pending(*engine_, {unit_, root_});
  ASSERT_TRUE(children.has_value()) << children.error().message();
  // Direct children by name key ("gedeeld", "kwijt", "los.txt", "map"; the trashed one left out), then the
  // orphans by name key.
  EXPECT_EQ(nodes_of(*children), (std::vector<core::Id16>{mount_, lost_mount_, file_, folder_, deeper, no_parent,
                                                          lost_parent, under_file, under_trash}));
  // Direct children and orphans alike report the root as parent, so only the orphaned flag tells
  // them apart.
  for (const auto& item : *children) {
    const bool orphan = item.id.node_id.bytes[0] >= 0xE0;
    EXPECT_EQ(item.orphaned, orphan);
    EXPECT_EQ(item.parent, (std::optional<model::ItemId>{model::ItemId{unit_, root_}}));
  }
  // The trashed folder's own listing shows its live child with the root as parent, too.
  auto under = children_with_pending(*engine_, {unit_, trashed_});
  ASSERT_TRUE(under.has_value());
  // Only under_trash is listed here; deeper sits one level further down and does not move up into
  // this listing.
  ASSERT_EQ(under->size(), 1u);
  EXPECT_TRUE((*under)[0].orphaned);
  EXPECT_EQ((*under)[0].parent, (std::optional<model::ItemId>{model::ItemId{unit_, root_}}));
  // A folder under the root through live folders is no orphan, and a file has no children.
  auto inside = children_with_pending(*engine_, {unit_, folder_});
  ASSERT_TRUE(inside.has_value());
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_FALSE((*inside)[0].orphaned);
  EXPECT_EQ((*inside)[0].parent, (std::optional<model::ItemId>{model::ItemId{unit_, folder_}}));
  // The stored listing goes by the parent id in the rows, so asking for the children of file_
  // succeeds and returns the row that names it as parent. A file that is still a pending create
  // answers NotFound instead.
  auto of_file = children_in(*engine_, {unit_, file_}, false);
  ASSERT_TRUE(of_file.has_value());
  EXPECT_EQ(nodes_of(*of_file), (std::vector<core::Id16>{under_file}));
}

// A listing decides its children with one walk up from the folder: the children of a folder as deep as the
// walk reaches are no orphans, those of the folder one further down all are (each shown under the root).
TEST_F(ItemsTest, TheChildrenOfAFolderAtTheEndOfTheWalkAreOrphansOneFolderFurtherDown) {
  // Splits the depth over two bytes so that the ids stay distinct past 255: depth 300 passes 0x31
  // and 44, depth 44 passes 0x30 and 44.
  const auto chain = [](int depth) { return id(0x30 + depth / 256, depth % 256); };
  core::Id16 above = root_;
  // Builds one unbroken line of live folders below the root, kOrphanWalk deep, so nothing but the
  // length of the way up can make a child an orphan.
  for (int depth = 1; depth <= kOrphanWalk; ++depth) {
    put_node(unit_, chain(depth), above, "m" + std::to_string(depth), 2);
    above = chain(depth);
  }
  // Two children each show that the verdict holds for the whole listing. The two depths are
  // neighbours and so differ modulo 256, which keeps the four ids apart.
  for (const int depth : {kOrphanWalk - 1, kOrphanWalk}) {
    const auto folder = chain(depth);
    put_node(unit_, id(0x20, depth % 256), folder, "a", 1);
    put_node(unit_, id(0x21, depth % 256), folder, "b", 1);
  }
  for (const int depth : {kOrphanWalk - 1, kOrphanWalk}) {
    const auto folder = chain(depth);
    // The limit lies between these two folders: children of the one at kOrphanWalk - 1 still reach
    // the root, children of the one at kOrphanWalk do not.
    const bool orphans = depth == kOrphanWalk;
    auto listed = children_in(*engine_, {unit_, folder}, false);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // The folder one further down is listed in its parent too.
    ASSERT_EQ(listed->size(), orphans ? 2u : 3u) << depth;
    // For the upper folder this also covers the chain's last folder, which is no orphan itself
    // although its children are.
    for (const auto& item : *listed) {
      EXPECT_EQ(item.orphaned, orphans) << depth;
      EXPECT_EQ(item.parent, (std::optional<model::ItemId>{model::ItemId{unit_, orphans ? root_ : folder}})) << depth;
    }
  }
}

TEST_F(ItemsTest, WithoutAKnownRootNothingIsOrphaned) {
  // Under a known root this row would be an orphan, since its parent is trashed.
  const auto stray = id(0xE1);
  put_node(unit_, stray, trashed_, "zwerver", 1);
  // Takes away the snapshot from which the unit's root is known. The literal has to stay equal to
  // the id of unit_: if it matched no row, the root would still be known and the stray would be an
  // orphan.
  sql("UPDATE folders SET snapshot = X'' WHERE folder_id = X'a1000000000000000000000000000000'");
  // Makes sure the row is stored before its item is judged, so that a failure below speaks of the
  // item and not of the setup.
  auto row = engine_->with_read(
      [&](store::Connection& connection) { return store::tables::get_node(connection, unit_, stray); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  auto item = item_with_pending(*engine_, {unit_, stray});
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_FALSE((*item)->orphaned);
  // With no root to move it to, the item keeps the parent from its row, even though that parent is
  // trashed.
  EXPECT_EQ((*item)->parent, (std::optional<model::ItemId>{model::ItemId{unit_, trashed_}}));
  auto children = children_with_pending(*engine_, {unit_, root_});
  ASSERT_TRUE(children.has_value());
  // Just the four live direct children, mount_, lost_mount_, file_ and folder_; the stray is not
  // added.
  EXPECT_EQ(children->size(), 4u);
}

TEST_F(ItemsTest, AnUnreadableNameKeepsItsBytesAndAForeignPolicyReadsAsNone) {
  const auto odd = id(0xE1);
  store::tables::NodeRow row;
  row.folder_id = unit_;
  row.node_id = odd;
  // The two versions differ on purpose, 4 and 3, so that mixing up the fields would show.
  row.version = 4;
  row.meta_version = 3;
  row.parent_id = root_;
  // 0xFF can't occur in UTF-8, so this name has no exact text form.
  row.name = {'a', 0xFF, 'b'};
  row.size = 12;
  row.modified_ms = 77;
  // No ContentPolicy belongs to 3. Such a value must not make the item fail to load; it reads as
  // no policy.
  row.policy = 3;
  row.materialized = true;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
  // An operation on a node that already has a row: the item keeps the row's values, and the
  // operation shows only in the pending flag.
  auto modify = OutboxRow::make(unit_, odd, OpKind::Modify, 5);
  insert(modify);

  auto item = item_with_pending(*engine_, {unit_, odd});
  ASSERT_TRUE(item.has_value() && item->has_value());
  // The bad byte is shown as U+FFFD, in UTF-8 the bytes EF BF BD. The literal is split before the
  // b because a hex escape takes every hex digit that follows, so \xBDb would be read as one
  // escape.
  EXPECT_EQ((*item)->name, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ((*item)->name_bytes, row.name);
  EXPECT_EQ((*item)->policy, std::nullopt);
  EXPECT_TRUE((*item)->pending);
  EXPECT_TRUE((*item)->materialized);
  EXPECT_EQ((*item)->version, 4u);
  EXPECT_EQ((*item)->meta_version, 3u);
  EXPECT_EQ((*item)->size, 12u);

  // Policies 1 and 2 read as themselves.
  for (const auto& [code, policy] : {std::pair<std::uint8_t, ContentPolicy>{1, ContentPolicy::OnlineOnly},
                                     std::pair<std::uint8_t, ContentPolicy>{2, ContentPolicy::AlwaysLocal}}) {
    // The same row is written again with another code, so only the policy changes between the
    // rounds.
    row.policy = code;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
    auto again = item_with_pending(*engine_, {unit_, odd});
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->policy, policy);
  }
}

TEST_F(ItemsTest, PendingCreatesAreListedAfterTheStoredChildrenAndShowTheirOwnState) {
  const auto queued = id(0xD1), in_conflict = id(0xD2), landed = id(0xD3), passed = id(0xD4), pending_folder = id(0xD5),
             pending_mount = id(0xD6), pending_file = id(0xD7), grandchild = id(0xD8);
  create(OpKind::CreateFile, queued, folder_, OpState::Queued, "z-eerst");
  create(OpKind::CreateFile, in_conflict, folder_, OpState::Conflict);
  // The name would sort before "z-eerst", while the operation comes later; the expected order
  // therefore settles that creates are listed by op_id.
  create(OpKind::CreateFile, landed, folder_, OpState::Done, "a-later", landed_outcome_at(unit_, landed, 7));
  sql("UPDATE folders SET known_seq = 0");
  // Like landed, this create is done at a version above the known_seq of 0. The difference is that
  // its outcome names another node, 0x55, and the listing then shows neither that node nor this
  // one.
  create(OpKind::CreateFile, passed, folder_, OpState::Done, "weg", landed_outcome_at(unit_, id(0x55), 2));
  create(OpKind::CreateFolder, pending_folder, root_, OpState::Queued, "nieuwe map");
  create(OpKind::CreateMount, pending_mount, root_, OpState::Queued, "nieuw gedeeld");
  create(OpKind::CreateFile, pending_file, root_, OpState::Queued, "nieuw bestand");
  // Its parent exists only as a pending create, so it can be found only through the outbox.
  create(OpKind::CreateFile, grandchild, pending_folder, OpState::Queued, "kind");

  auto listed = children_with_pending(*engine_, {unit_, folder_});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // op_id order, not names; conflict and passed outcomes give no item.
  EXPECT_EQ(nodes_of(*listed), (std::vector<core::Id16>{queued, landed}));
  const auto& fresh = (*listed)[0];
  EXPECT_TRUE(fresh.pending);
  // A queued create counts as materialized and has version 0 as long as it has not landed; its
  // modified_ms is the 5 given to the outbox row.
  EXPECT_TRUE(fresh.materialized);
  EXPECT_EQ(fresh.version, 0u);
  EXPECT_EQ(fresh.modified_ms, 5);
  EXPECT_EQ(fresh.parent, (std::optional<model::ItemId>{model::ItemId{unit_, folder_}}));
  // Once the create is done it no longer counts as materialized, though it stays listed until the
  // pulls pass its version.
  EXPECT_FALSE((*listed)[1].materialized);

  // Stored listing without the flag leaves the creates out.
  auto stored = children_in(*engine_, {unit_, folder_}, false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());

  // Keeps an empty folder apart from an error: an empty vector expects a successful listing
  // without items, no vector at all expects NotFound.
  struct Case {
    std::string_view label;
    core::Id16 parent;
    bool with_pending;
    std::optional<std::vector<core::Id16>> expect;  // none: NotFound
  };
  const Case cases[] = {
      {"a pending folder lists its pending children", pending_folder, true, std::vector<core::Id16>{grandchild}},
      {"a pending mount point is empty", pending_mount, true, std::vector<core::Id16>{}},
      {"a pending file is no folder", pending_file, true, std::nullopt},
      {"without the flag a pending folder is unknown", pending_folder, false, std::nullopt},
      {"an id nothing knows", id(0x66), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = children_in(*engine_, {unit_, c.parent}, c.with_pending);
    if (!c.expect) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), SyncError::Kind::NotFound);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(nodes_of(*got), *c.expect);
  }
  auto mount_item = item_with_pending(*engine_, {unit_, pending_mount});
  ASSERT_TRUE(mount_item.has_value() && mount_item->has_value());
  // A pending mount point has no node row yet, so both its being a folder and the unit it shows
  // must come from the create.
  EXPECT_TRUE((*mount_item)->is_folder);
  EXPECT_EQ((*mount_item)->mount, other_);
}

TEST_F(ItemsTest, AMountPointListsTheRootOfTheUnitItShows) {
  const auto inside = id(0xE1);
  put_node(other_, inside, other_root_, "daar", 1);
  auto listed = children_with_pending(*engine_, {unit_, mount_});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // The ids and the parent belong to the mounted unit, not to the unit the mount point lies in.
  // Giving the mount point as parent is left to display_parent.
  EXPECT_EQ((*listed)[0].id, (model::ItemId{other_, inside}));
  EXPECT_EQ((*listed)[0].parent, (std::optional<model::ItemId>{model::ItemId{other_, other_root_}}));

  auto lost = children_with_pending(*engine_, {unit_, lost_mount_});
  ASSERT_FALSE(lost.has_value());
  // Not NotFound: the mount point itself is known, and it is the unit behind it that can't be
  // listed.
  EXPECT_EQ(lost.error().kind(), SyncError::Kind::Unavailable);
}

TEST_F(ItemsTest, TheTrashListsTrashedNodesPerUnitAndOverAllUnits) {
  const auto gone = id(0xE1);
  // The last argument marks the node as trashed, so each of the two units has one trashed node.
  put_node(other_, gone, other_root_, "oud", 1, std::nullopt, true);
  auto own = trash(*engine_, unit_);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(nodes_of(*own), (std::vector<core::Id16>{trashed_}));
  // A node in the trash keeps the parent it was thrown away from, and being trashed does not make
  // it an orphan.
  EXPECT_EQ((*own)[0].parent, (std::optional<model::ItemId>{model::ItemId{unit_, root_}}));
  EXPECT_TRUE((*own)[0].trashed);
  EXPECT_FALSE((*own)[0].orphaned);

  auto unknown = trash(*engine_, id(0x66));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);

  // A unit whose snapshot does not decode is no error for the whole trash, only for its own.
  sql("UPDATE folders SET snapshot = X'00' WHERE folder_id = X'a2000000000000000000000000000000'");
  auto all = trash_all(*engine_);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(nodes_of(*all), (std::vector<core::Id16>{trashed_, gone}));
  EXPECT_FALSE(trash(*engine_, other_).has_value());
}

// What sharing a folder left in the trash, as another device of the account knows it from the chains alone: a
// trashed folder beside a mount point whose unit's root carries its name, and below it what that unit holds at
// the same place (same name, kind and content), or where this device's move record says it went. The rest of
// the trash stays listed.
TEST_F(ItemsTest, TheTrashLeavesOutWhatSharingAFolderLeftThere) {
  // The content number stands for what a file holds: equal numbers in both units mean the same
  // content, different numbers a changed file.
  const auto put = [&](const core::Id16& unit, const core::Id16& node, const core::Id16& parent, std::string_view name,
                       std::uint8_t kind, bool trashed, std::uint8_t content) {
    put_node(unit, node, parent, name, kind, std::nullopt, trashed, content);
  };
  // other_ is mounted at "gedeeld"; its root carries that name, as a split names it.
  put_node(other_, other_root_, std::nullopt, "gedeeld", 2);
  const auto source = id(0xE1), moved_file = id(0xE2), old_file = id(0xE3), changed = id(0xE4), sub = id(0xE5),
             deep = id(0xE6), elsewhere = id(0xE7), by_record = id(0xE8), sub_there = id(0xF5);
  // The source of the sharing: trashed, a folder, directly under root_ beside mount_, and named
  // like the root of other_. The rows below are judged only because they lie under it.
  put(unit_, source, root_, "gedeeld", 2, true, 0);
  put(unit_, moved_file, source, "een.txt", 1, true, 1);
  put(other_, id(0xF2), other_root_, "een.txt", 1, false, 1);
  // Has no counterpart in other_, so it was in the trash on its own account and must stay visible.
  put(unit_, old_file, source, "oud.txt", 1, true, 2);
  // Same name and kind as its counterpart, but content 3 against 4, so the old content is not to
  // be found there and the row stays listed.
  put(unit_, changed, source, "twee.txt", 1, true, 3);
  put(other_, id(0xF4), other_root_, "twee.txt", 1, false, 4);
  put(unit_, sub, source, "sub", 2, true, 0);
  put(other_, sub_there, other_root_, "sub", 2, false, 0);
  // Its counterpart lies in sub_there and not in the root, so the comparison has to go down both
  // trees side by side.
  put(unit_, deep, sub, "drie.txt", 1, true, 5);
  put(other_, id(0xF6), sub_there, "drie.txt", 1, false, 5);
  // Name and kind fit, but folder_ holds no mount point, which shows that the place counts too.
  put(unit_, elsewhere, folder_, "gedeeld", 2, true, 0);
  // Name and content both differ from 0xF8 ("vier.txt" with 6, "vier (1).txt" with 7), so only the
  // move record can connect them.
  put(unit_, by_record, source, "vier.txt", 1, true, 6);
  put(other_, id(0xF8), other_root_, "vier (1).txt", 1, false, 7);
  moved({unit_, by_record}, {other_, id(0xF8)}, 77);

  // Listed: "weg" beside the mount point (another name), what was thrown away in the folder before (no
  // counterpart, or other content there), and a folder of that name that no mount point stands beside.
  const std::vector<core::Id16> listed{trashed_, old_file, changed, elsewhere};
  auto own = trash(*engine_, unit_);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(nodes_of(*own), listed);
  auto all = trash_all(*engine_);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(nodes_of(*all), listed);

  // Once the mounted unit's root carries another name, the folder beside is nobody's source any more.
  put_node(other_, other_root_, std::nullopt, "anders", 2);
  auto renamed = trash(*engine_, unit_);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  // With the source no longer recognised, everything under it comes back, by_record too, although
  // its move record still stands: a record alone hides nothing.
  EXPECT_EQ(nodes_of(*renamed), (std::vector<core::Id16>{trashed_, source, moved_file, old_file, changed, sub,
                                                         deep, elsewhere, by_record}));
}

TEST_F(ItemsTest, TopLevelItemsOfAMountedUnitAreShownInTheMountPoint) {
  // The mount point is looked for from the root unit, so one has to be set before asking for
  // display parents.
  set_root_folder(unit_);
  const auto top = id(0xE1), nested = id(0xE2), sub = id(0xE3);
  // The folder sub puts nested one level below the top of the unit. Only items directly under the
  // unit's root are shown in the mount point; nested keeps sub as its parent.
  put_node(other_, sub, other_root_, "sub", 2);
  put_node(other_, top, other_root_, "boven", 1);
  put_node(other_, nested, sub, "onder", 1);

  struct Case {
    std::string_view label;
    model::ItemId item;
    std::optional<model::ItemId> expect;
  };
  // A missing parent is an answer and not an error, for a unit's root as well as for an unknown
  // id.
  const Case cases[] = {
      {"top level of the mounted unit", {other_, top}, model::ItemId{unit_, mount_}},
      {"deeper in the mounted unit", {other_, nested}, model::ItemId{other_, sub}},
      {"top level of the root unit", {unit_, file_}, model::ItemId{unit_, root_}},
      {"a unit's root has no parent", {unit_, root_}, std::nullopt},
      {"an unknown id", {unit_, id(0x66)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = display_parent(*engine_, c.item);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expect);
  }
  // Once the mount point is trashed nothing shows the unit: its own root is the parent.
  put_node(unit_, mount_, root_, "gedeeld", 2, other_, true);
  auto unmounted = display_parent(*engine_, {other_, top});
  ASSERT_TRUE(unmounted.has_value());
  EXPECT_EQ(*unmounted, (std::optional<model::ItemId>{model::ItemId{other_, other_root_}}));
}

TEST_F(ItemsTest, TheStateOfAnIdFollowsItsRowsAndOperations) {
  const auto queued = id(0xD1), uploading = id(0xD2), failed = id(0xD3), moving = id(0xD4), done_unpulled = id(0xD5),
             done_pulled = id(0xD6), renamed_only = id(0xD7);
  create(OpKind::CreateFile, queued, root_, OpState::Queued);
  create(OpKind::CreateFile, uploading, root_, OpState::Uploading);
  create(OpKind::CreateFile, failed, root_, OpState::Failed);
  // Starts out exactly like the queued create above; the op_deps row that follows is the only
  // thing that makes its state differ.
  const auto move_op = create(OpKind::CreateFile, moving, root_, OpState::Queued);
  sql("INSERT INTO op_deps (move_id, op_id, role) VALUES (1, " + std::to_string(move_op) + ", 'create')");
  // Done at version 9 while the pulls have reached 3: the node's row is still to come, so the id
  // is Landing.
  create(OpKind::CreateFile, done_unpulled, root_, OpState::Done, "x", landed_outcome_at(unit_, done_unpulled, 9));
  // Done at version 2, which the pulls have passed without leaving a row, so nothing is to be
  // expected any more and the id is Unknown.
  create(OpKind::CreateFile, done_pulled, root_, OpState::Done, "y", landed_outcome_at(unit_, done_pulled, 2));
  // A rename creates nothing and this node has no row, yet its outcome at version 8 lies past the
  // pulls, which is enough for Landing.
  auto rename = OutboxRow::make(unit_, renamed_only, OpKind::Rename, 5);
  rename.state = OpState::Done;
  rename.outcome_json = landed_outcome_at(unit_, renamed_only, 8);
  insert(rename);
  // Has no WHERE, so it sets every unit. All versions above are chosen around this 3 and have to
  // be moved along with it.
  sql("UPDATE folders SET known_seq = 3");

  struct Case {
    std::string_view label;
    core::Id16 node;
    ItemState expect;
  };
  const Case cases[] = {
      {"a stored node", file_, ItemState::Known},
      {"a node only in the trash", trashed_, ItemState::Known},
      {"a queued create", queued, ItemState::Known},
      {"an uploading create", uploading, ItemState::Known},
      {"a failed create", failed, ItemState::Known},
      {"the create half of an open move", moving, ItemState::Landing},
      {"a create done past the pulls", done_unpulled, ItemState::Landing},
      {"a create the pulls have passed", done_pulled, ItemState::Unknown},
      {"a settled rename no pull has passed", renamed_only, ItemState::Landing},
      {"nothing", id(0x66), ItemState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = item_state(*engine_, {unit_, c.node});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expect);
  }
  // The pending view agrees: the open move gives no item, the passed create none, the unpulled one an item.
  EXPECT_FALSE(item_with_pending(*engine_, {unit_, moving}).value_or(std::nullopt).has_value());
  EXPECT_FALSE(item_with_pending(*engine_, {unit_, done_pulled}).value_or(std::nullopt).has_value());
  auto unpulled = item_with_pending(*engine_, {unit_, done_unpulled});
  // Landing does not mean that there is no item: a create that is done but not pulled still gives
  // one, while the create half of an open move gives none.
  ASSERT_TRUE(unpulled.has_value() && unpulled->has_value());
  EXPECT_TRUE((*unpulled)->pending);
  EXPECT_FALSE((*unpulled)->materialized);
}

TEST_F(ItemsTest, VersionsAreFollowedBackAcrossMovesBetweenUnits) {
  // file_ came from (other_, earlier), which came from (unit_, first); a record leading from first back to
  // file_ closes a cycle.
  const auto earlier = id(0xE1), first = id(0xE2);
  // Both origins are trashed, as a move leaves them; the walk back goes on only through such
  // origins.
  put_node(other_, earlier, other_root_, "eerder", 1, std::nullopt, true);
  put_node(unit_, first, root_, "eerst", 1, std::nullopt, true);
  // Sizes are ten times the seq, so each entry of the result can be traced to its row.
  put_version(unit_, file_, 3, 30);
  put_version(unit_, file_, 4, 40, false);
  put_version(other_, earlier, 2, 20);
  put_version(unit_, first, 1, 10);
  moved({other_, earlier}, {unit_, file_}, 200);
  moved({unit_, first}, {other_, earlier}, 100);
  moved({unit_, file_}, {unit_, first}, 50);

  // The records lead from file_ to earlier, to first and back to file_. The walk has to end there,
  // with no version listed twice.
  auto list = versions(*engine_, {unit_, file_});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  struct Seen {
    std::uint64_t seq, size;
    bool corrupt, moved_from;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& v : *list) seen.push_back({v.seq, v.size, v.corrupt, v.moved_from});
  // The node's own versions come first by rising seq, then each origin from the nearest back, so
  // there is no common sort by seq. Version 4 keeps its seq, which is in the row, but its size of
  // 40 is lost with the unreadable meta.
  EXPECT_EQ(seen, (std::vector<Seen>{{3, 30, false, false}, {4, 0, true, false}, {2, 20, false, true},
                                     {1, 10, false, true}}));
  EXPECT_EQ((*list)[0].modified_ms, 1030);
  EXPECT_EQ((*list)[0].author, ana_.user);
  EXPECT_EQ((*list)[0].timestamp_ms, 53);

  // The walk stops at an origin that is not in the trash.
  put_node(other_, earlier, other_root_, "eerder", 1);
  auto own = versions(*engine_, {unit_, file_});
  ASSERT_TRUE(own.has_value());
  // What is left are versions 3 and 4 of file_ itself. The older origin first is still trashed,
  // but it can be reached only through earlier.
  EXPECT_EQ(own->size(), 2u);

  auto to = moved_to(*engine_, {other_, earlier});
  ASSERT_TRUE(to.has_value());
  // The answer is file_, although a record also leads on from file_ to first.
  EXPECT_EQ(*to, (std::optional<model::ItemId>{model::ItemId{unit_, file_}}));

  // Without a ring every version is listed as corrupt with zeros.
  const auto bare_file = id(0xE3);
  put_node(bare_, bare_file, bare_root_, "kaal", 1);
  put_version(bare_, bare_file, 2, 20);
  auto shut = versions_of_node(*engine_, {bare_, bare_file}, false);
  ASSERT_TRUE(shut.has_value()) << shut.error().message();
  ASSERT_EQ(shut->size(), 1u);
  EXPECT_TRUE((*shut)[0].corrupt);
  // The row was written with size 20, but that number is only in the sealed meta; the seq comes
  // from the row and survives.
  EXPECT_EQ((*shut)[0].size, 0u);
  EXPECT_EQ((*shut)[0].seq, 2u);

  auto unknown = versions(*engine_, {unit_, id(0x66)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);
}

TEST_F(ItemsTest, TheRootItemAndTheItemOfAnOperation) {
  // Asking before a root folder is set must succeed as a call.
  auto none = root_item(*engine_);
  ASSERT_TRUE(none.has_value());
  set_root_folder(unit_);
  auto root = root_item(*engine_);
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ((*root)->id, (model::ItemId{unit_, root_}));
  EXPECT_EQ((*root)->parent, std::nullopt);
  ASSERT_TRUE(engine_->with_tx(
      [&](store::WriteTx& tx) { return store::tables::set_meta(tx, kMetaRootFolder, "geen uuid"); }));
  auto bad = root_item(*engine_);
  ASSERT_TRUE(bad.has_value());
  // Text that is no id counts as no root item and not as an error.
  EXPECT_FALSE(bad->has_value());

  // An operation names its outcome's item when it has one, else its own node.
  auto merged = OutboxRow::make(unit_, id(0xD1), OpKind::CreateFolder, 5);
  merged.state = OpState::Done;
  merged.outcome_json = model::encode_outcome_at(model::OpResult{model::OpResult::MergedInto{{unit_, folder_}}}, 9, 1);
  // Node 0xD1 never gets a row of its own, so a found item must come from the outcome, which names
  // folder_.
  const auto merged_op = insert(merged);
  // Has no outcome, so the operation's own node is used; the rename also makes that item pending.
  const auto rename_op = insert(OutboxRow::make(unit_, file_, OpKind::Rename, 5));
  auto by_merge = item_by_op(*engine_, merged_op);
  ASSERT_TRUE(by_merge.has_value() && by_merge->has_value());
  EXPECT_EQ((*by_merge)->id, (model::ItemId{unit_, folder_}));
  auto by_rename = item_by_op(*engine_, rename_op);
  ASSERT_TRUE(by_rename.has_value() && by_rename->has_value());
  EXPECT_EQ((*by_rename)->id, (model::ItemId{unit_, file_}));
  EXPECT_TRUE((*by_rename)->pending);
  // An op id that no row has is an empty answer, as opposed to a failed read.
  auto missing = item_by_op(*engine_, 9999);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
