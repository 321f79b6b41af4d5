#include "kestrove/client/chain/apply.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/test/hex.h"

#include "fakes/chain_builder.h"
#include "fakes/recording_io.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::ChainBuilder;
using kestrove::test::RecordingIo;

constexpr std::string_view kBadLink = "De server gaf een onleesbare of ongeordende schakel; er is niets gewijzigd.";

core::FolderKeyRing ring_copy(ChainBuilder& b) {
  return core::FolderKeyRing::open_ring(b.f.folder, b.f.ring.current().clone(), b.f.ring.seal_ring(b.f.random)).value();
}

// The first view over every link the builder holds.
BuiltView build(ChainBuilder& b, RecordingIo& io) {
  return build_view_touched(b.f.folder, b.f.state, ring_copy(b), b.links, api::FolderInfo{}, io);
}

std::string skipped_text(int n) {
  return "Let op: " + std::to_string(n) + " onderdeel/onderdelen van deze map konden niet worden gelezen en zijn overgeslagen.";
}

TEST(LinksFromChanges, ReadsAPageAndRefusesEveryDamagedItem) {
  ChainBuilder b;
  b.content({b.entry(ChainBuilder::node(1), ChainBuilder::folder_meta("thuis", std::nullopt))});
  b.content({});
  const auto good = b.items(2, 3);
  auto read = links_from_changes(b.f.folder, 1, good);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], b.links[1]);
  EXPECT_EQ((*read)[1], b.links[2]);
  EXPECT_TRUE(links_from_changes(b.f.folder, 3, {}).value().empty());
  // The same page asked for another unit names a foreign folder.
  EXPECT_EQ(links_from_changes(kestrove::test::id(0xf0, 9), 1, good).error(),
            ClientError::integrity(std::string(kBadLink)));

  struct Case {
    std::string name;
    std::vector<api::ChangeItem> items;
    std::uint64_t after = 1;
  };
  std::vector<Case> cases;
  cases.push_back({"first item skips a seq", good, 0});
  {
    auto items = good;
    items[1].seq = 4;
    cases.push_back({"second item out of order", items});
  }
  {
    auto items = good;
    items[0].hash.pop_back();
    cases.push_back({"31-byte hash", items});
  }
  {
    auto items = good;
    items[1].hash[0] ^= 1;
    cases.push_back({"hash of another change", items});
  }
  {
    auto items = good;
    items[0].signed_change.push_back(0);
    cases.push_back({"undecodable change", items});
  }
  {
    auto items = good;
    std::swap(items[0].signed_change, items[1].signed_change);
    std::swap(items[0].hash, items[1].hash);
    cases.push_back({"change names another seq than its item", items});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = links_from_changes(b.f.folder, c.after, c.items);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ClientError::integrity(std::string(kBadLink)));
  }
}

TEST(ApplyContentLinks, BuildsTheTreeWithTrashAndRestore) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto doc = ChainBuilder::node(2);
  const auto ghost = ChainBuilder::node(9);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(doc, ChainBuilder::file_meta("a.txt", root))});
  // A node id occurs at most once per payload, so a new version and a move to the trash come in two changes.
  // Trashing an id without versions does nothing.
  b.content({b.entry(doc, ChainBuilder::file_meta("a.txt", root, 2))});
  b.content({}, {doc, ghost});
  RecordingIo io;
  auto built = build(b, io);
  auto& view = built.view;
  EXPECT_TRUE(io.errors.empty());
  EXPECT_EQ(view.root_node, root);
  EXPECT_EQ(view.name(), "thuis");
  ASSERT_EQ(view.trash.size(), 1u);
  EXPECT_EQ(view.trash[0].id, doc);
  EXPECT_EQ(view.trash[0].version, 3u);
  EXPECT_EQ(view.versions.at(doc).size(), 2u);
  EXPECT_EQ(view.trashed_at.at(doc), 4u);
  EXPECT_FALSE(view.versions.contains(ghost));
  EXPECT_EQ(built.touched, (Touched{root, doc}));
  EXPECT_EQ(view.owners, std::vector<core::Id16>{b.f.owner.user});
  EXPECT_EQ(view.authors, std::set<core::Id16>{b.f.owner.user});

  // Trashing it again moves its trash seq; a later version brings it back and drops the seq.
  b.content({}, {doc});
  auto touched = apply_content_links(view, std::span(b.links).subspan(4), io);
  EXPECT_TRUE(touched.empty());
  EXPECT_EQ(view.trashed_at.at(doc), 5u);
  b.content({b.entry(doc, ChainBuilder::file_meta("b.txt", root, 3))});
  touched = apply_content_links(view, std::span(b.links).subspan(5), io);
  EXPECT_EQ(touched, Touched{doc});
  EXPECT_TRUE(view.trash.empty());
  EXPECT_FALSE(view.trashed_at.contains(doc));
  EXPECT_EQ(view.nodes.at(doc).name(), "b.txt");
  EXPECT_TRUE(io.errors.empty());
}

