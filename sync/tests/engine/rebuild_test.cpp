// The checkpoint rebuilt from a unit's rows: a unit written row by row with real keys (a test chain's ring and
// grant), then rows damaged one way each.
#include "engine/core/test_access.h"
#include "snapshot/rebuild.h"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/folder_records.h"
#include "snapshot/snapshot.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

// Writes a unit's folder row, link hashes, node rows and version rows to the store and has
// snapshot::view_from_rows turn them back into a checkpoint. The fixture's members are the draft
// of those rows: a test changes them, calls store_all() and then rebuild(), which sees only what
// was stored. Rows that fit give a view, in which single versions may be unreadable; rows that
// contradict each other give an empty result with one warning, not an error. The snapshot inside
// the folder row is encoded from state_, so a change to state_ has no effect until it is encoded
// again.
constexpr std::string_view kIncomplete = "schakelhashes onvolledig; de eenheid wordt volledig herladen";
constexpr std::string_view kUnreadable = "momentopname onleesbaar; de eenheid wordt volledig herladen";
constexpr std::string_view kMismatch = "momentopname past niet op de bekende kop; volledig herladen";
constexpr std::string_view kInfo = "mapgegevens onleesbaar; de eenheid wordt volledig herladen";
constexpr std::string_view kRing = "de sleutelring opent niet uit de rijen; volledig herladen";
// Unlike the five texts above, this one goes with a checkpoint that is still given: only the
// versions that do not open are skipped.
constexpr std::string_view kSkipped = "versies uit de rijen openden niet";

