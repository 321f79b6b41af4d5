#include "kestrove/client/chain/apply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/chain_builder.h"
#include "fakes/recording_io.h"

namespace kestrove::client::chain {
namespace {

using test::ChainBuilder;
using test::RecordingIo;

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
  EXPECT_EQ(links_from_changes(test::id(0xf0, 9), 1, good).error(),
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
  EXPECT_EQ(rootless.view.nodes.at(low).meta.parent_id, second);
  EXPECT_EQ(rootless.view.nodes.at(low).meta.name, "los.txt");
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
  EXPECT_EQ(view.nodes.at(regular).meta.name, "foto.jpg");
  EXPECT_EQ(view.nodes.at(appended1).meta.name, "foto (conflict van een koppeling, 01-01-1970).jpg");
  EXPECT_EQ(view.nodes.at(appended2).meta.name, "foto (conflict van een koppeling, 01-01-1970, 2).jpg");
  EXPECT_EQ(view.nodes.at(appended1).meta.parent_id, photos);
  EXPECT_EQ(view.nodes.at(orphan).meta.parent_id, root);
  EXPECT_EQ(view.nodes.at(stray).meta.parent_id, root);
  EXPECT_TRUE(view.nodes.at(appended1).appended);
  EXPECT_EQ(view.versions.at(appended1).front().wrap_generation, 1u);

  // A later regular version makes the file regular: no longer moved or renamed.
  b.content({b.entry(orphan, ChainBuilder::file_meta("in-prullenbak.txt", gone))});
  apply_content_links(view, std::span(b.links).subspan(6), io);
  EXPECT_FALSE(view.nodes.at(orphan).appended);
  EXPECT_EQ(view.nodes.at(orphan).meta.parent_id, gone);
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
  node.meta.name = std::string("a\xff") + "b";
  EXPECT_EQ(node.name(), "a\xEF\xBF\xBD" "b");
  node.meta.name = "x\u202Ey";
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
    meta.extra = core::node::extra::encode({core::ExtraMount{test::id(0xf0, 7)}});
    return VersionView::make(seq, 10 * seq, meta, std::move(key), generation, {}, false, {}, {});
  };
  const std::vector<VersionView> same_key = {version(2, key_a, 3, 2), version(4, key_a, 1, 2), version(5, key_a, 2, 2)};
  auto node = node_view(ChainBuilder::node(1), same_key);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->key_generation, 1u);
  EXPECT_EQ(node->version, 5u);
  EXPECT_EQ(node->timestamp_ms, 50u);
  EXPECT_EQ(node->mount, test::id(0xf0, 7));
  EXPECT_EQ(node->key.get(), key_a.get());

  const std::vector<VersionView> new_key = {version(2, key_a, 1, 1), version(4, key_b, 3, 1)};
  node = node_view(ChainBuilder::node(1), new_key);
  EXPECT_EQ(node->key_generation, 3u);
  EXPECT_FALSE(node->mount);  // a file never has a mount
}

}  // namespace
}  // namespace kestrove::client::chain