// A file's chunk ids are its metadata's chunk list and are read from it; a list that differs (a folder's, a stored
// row's) is held as set, through copies, node_view and an edit of the node's place.
TEST(ChunkIdsBesideTheMetadata, ReadAsSetThroughCopiesNodeViewsAndPlaceEdits) {
  ChainBuilder b;
  const core::BlockId one{1};
  const core::BlockId two{2};
  const auto file = ChainBuilder::file_meta("a.txt", ChainBuilder::node(1));
  auto listed = file;
  listed.chunks = {{one, 3}, {two, 4}};
  auto empty = file;
  empty.chunks.clear();
  const auto folder = ChainBuilder::folder_meta("thuis", std::nullopt);
  struct Case {
    std::string name;
    core::NodeMeta meta;
    std::vector<core::BlockId> ids;
    bool own;
  };
  const std::vector<Case> cases = {
      {"a file's chunk list", listed, {one, two}, false},
      {"a file's ids in another order", listed, {two, one}, true},
      {"a file without ids", listed, {}, true},
      {"an empty file without ids", empty, {}, false},
      {"a folder without ids", folder, {}, false},
      {"a folder naming one block", folder, {core::BlockId{}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(b.f.random));
    std::vector<VersionView> versions;
    versions.push_back(VersionView::make(1, 10, c.meta, key, 1, c.ids, false, {}, {}));
    EXPECT_EQ(versions[0].chunk_list.own(), c.own);
    EXPECT_EQ(versions[0].chunk_ids(), c.ids);
    const VersionView copy = versions[0];
    auto node = node_view(ChainBuilder::node(5), versions);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->chunk_ids(), c.ids);
    node->meta.edit().name = "elders";
    node->meta.edit().parent_id = ChainBuilder::node(6);
    EXPECT_EQ(node->chunk_ids(), c.ids);
    NodeView assigned;
    assigned = *node;
    // Copies hold their own: setting the original's ids again leaves them.
    versions[0].set_chunk_ids({two});
    node->set_chunk_ids({two});
    EXPECT_EQ(copy.chunk_ids(), c.ids);
    EXPECT_EQ(assigned.chunk_ids(), c.ids);
    EXPECT_EQ(versions[0].chunk_ids(), std::vector<core::BlockId>{two});
  }

  // Through the applier: the folder entry's own list stays beside metadata without chunks, the file's ids are
  // its chunk list.
  const auto root = ChainBuilder::node(1);
  const auto doc = ChainBuilder::node(2);
  b.content({b.entry(root, folder), b.entry(doc, file)});
  RecordingIo io;
  auto built = build(b, io);
  const auto& view = built.view;
  ASSERT_TRUE(folder.chunks.empty());
  EXPECT_EQ(view.versions.at(root).back().chunk_ids(), ChainBuilder::blocks_of(folder));
  EXPECT_EQ(view.nodes.at(root).chunk_ids(), ChainBuilder::blocks_of(folder));
  EXPECT_TRUE(view.nodes.at(root).chunk_list.own());
  EXPECT_EQ(view.nodes.at(doc).chunk_ids(), std::vector<core::BlockId>{file.chunks[0].block_id});
  EXPECT_FALSE(view.nodes.at(doc).chunk_list.own());
}