// Starts each test with a unit whose head is link 2 and whose parts agree: known_seq equals the
// snapshot's anchor_seq, and known_hash equals both anchor_hash and the link hash at 2. A test
// that moves the head must move all of these together, or the rebuild gives no checkpoint.
class RebuildTest : public EngineTest {
 public:  // the damage table's lambdas reach the rows
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    unit_ = chain_.folder();
    head_.fill(0x5a);
    row_ = tables::FolderRow::fresh(unit_, false);
    row_.known_seq = 2;
    row_.known_hash = head_;
    // Ring and grant come from the same chain and generation, so the owner's secret can open the
    // ring from the row alone.
    row_.ring_blob = chain_.ring_blob();
    row_.my_grant = chain_.owner_grant();
    client::api::FolderInfo info;
    info.folder_id = unit_;
    info.owner_id = owner().user;
    info.role = "owner";
    info.generation = 1;
    row_.info_json = client::api::write_folder_info(info);
    state_.folder_id = unit_;
    state_.anchor_seq = 2;
    state_.anchor_hash = head_;
    state_.owner = owner().user;
    state_.members = {{owner().user, core::Role::Owner}};
    state_.generation = chain_.generation();
    // Encoded last, when state_ is complete. The root id, the shared flag and the owners given
    // here are stored only in the snapshot, and the first test expects them back in the view.
    row_.snapshot = snapshot::encode(state_, id(0x40), true, std::vector{owner().user}, {owner().user}, {});
    hashes_ = {{1, core::Hash32{}}, {2, head_}};
    // Link 1 gets bytes other than the head's, so a mix-up of the two links would show.
    hashes_[1].fill(0x11);
  }
  const kestrove::test::ChainAccount& owner() const { return chain_.owner(); }

  // A version row of `node` at `seq` whose key and metadata open with the chain's ring.
  tables::VersionRow version(const core::Id16& node, std::uint64_t seq, std::string name,
                             const core::NodeKey* given = nullptr) {
    // A given key is cloned, so several versions can be sealed under one key while the caller
    // keeps its own. Without one, each row gets a fresh key.
    auto key = given != nullptr ? given->clone() : core::NodeKey::generate(core::system_random());
    core::NodeMeta meta;
    meta.kind = core::NodeMeta::kKindFolder;
    meta.name = std::move(name);
    meta.content_hash = {};
    tables::VersionRow row;
    row.folder_id = unit_;
    row.node_id = node;
    row.seq = seq;
    row.wrapped_node_key =
        core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit_, node, core::system_random());
    // Unit, node and seq go into the sealing as well as into the row, so a test should pick them
    // through the arguments and not change them in the row afterwards.
    auto sealed = core::node::seal_node_meta(meta, key, unit_, node, seq, core::system_random());
    // An ASSERT cannot be used in a function that returns a value. On failure the row gets an
    // empty blob and the test goes on, already marked as failed.
    EXPECT_TRUE(sealed.has_value());
    row.meta_blob = sealed.value_or(core::Bytes{});
    row.author = owner().user;
    row.author_writer = chain_.owner_device().writer;
    row.timestamp_ms = 1000 + static_cast<std::int64_t>(seq);
    return row;
  }
  // The version and name need not match any version row. Tests use that to tell which of the two a
  // value in the view came from.
  tables::NodeRow node(const core::Id16& id_, std::uint64_t version, std::string_view name, bool trashed = false) {
    tables::NodeRow row;
    row.folder_id = unit_;
    row.node_id = id_;
    row.version = version;
    row.name.assign(name.begin(), name.end());
    row.kind = 2;
    row.trashed = trashed;
    return row;
  }
  // Writes everything in one transaction and stops at the first error. It deletes nothing itself,
  // so a test that stores twice must first clear link hashes that are gone from hashes_. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void store_all() {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, row_); !put) return put;
      if (auto put = tables::put_link_hashes(tx, unit_, hashes_); !put) return put;
      for (const auto& n : nodes_) {
        if (auto put = tables::upsert_node(tx, n); !put) return put;
      }
      for (const auto& v : versions_) {
        if (auto put = tables::put_version(tx, v); !put) return put;
      }
      return {};
    }));
  }
  // Without arguments the owner rebuilds. Secret and user are given apart so that a case can pair
  // the owner's id with another account's secret. The outer result tells of errors, the inner
  // optional whether there is a checkpoint.
  Result<std::optional<client::chain::Checkpoint>> rebuild(const core::AccountSecret* account = nullptr,
                                                           std::optional<core::Id16> user = std::nullopt) {
    return snapshot::view_from_rows(store_of(*engine_), unit_, account ? *account : owner().secret,
                                    user.value_or(owner().user), {}, log_.sink());
  }
  // Collects over the whole test, as the log is never cleared, so a second rebuild adds to the
  // first one's warnings.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_.events()) {
      if (e.level == Level::Warning) out.push_back(e.message);
    }
    return out;
  }

  kestrove::test::TestChain chain_{3};
  // Passed to the rebuild but not to the engine opened in SetUp, so exact comparisons of its
  // events are not disturbed by the engine's own.
  EventLog log_;
  std::shared_ptr<Engine> engine_;
  core::Id16 unit_;
  core::Hash32 head_{};
  core::FolderState state_;
  tables::FolderRow row_;
  // Keyed by link number; it must hold exactly the links from 1 up to known_seq to count as
  // complete.
  std::map<std::uint64_t, core::Hash32> hashes_;
  std::vector<tables::NodeRow> nodes_;
  std::vector<tables::VersionRow> versions_;
};

TEST_F(RebuildTest, RowsThatFitGiveTheViewWithLiveTrashedAndUnreadableVersions) {
  const auto root = id(0x40);
  const auto trashed = id(0x41);
  const auto mixed = id(0x42);   // three versions, two do not open
  const auto lost = id(0x43);    // its only version does not open
  const auto marked = id(0x44);  // its only version is marked corrupt
  const auto empty = id(0x45);   // no version rows at all
  nodes_ = {node(root, 1, "Foto's"), node(trashed, 2, "weg", true), node(mixed, 2, "gemengd"),
            node(lost, 1, "kwijt"),  node(marked, 1, "gemerkt"),    node(empty, 1, "leeg")};
  // Folders carry chunk ids of their own beside metadata without chunks: the view holds them as stored, also
  // where the node row's place differs from the version's.
  core::BlockId block_a{};
  block_a.fill(0xa1);
  core::BlockId block_b{};
  block_b.fill(0xb2);
  versions_.push_back(version(root, 1, "Foto's"));
  versions_.back().chunk_ids = {block_a, block_b};
  versions_.push_back(version(trashed, 2, "weg"));
  // Takes a copy and flips one bit at the end of the sealed metadata. The key and the plain
  // columns stay intact, so author and writer can still be reported for a version that does not
  // open.
  auto bad = [&](tables::VersionRow row) {
    row.meta_blob.back() ^= 1;
    return row;
  };
  versions_.push_back(bad(version(mixed, 1, "a")));
  versions_.push_back(version(mixed, 2, "oude naam"));
  versions_.back().chunk_ids = {block_b};
  auto appended = version(mixed, 3, "c");
  appended.appended = true;
  appended.wrapped_node_key.resize(85);  // an appended key must be 86 bytes
  versions_.push_back(appended);
  versions_.push_back(bad(version(lost, 1, "kwijt")));
  // A version already marked corrupt is listed as unreadable but not counted again as skipped. Its
  // node is counted, since no version is left to show it by.
  auto corrupt = version(marked, 1, "gemerkt");
  corrupt.corrupt = true;
  corrupt.meta_blob.back() ^= 1;
  versions_.push_back(corrupt);
  store_all();

  auto checkpoint = rebuild();
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value());
  const auto& view = (*checkpoint)->view;
  EXPECT_EQ((*checkpoint)->link_hashes, hashes_);
  EXPECT_EQ(view.folder_id, unit_);
  // The state must survive encoding and decoding unchanged, field for field.
  EXPECT_EQ(view.state, state_);
  EXPECT_EQ(view.root_node, root);
  EXPECT_TRUE(view.ever_shared);
  EXPECT_EQ(view.owners, std::vector{owner().user});
  EXPECT_EQ(view.info.owner_id, owner().user);
  // Only root and mixed are live with a version that opens. The trashed node goes to the trash
  // list; lost, marked and empty have no readable version and are left out.
  ASSERT_EQ(view.nodes.size(), 2u);
  EXPECT_EQ(view.nodes.at(root).name(), "Foto's");
  // Name, parent and version come from the node row, not from the newest version that opened.
  EXPECT_EQ(view.nodes.at(mixed).meta->name, "gemengd");
  EXPECT_EQ(view.nodes.at(mixed).version, 2u);
  using Ids = std::vector<core::BlockId>;
  // The ids must reach both the version and the live node, in stored order, although the sealed
  // metadata knows nothing of them.
  EXPECT_EQ(view.versions.at(root).back().chunk_ids(), (Ids{block_a, block_b}));
  EXPECT_EQ(view.nodes.at(root).chunk_ids(), (Ids{block_a, block_b}));
  EXPECT_EQ(view.versions.at(mixed).back().chunk_ids(), Ids{block_b});
  EXPECT_EQ(view.nodes.at(mixed).chunk_ids(), Ids{block_b});
  EXPECT_TRUE(view.versions.at(trashed).back().chunk_ids().empty());
  ASSERT_EQ(view.trash.size(), 1u);
  EXPECT_EQ(view.trash[0].id, trashed);
  // A trashed node keeps its versions in the view, though it is missing from nodes.
  EXPECT_EQ(view.versions.at(trashed).size(), 1u);
  EXPECT_EQ(view.versions.at(mixed).size(), 1u);
  // A node without readable versions gets no entry at all, not an empty list.
  EXPECT_EQ(view.versions.count(lost), 0u);
  using Unreadable = std::vector<client::chain::UnreadableVersion>;
  const auto writer = chain_.owner_device().writer;
  // Versions 1 and 3 are listed by rising seq around the readable 2, with author and writer taken
  // from the row's own columns.
  EXPECT_EQ(view.unreadable.at(mixed), (Unreadable{{1, owner().user, writer}, {3, owner().user, writer}}));
  EXPECT_EQ(view.unreadable.at(lost), (Unreadable{{1, owner().user, writer}}));
  EXPECT_EQ(view.unreadable.at(marked), (Unreadable{{1, owner().user, writer}}));
  // mixed 2, lost 1 + 1, marked 0 + 1 (the node), empty 1.
  EXPECT_EQ(log_.field_of(kSkipped, "skipped"), "6");
  // Six skipped items give one warning with a count, not one each.
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(kSkipped)});
}