// A node's key generation is the lowest among the versions holding its latest key, whether they share one key
// handle or hold equal bytes in handles of their own.
TEST(NodeViewOfVersions, KeyGenerationIsTheLowestAmongVersionsWithTheLatestKey) {
  ChainBuilder b;
  const auto meta = ChainBuilder::file_meta("a.txt", ChainBuilder::node(1));
  const auto key = core::NodeKey::generate(b.f.random);
  const auto other = std::make_shared<const core::NodeKey>(core::NodeKey::generate(b.f.random));
  const auto latest = std::make_shared<const core::NodeKey>(key.clone());
  const auto same_bytes = std::make_shared<const core::NodeKey>(key.clone());
  auto version = [&](std::uint64_t seq, SharedNodeKey k, std::uint32_t generation) {
    return VersionView::make(seq, seq, meta, std::move(k), generation, ChainBuilder::blocks_of(meta), false, {}, {});
  };
  struct Case {
    std::string name;
    std::vector<VersionView> versions;
    std::uint32_t expect;
  };
  std::vector<Case> cases;
  cases.push_back({"one version", {version(1, latest, 4)}, 4});
  cases.push_back({"the same handle earlier", {version(1, latest, 2), version(2, latest, 4)}, 2});
  cases.push_back({"equal bytes in another handle", {version(1, same_bytes, 1), version(2, latest, 4)}, 1});
  cases.push_back({"another key earlier", {version(1, other, 0), version(2, latest, 4)}, 4});
  cases.push_back({"a higher generation earlier", {version(1, latest, 6), version(2, latest, 4)}, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = node_view(ChainBuilder::node(2), c.versions);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->key_generation, c.expect);
  }
  EXPECT_EQ(version(1, same_bytes, 0).key_digest(), version(1, latest, 0).key_digest());
  EXPECT_NE(version(1, other, 0).key_digest(), version(1, latest, 0).key_digest());
}

TEST(ApplyContentLinks, CountsUnreadableItemsOnceAndNeverEmptiesContent) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto doc = ChainBuilder::node(2);
  const auto late = ChainBuilder::node(3);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(doc, ChainBuilder::file_meta("a.txt", root))});
  RecordingIo io;
  auto built = build(b, io);
  auto& view = built.view;

  // 1: a content change the server sent without its payload. 2: an entry made for another seq. 3: an entry whose
  // block list differs from its metadata's. 4: a payload that does not decode.
  b.content({b.entry(doc, ChainBuilder::file_meta("leeg.txt", root, 7))}, {}, /*send_payload=*/false);
  auto stale = b.entry(late, ChainBuilder::file_meta("c.txt", root));
  stale.seq -= 1;
  auto swapped = b.entry(doc, ChainBuilder::file_meta("a.txt", root, 4));
  swapped.chunk_ids[0][0] = 99;
  b.content({stale, swapped});
  b.content_bytes({1, 2, 3});
  const auto before = view.nodes.at(doc).version;
  auto touched = apply_content_links(view, std::span(b.links).subspan(2), io);
  EXPECT_EQ(io.errors, std::vector<std::string>{skipped_text(4)});
  EXPECT_TRUE(touched.empty());
  EXPECT_EQ(view.nodes.at(doc).version, before);
  EXPECT_EQ(view.versions.at(doc).size(), 1u);
  EXPECT_FALSE(view.nodes.contains(late));
  EXPECT_EQ(view.unreadable.at(late),
            (std::vector<UnreadableVersion>{{4, b.f.owner.user, b.f.owner_device.writer}}));
  EXPECT_EQ(view.unreadable.at(doc).size(), 1u);

  // A readable version later makes the node; its unreadable record stays.
  b.content({b.entry(late, ChainBuilder::file_meta("c.txt", root))});
  io.errors.clear();
  touched = apply_content_links(view, std::span(b.links).subspan(5), io);
  EXPECT_TRUE(io.errors.empty());
  EXPECT_EQ(touched, Touched{late});
  EXPECT_TRUE(view.nodes.contains(late));
  EXPECT_EQ(view.unreadable.at(late).size(), 1u);
}

TEST(ApplyContentLinks, ChoosesTheEarliestParentlessPlainFolderAsRoot) {
  ChainBuilder b;
  const auto first = ChainBuilder::node(5);
  const auto second = ChainBuilder::node(4);
  const auto low = ChainBuilder::node(1);
  b.content({b.entry(first, ChainBuilder::folder_meta("eerste", std::nullopt))});
  b.content({b.entry(second, ChainBuilder::folder_meta("tweede", std::nullopt))});
  RecordingIo io;
  auto built = build(b, io);
  EXPECT_EQ(built.view.root_node, first);

  // Moving the root under the other makes the other the root: both are touched.
  b.content({b.entry(first, ChainBuilder::folder_meta("eerste", second))});
  auto touched = apply_content_links(built.view, std::span(b.links).subspan(3), io);
  EXPECT_EQ(built.view.root_node, second);
  EXPECT_EQ(touched, (Touched{first, second}));

  // Two candidates in one link: the lower id wins.
  ChainBuilder same;
  same.content({same.entry(first, ChainBuilder::folder_meta("a", std::nullopt)),
                same.entry(low, ChainBuilder::folder_meta("b", std::nullopt))});
  EXPECT_EQ(build(same, io).view.root_node, low);

  // No parentless plain folder: no root, appended files keep even an absent parent and their names.
  ChainBuilder none;
  none.content({none.entry(first, ChainBuilder::file_meta("los.txt", std::nullopt))});
  none.append({none.appended_entry(low, ChainBuilder::file_meta("los.txt", second))});
  auto rootless = build(none, io);
  EXPECT_FALSE(rootless.view.root_node);
  EXPECT_EQ(rootless.view.name(), "(naamloos)");
  EXPECT_EQ(rootless.view.nodes.at(low).meta->parent_id, second);
  EXPECT_EQ(rootless.view.nodes.at(low).meta->name, "los.txt");
}

TEST(ApplyContentLinks, PlacesAndRenamesAppendedFiles) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto photos = ChainBuilder::node(2);
  const auto regular = ChainBuilder::node(3);
  const auto gone = ChainBuilder::node(4);
  const auto appended1 = ChainBuilder::node(10);
  const auto appended2 = ChainBuilder::node(11);
  const auto orphan = ChainBuilder::node(12);
  const auto stray = ChainBuilder::node(13);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(photos, ChainBuilder::folder_meta("foto's", root)),
             b.entry(gone, ChainBuilder::folder_meta("weg", root))},
            {});
  b.content({}, {gone});
  b.append({b.appended_entry(appended1, ChainBuilder::file_meta("foto.jpg", photos))});
  // The regular file comes later in the chain; the appended one still yields the name.
  b.content({b.entry(regular, ChainBuilder::file_meta("foto.jpg", photos))});
  b.append({b.appended_entry(appended2, ChainBuilder::file_meta("foto.jpg", photos)),
            b.appended_entry(orphan, ChainBuilder::file_meta("in-prullenbak.txt", gone)),
            b.appended_entry(stray, ChainBuilder::file_meta("nergens.txt", ChainBuilder::node(99)))});
  RecordingIo io;
  auto built = build(b, io);
  auto& view = built.view;
  EXPECT_TRUE(io.errors.empty()) << io.errors.front();
  EXPECT_EQ(view.nodes.at(regular).meta->name, "foto.jpg");
  EXPECT_EQ(view.nodes.at(appended1).meta->name, "foto (conflict van een koppeling, 01-01-1970).jpg");
  EXPECT_EQ(view.nodes.at(appended2).meta->name, "foto (conflict van een koppeling, 01-01-1970, 2).jpg");
  EXPECT_EQ(view.nodes.at(appended1).meta->parent_id, photos);
  EXPECT_EQ(view.nodes.at(orphan).meta->parent_id, root);
  EXPECT_EQ(view.nodes.at(stray).meta->parent_id, root);
  EXPECT_TRUE(view.nodes.at(appended1).appended);
  EXPECT_EQ(view.versions.at(appended1).front().wrap_generation, 1u);

  // A later regular version makes the file regular: no longer moved or renamed.
  b.content({b.entry(orphan, ChainBuilder::file_meta("in-prullenbak.txt", gone))});
  apply_content_links(view, std::span(b.links).subspan(6), io);
  EXPECT_FALSE(view.nodes.at(orphan).appended);
  EXPECT_EQ(view.nodes.at(orphan).meta->parent_id, gone);
}