TEST_F(RebuildTest, RowsThatDoNotFitGiveNoCheckpointAndOneWarning) {
  // A valid secret, but not the one the stored grant was made for.
  const auto other = harness_.add_account("ander@example.test").secret.clone();
  struct Case {
    std::string_view name;
    std::function<void(RebuildTest&)> damage;
    std::string_view warning;
    bool other_account = false;
  };
  // Each case breaks one agreement and leaves the rest fitting, so the warning shows which check
  // stopped the rebuild. With the head at 2, erasing link 1 leaves too few hashes and adding link
  // 3 one too many; flipping a bit in link 2 keeps the set complete but no longer equal to the
  // known head.
  const Case cases[] = {
      {"a link hash missing", [](RebuildTest& t) { t.hashes_.erase(1); }, kIncomplete},
      {"a link beyond the head", [](RebuildTest& t) { t.hashes_[3] = t.head_; }, kIncomplete},
      {"unreadable snapshot",
       [](RebuildTest& t) {
         t.row_.snapshot = {'{', '}'};
       },
       kUnreadable},
      {"snapshot a link behind",
       [](RebuildTest& t) {
         // The anchor is now 1 while the row's known_seq stays 2. The hash is left alone, so the
         // number by itself must be enough to refuse.
         t.state_.anchor_seq = 1;
         t.row_.snapshot = snapshot::encode(t.state_, std::nullopt, false, {}, {}, {});
       },
       kMismatch},
      {"snapshot of another unit",
       [](RebuildTest& t) {
         // The row is still stored under unit_; only the state inside its snapshot names another
         // unit.
         t.state_.folder_id = id(0x99);
         t.row_.snapshot = snapshot::encode(t.state_, std::nullopt, false, {}, {}, {});
       },
       kMismatch},
      {"stored head hash differs", [](RebuildTest& t) { t.hashes_[2][0] ^= 1; }, kMismatch},
      {"unreadable info", [](RebuildTest& t) { t.row_.info_json = "{"; }, kInfo},
      {"grant for another generation",
       [](RebuildTest& t) {
         // Anchor and hash still fit, so the snapshot is accepted. The row's ring and grant,
         // however, are of the chain's generation, one below what the state now asks for.
         t.state_.generation = t.chain_.generation() + 1;
         t.row_.snapshot = snapshot::encode(t.state_, std::nullopt, false, {}, {}, {});
       },
       kRing},
      {"grant for another account", [](RebuildTest&) {}, kRing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildTest& self = *this;
    // The cases damage only the folder row, the state and the hashes, so only these are saved and
    // put back. Node and version rows are not used in this test.
    const auto saved_row = row_;
    const auto saved_state = state_;
    const auto saved_hashes = hashes_;
    c.damage(self);
    // Needed between cases: link 3 of an earlier case would otherwise stay in the table, and later
    // cases would stop at the incomplete hashes instead of at their own damage.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::delete_link_hashes(tx, unit_); }));
    store_all();
    // The log grows from case to case, so the new warning is found by counting from here.
    const auto before = log_.events().size();
    // The other secret is tried under the owner's user id, so it is the secret that fails and not
    // the identity.
    auto checkpoint = c.other_account ? rebuild(&other, owner().user) : rebuild();
    // Rows that do not fit are a normal outcome: the call succeeds and the optional is empty.
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    EXPECT_FALSE(checkpoint->has_value());
    const auto events = log_.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().message, c.warning);
    EXPECT_EQ(events.back().level, Level::Warning);
    row_ = saved_row;
    state_ = saved_state;
    hashes_ = saved_hashes;
  }
}

TEST_F(RebuildTest, AUnitNeverPulledGivesNoCheckpointSilently) {
  // A fresh row has no link and no snapshot yet, which is no damage and so gives no warning.
  ASSERT_TRUE(engine_->with_tx(
      [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); }));
  auto checkpoint = rebuild();
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_FALSE(checkpoint->has_value());
  // A unit without any folder row gets the same quiet answer.
  auto missing = snapshot::view_from_rows(store_of(*engine_), id(0x77), owner().secret, owner().user, {}, log_.sink());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(warnings().empty());
}