TEST(ApplyContentLinks, SkipsAppendEntriesThatMayNotCreateANode) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto doc = ChainBuilder::node(2);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(doc, ChainBuilder::file_meta("a.txt", root))});
  auto wrapped_under_ring = b.entry(ChainBuilder::node(5), ChainBuilder::file_meta("b.txt", root));
  b.append({b.appended_entry(doc, ChainBuilder::file_meta("a.txt", root)),                    // has versions
            b.appended_entry(ChainBuilder::node(3), ChainBuilder::folder_meta("map", root)),  // a folder
            wrapped_under_ring});                                                             // 78 bytes
  auto wrong_blocks = b.appended_entry(ChainBuilder::node(4), ChainBuilder::file_meta("c.txt", root));
  wrong_blocks.chunk_ids[0][1] = 1;
  b.append({wrong_blocks});
  RecordingIo io;
  auto built = build(b, io);
  EXPECT_EQ(io.errors, std::vector<std::string>{skipped_text(4)});
  EXPECT_EQ(built.view.nodes.size(), 2u);
  EXPECT_EQ(built.view.versions.at(doc).size(), 1u);
  EXPECT_TRUE(built.view.unreadable.empty());
}

TEST(ApplyContentLinks, TouchesOnlyWhatMoved) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto a = ChainBuilder::node(2);
  const auto c = ChainBuilder::node(3);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(a, ChainBuilder::file_meta("a.txt", root)), b.entry(c, ChainBuilder::file_meta("c.txt", root))});
  RecordingIo io;
  auto built = build(b, io);
  EXPECT_TRUE(apply_content_links(built.view, {}, io).empty());
  b.content({b.entry(a, ChainBuilder::file_meta("a.txt", root, 5))});
  EXPECT_EQ(apply_content_links(built.view, std::span(b.links).subspan(2), io), Touched{a});
}

TEST(FolderViewNames, ConflictAndRestoredNames) {
  struct Case {
    std::string_view name;
    std::uint32_t n;
    std::string_view expected;
  };
  const Case cases[] = {
      {"foto.jpg", 1, "foto (conflict van een koppeling, 07-03-2025).jpg"},
      {"foto.jpg", 0, "foto (conflict van een koppeling, 07-03-2025).jpg"},
      {"foto.jpg", 3, "foto (conflict van een koppeling, 07-03-2025, 3).jpg"},
      {".profile", 1, ".profile (conflict van een koppeling, 07-03-2025)"},
      {"archief.tar.gz", 1, "archief.tar (conflict van een koppeling, 07-03-2025).gz"},
      {"notitie.", 1, "notitie (conflict van een koppeling, 07-03-2025)."},
      {"leesmij", 2, "leesmij (conflict van een koppeling, 07-03-2025, 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflict_name(c.name, "een koppeling", "07-03-2025", c.n), c.expected);
  }

  std::set<std::string> taken;
  const auto is_free = [&](std::string_view name) { return !taken.contains(std::string(name)); };
  EXPECT_EQ(restored_name("notities.txt", is_free), "notities.txt");
  taken.insert("notities.txt");
  EXPECT_EQ(restored_name("notities.txt", is_free), "notities.txt (hersteld)");
  taken.insert("notities.txt (hersteld)");
  EXPECT_EQ(restored_name("notities.txt", is_free), "notities.txt (hersteld 2)");
}

TEST(FolderViewNames, NodeNamesAreShownSafely) {
  NodeView node;
  node.meta.edit().name = std::string("a\xff") + "b";
  EXPECT_EQ(node.name(), "a\xEF\xBF\xBD" "b");
  node.meta.edit().name = "x\u202Ey";
  EXPECT_EQ(node.name(), "x?y");
}

TEST(NodeViewOf, TakesTheLatestVersionAndTheFirstGenerationOfItsKey) {
  EXPECT_FALSE(node_view(ChainBuilder::node(1), {}));
  auto key_a = std::make_shared<const core::NodeKey>(core::NodeKey{core::SecretKey32{}});
  core::SecretKey32 other;
  other.fill()[0] = 1;
  auto key_b = std::make_shared<const core::NodeKey>(core::NodeKey{std::move(other)});
  const auto version = [](std::uint64_t seq, SharedNodeKey key, std::uint32_t generation, std::uint8_t kind) {
    core::NodeMeta meta;
    meta.kind = kind;
    meta.extra = core::node::extra::encode({core::ExtraMount{kestrove::test::id(0xf0, 7)}});
    return VersionView::make(seq, 10 * seq, meta, std::move(key), generation, {}, false, {}, {});
  };
  const std::vector<VersionView> same_key = {version(2, key_a, 3, 2), version(4, key_a, 1, 2), version(5, key_a, 2, 2)};
  auto node = node_view(ChainBuilder::node(1), same_key);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->key_generation, 1u);
  EXPECT_EQ(node->version, 5u);
  EXPECT_EQ(node->timestamp_ms, 50u);
  EXPECT_EQ(node->mount, kestrove::test::id(0xf0, 7));
  EXPECT_EQ(node->key.get(), key_a.get());

  const std::vector<VersionView> new_key = {version(2, key_a, 1, 1), version(4, key_b, 3, 1)};
  node = node_view(ChainBuilder::node(1), new_key);
  EXPECT_EQ(node->key_generation, 3u);
  EXPECT_FALSE(node->mount);  // a file never has a mount
}

// ---- Applying only what changed gives what a whole rebuild gives ----

std::string hex(std::span<const std::uint8_t> bytes) { return kestrove::test::to_hex(bytes); }

// A view's tree as plain values: every field of its nodes and trash (keys by their bytes), its root, the trash
// seqs and the version and unreadable counts.
std::string tree_of(const FolderView& view) {
  std::string out;
  const auto node_text = [&](const NodeView& node, bool trashed) {
    out += trashed ? "T " : "N ";
    out += hex(node.id.bytes) + " v" + std::to_string(node.version) + " t" + std::to_string(node.timestamp_ms);
    out += " p" + (node.meta->parent_id ? hex(node.meta->parent_id->bytes) : std::string("-"));
    out += " '" + node.meta->name + "' k" + std::to_string(node.meta->kind) + " g" + std::to_string(node.key_generation);
    out += node.appended ? " A" : " R";
    out += " m" + (node.mount ? hex(node.mount->bytes) : std::string("-"));
    out += " key" + hex(node.key->key.view()) + " c" + std::to_string(node.chunk_ids().size()) + "\n";
  };
  for (const auto& [id, node] : view.nodes) {
    EXPECT_EQ(id, node.id);
    node_text(node, false);
  }
  for (const auto& node : view.trash) node_text(node, true);
  out += "root " + (view.root_node ? hex(view.root_node->bytes) : std::string("-")) + "\n";
  for (const auto& [id, seq] : view.trashed_at) out += "at " + hex(id.bytes) + " " + std::to_string(seq) + "\n";
  for (const auto& [id, list] : view.versions) out += "vs " + hex(id.bytes) + " " + std::to_string(list.size()) + "\n";
  for (const auto& [id, list] : view.unreadable) out += "ur " + hex(id.bytes) + " " + std::to_string(list.size()) + "\n";
  return out;
}

// Random pages of a unit's life: folders and files made, edited, renamed, moved, trashed and brought back, roots
// made, moved and trashed, mount points, kinds changed, and appended files whose names collide with each other,
// with regular files and with conflict names, on several dates (one past what the date pattern can write).
class RandomUnit {
 public:
  explicit RandomUnit(std::uint64_t seed) : rng_(seed) {}

  // Adds one page (one to three links) to the builder.
  void page(ChainBuilder& b) {
    const auto links = pick(3) + 1;
    for (std::uint64_t i = 0; i < links; ++i) {
      b.time = kTimes[pick(std::size(kTimes))];
      if (pick(4) == 0) {
        append(b);
      } else {
        content(b);
      }
    }
  }