// A unit with thousands of versions opens them on several threads: the view is the one of opening every row in
// order on one thread, with the damaged rows (spread by a seeded random) unreadable in the same places, and a
// node's consecutive versions under one key sharing one copy of it, also across the ranges the threads take.
TEST_F(RebuildTest, ManyVersionsGiveTheViewOfOpeningThemOneByOne) {
  // The seed fixes where keys change and which rows are damaged. The keys themselves come from the
  // system's random source and differ on every run, also in a replay.
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("KESTROVE_TEST_SEED"); given != nullptr) seed = std::strtoull(given, nullptr, 10);
  std::cout << "seed " << seed << " (replay with KESTROVE_TEST_SEED=" << seed << ")\n";
  std::mt19937_64 random(seed);
  const core::Id16 ids[] = {id(0x40), id(0x41), id(0x42)};
  // Two long runs and a very short one, 4503 versions together, so that a node can span several
  // ranges and a range can hold more than one node.
  const std::size_t counts[] = {2600, 1900, 3};
  std::uint64_t seq = 0;
  for (std::size_t n = 0; n < 3; ++n) {
    nodes_.push_back(node(ids[n], counts[n], "knoop"));
    // Each node starts on a key of its own, so sharing is only expected within a node.
    auto key = core::NodeKey::generate(core::system_random());
    for (std::size_t i = 0; i < counts[n]; ++i) {
      if (random() % 50 == 0) key = core::NodeKey::generate(core::system_random());  // a new key now and then
      // The count runs on across nodes: the first has 1 to 2600, the second 2601 to 4500, the
      // third 4501 to 4503.
      ++seq;
      auto row = version(ids[n], seq, "v" + std::to_string(seq), &key);
      if (random() % 40 == 0) row.meta_blob.back() ^= 1;
      versions_.push_back(std::move(row));
    }
  }
  // The head moves from 2 to the last version, so the row, the anchor, the encoded snapshot and
  // the link hashes all have to follow. The head hash itself stays the same.
  row_.known_seq = seq;
  state_.anchor_seq = seq;
  row_.snapshot = snapshot::encode(state_, ids[0], true, std::vector{owner().user}, {owner().user}, {});
  hashes_.clear();
  // The fill byte wraps, so links 1 and 257 get equal hashes. That does no harm here: the links
  // must be complete and only the last must equal the head, which the next line sets.
  for (std::uint64_t s = 1; s <= seq; ++s) hashes_[s].fill(static_cast<std::uint8_t>(s));
  hashes_[seq] = head_;
  store_all();

  auto checkpoint = rebuild();
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value());
  const auto& view = (*checkpoint)->view;
  // Runs through versions_ across all nodes, in the order they were added. It is advanced in the
  // loop header, so the continue for a damaged row moves it too.
  std::size_t row = 0;
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(testing::Message() << "node " << n);
    std::vector<std::uint64_t> readable;
    std::vector<std::uint64_t> unreadable;
    std::vector<std::size_t> shares;  // indexes into readable whose key is the one before's
    std::optional<core::NodeKey> previous;
    for (std::size_t i = 0; i < counts[n]; ++i, ++row) {
      // Opening each stored row here, one after another, gives the expected result to hold the
      // view against.
      auto opened = snapshot::open_version(chain_.ring(), unit_, versions_[row]);
      if (!opened) {
        unreadable.push_back(versions_[row].seq);
        continue;
      }
      // The comparison is with the last version that opened, not the last row. If 5, 6 and 7 have
      // one key and 6 is damaged, 7 still shares with 5.
      if (previous && core::secure_equal(previous->key.data(), opened->key.key.data(), 32)) {
        // Taken before the push, so the size is the index this version is about to get.
        shares.push_back(readable.size());
      }
      previous = opened->key.clone();
      readable.push_back(versions_[row].seq);
      const auto& got = view.versions.at(ids[n]);
      // Guards the index on the next line: if the view holds fewer versions than expected, the
      // test stops here instead of reading past the end.
      ASSERT_LT(readable.size() - 1, got.size());
      EXPECT_EQ(got[readable.size() - 1].meta, opened->meta);
    }
    const auto& got = view.versions.at(ids[n]);
    std::vector<std::uint64_t> got_seqs;
    for (const auto& version : got) got_seqs.push_back(version.seq);
    EXPECT_EQ(got_seqs, readable);
    std::vector<std::uint64_t> got_unreadable;
    // A node whose rows all opened may have no entry, which counts as an empty list.
    if (const auto found = view.unreadable.find(ids[n]); found != view.unreadable.end()) {
      for (const auto& version : found->second) got_unreadable.push_back(version.seq);
    }
    EXPECT_EQ(got_unreadable, unreadable);
    std::vector<std::size_t> got_shares;
    for (std::size_t i = 1; i < got.size(); ++i) {
      // The view's keys must show sharing at the same indexes as the byte comparison above. The
      // loop starts at 1, as the first version has none before it.
      if (got[i].key == got[i - 1].key) got_shares.push_back(i);
    }
    EXPECT_EQ(got_shares, shares);
  }
}