 private:
  struct Known {
    std::uint8_t kind = 0;
    std::optional<core::Id16> parent;
    std::string name;
  };
  static constexpr std::uint64_t kTimes[] = {3000, 86'400'000 + 7, 2 * 86'400'000ULL, 400'000'000'000'000'000ULL};
  static constexpr std::string_view kNames[] = {"a.txt",
                                                "foto.jpg",
                                                "b",
                                                ".profile",
                                                "foto (conflict van een koppeling, 01-01-1970).jpg",
                                                "foto (conflict van een koppeling, 01-01-1970, 2).jpg",
                                                "foto (conflict van een koppeling, 02-01-1970).jpg"};

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::string name() { return std::string(kNames[pick(std::size(kNames))]); }

  std::optional<core::Id16> any_known() {
    if (known_.empty()) return std::nullopt;
    auto at = known_.begin();
    std::advance(at, static_cast<std::ptrdiff_t>(pick(known_.size())));
    return at->first;
  }
  // A parent: mostly a known folder, sometimes none, a file, or an id that has no node.
  std::optional<core::Id16> parent() {
    const auto roll = pick(10);
    if (roll == 0) return std::nullopt;
    if (roll == 1) return ChainBuilder::node(200);
    for (int tries = 0; tries < 4; ++tries) {
      const auto id = any_known();
      if (id && (roll == 2 || known_.at(*id).kind == core::NodeMeta::kKindFolder)) return id;
    }
    return std::nullopt;
  }
  core::NodeMeta meta_of(const Known& known) {
    if (known.kind == core::NodeMeta::kKindFolder) {
      auto meta = ChainBuilder::folder_meta(known.name, known.parent);
      if (pick(12) == 0) meta.extra = core::node::extra::encode({core::ExtraMount{kestrove::test::id(0xf0, 1)}});
      return meta;
    }
    return ChainBuilder::file_meta(known.name, known.parent, static_cast<std::uint8_t>(1 + pick(200)));
  }

  void content(ChainBuilder& b) {
    std::vector<core::ContentEntry> entries;
    std::vector<core::Id16> trashed;
    std::set<core::Id16> used;
    const auto count = pick(4);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto what = pick(8);
      if (what <= 1 || known_.empty()) {  // a new folder or file
        const auto id = ChainBuilder::node(static_cast<std::uint8_t>(next_id_++));
        Known made{what == 0 ? core::NodeMeta::kKindFolder : core::NodeMeta::kKindFile,
                   pick(3) == 0 ? std::nullopt : parent(), name()};
        if (!used.insert(id).second) continue;
        known_[id] = made;
        entries.push_back(b.entry(id, meta_of(made)));
        continue;
      }
      const auto id = *any_known();
      if (what == 7) {  // to the trash (a node listed in both keeps its new version, in the trash)
        trashed.push_back(id);
        continue;
      }
      if (!used.insert(id).second) continue;
      auto& known = known_.at(id);
      if (what == 3) known.name = name();                // rename
      if (what == 4) known.parent = parent();            // move (also to no parent: a root candidate)
      if (what == 5 && pick(3) == 0) known.kind ^= 3;    // a file becomes a folder or back
      entries.push_back(b.entry(id, meta_of(known)));   // 2, 6: an edit, or a restore of a trashed node
    }
    b.content(std::move(entries), std::move(trashed));
  }

  void append(ChainBuilder& b) {
    std::vector<core::ContentEntry> entries;
    const auto count = pick(4) + 1;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Now and then an id that already has versions: the entry is skipped.
      const bool fresh = pick(10) != 0 || known_.empty();
      const auto id = fresh ? ChainBuilder::node(static_cast<std::uint8_t>(next_id_++)) : *any_known();
      Known made{core::NodeMeta::kKindFile, parent(), name()};
      entries.push_back(b.appended_entry(id, ChainBuilder::file_meta(made.name, made.parent)));
      if (fresh) known_[id] = made;
    }
    b.append(std::move(entries));
  }

  std::mt19937_64 rng_;
  std::map<core::Id16, Known> known_;
  std::uint64_t next_id_ = 1;
};