// All versions of a unit come in one read: the rows of a node id without a node row (between two nodes that have
// one) belong to no node, are not counted as unreadable, and do not shift the neighbours' versions.
TEST_F(RebuildTest, VersionRowsWithoutANodeRowAreLeftOut) {
  const auto before = id(0x40);
  const auto orphan = id(0x41);
  const auto after = id(0x42);
  nodes_ = {node(before, 2, "voor"), node(after, 4, "na")};
  // The orphan's id lies between the two nodes and its seqs 3 and 5 lie around the 4 of the node
  // after it, so neither order alone keeps its rows apart from the neighbours.
  versions_ = {version(before, 1, "v1"), version(before, 2, "v2"), version(orphan, 3, "o3"),
               version(orphan, 5, "o5"), version(after, 4, "n4")};
  store_all();
  auto checkpoint = rebuild();
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value());
  const auto& view = (*checkpoint)->view;
  // Throws when the node has no entry, so it is used only for nodes that must have versions; the
  // orphan is checked by count.
  const auto seqs = [&](const core::Id16& node) {
    std::vector<std::uint64_t> out;
    for (const auto& v : view.versions.at(node)) out.push_back(v.seq);
    return out;
  };
  EXPECT_EQ(seqs(before), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(seqs(after), (std::vector<std::uint64_t>{4}));
  // The seq alone could be right with the wrong metadata. The name is the sealed one, n4, not the
  // node row's.
  EXPECT_EQ(view.versions.at(after).front().meta->name, "n4");
  EXPECT_EQ(view.versions.count(orphan), 0u);
  EXPECT_EQ(view.nodes.count(orphan), 0u);
  EXPECT_TRUE(view.unreadable.empty());
  EXPECT_TRUE(warnings().empty());
}

// The link hashes the pull read under its lease are taken as they are: when they fit the row, they are the
// checkpoint's; read for another head, they do not count as complete.
TEST_F(RebuildTest, LinkHashesHandedInAreUsedOnlyWhenTheyFitTheRow) {
  nodes_ = {node(id(0x40), 1, "Foto's")};
  versions_.push_back(version(id(0x40), 1, "Foto's"));
  // Stores both link hashes as well, so a rebuild that read the table itself would find them
  // complete.
  store_all();
  tables::LinkHashes fitting{hashes_, true};
  auto checkpoint = snapshot::view_from_rows(store_of(*engine_), unit_, owner().secret, owner().user, {}, log_.sink(),
                                             fitting);
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value());
  EXPECT_EQ((*checkpoint)->link_hashes, hashes_);

  // The refusal shows that the handed-in set is what counts: the table still holds links 1 and 2,
  // yet it is not used to fill the gap.
  tables::LinkHashes behind{{{1, hashes_[1]}}, true};  // complete for a head at 1, the row's is at 2
  checkpoint = snapshot::view_from_rows(store_of(*engine_), unit_, owner().secret, owner().user, {}, log_.sink(),
                                        behind);
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  EXPECT_FALSE(checkpoint->has_value());
  // Also shows that the first rebuild, with fitting hashes, warned of nothing.
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(kIncomplete)});
}

}  // namespace
}  // namespace kestrove::sync::engine::test