// Applies random pages to two views, one rebuilding only what changed and one rebuilding whole, and requires the
// same tree and the same touched set after every page, and at the end the tree of one build over every link.
void run_equivalence(std::uint64_t seed, int pages) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: KESTROVE_APPLY_SEED=" + std::to_string(seed) + ")");
  ChainBuilder b;
  RandomUnit unit(seed);
  RecordingIo io;
  FolderView changed(b.f.folder, b.f.state, ring_copy(b), api::FolderInfo{});
  FolderView whole(b.f.folder, b.f.state, ring_copy(b), api::FolderInfo{});
  std::size_t applied = 0;
  for (int page = 0; page < pages; ++page) {
    unit.page(b);
    const auto links = std::span(b.links).subspan(applied);
    applied = b.links.size();
    const auto touched_changed = apply_content_links(changed, links, io, Rebuild::Changed);
    const auto touched_whole = apply_content_links(whole, links, io, Rebuild::Whole);
    ASSERT_EQ(touched_changed, touched_whole) << "page " << page;
    ASSERT_EQ(tree_of(changed), tree_of(whole)) << "page " << page;
  }
  auto built = build(b, io);
  EXPECT_EQ(tree_of(changed), tree_of(built.view));
}

std::optional<std::uint64_t> replay_seed() {
  const char* text = std::getenv("KESTROVE_APPLY_SEED");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

TEST(ApplyContentLinks, ApplyingWhatChangedEqualsTheWholeRebuild) {
  if (const auto seed = replay_seed()) {
    std::cout << "apply equivalence seed " << *seed << "\n";
    run_equivalence(*seed, 60);
    return;
  }
  const auto first = static_cast<std::uint64_t>(std::random_device{}()) << 8;
  std::cout << "apply equivalence seeds " << first << " to " << first + 23 << "\n";
  for (std::uint64_t seed = first; seed < first + 24; ++seed) {
    run_equivalence(seed, 30);
    if (HasFatalFailure()) return;
  }
}

// Same-named appended files are named in one step each: 6,000 files "scan.pdf" in one folder, beside a regular
// "scan.pdf", get the conflict names 1 to 6,000 in creation order, and a whole rebuild of them (what every load
// did) takes well under a second (trying every number from 1 again took seconds).
TEST(ApplyContentLinks, NamesManySameNamedAppendedFilesInLinearTime) {
  ChainBuilder b;
  const auto root = ChainBuilder::node(1);
  const auto regular = ChainBuilder::node(2);
  b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
             b.entry(regular, ChainBuilder::file_meta("scan.pdf", root))});
  constexpr int kFiles = 6000;
  const auto appended_id = [](int n) {
    return kestrove::test::id(0x20 + static_cast<std::uint8_t>(n / 250), static_cast<std::uint8_t>(n % 250));
  };
  for (int n = 0; n < kFiles;) {
    std::vector<core::ContentEntry> entries;
    for (int k = 0; k < 1000 && n < kFiles; ++k, ++n) {
      entries.push_back(b.appended_entry(appended_id(n), ChainBuilder::file_meta("scan.pdf", root)));
    }
    b.append(std::move(entries));
  }
  RecordingIo io;
  auto built = build(b, io);
  ASSERT_EQ(built.view.nodes.size(), kFiles + 2u);
  const auto started = std::chrono::steady_clock::now();
  apply_content_links(built.view, {}, io, Rebuild::Whole);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(built.view.nodes.at(appended_id(0)).meta->name, "scan (conflict van een koppeling, 01-01-1970).pdf");
  EXPECT_EQ(built.view.nodes.at(appended_id(1)).meta->name, "scan (conflict van een koppeling, 01-01-1970, 2).pdf");
  EXPECT_EQ(built.view.nodes.at(appended_id(kFiles - 1)).meta->name,
            "scan (conflict van een koppeling, 01-01-1970, " + std::to_string(kFiles) + ").pdf");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
}

}  // namespace
}  // namespace kestrove::client::chain
