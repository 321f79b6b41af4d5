// Block plans of spool copies, the split of a link's entries into chain changes, operation keys, entries that keep
// a node and the view lookups.
#include "engine/push/push_plan_blocks.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "kestrove/core/node.h"
#include "fs/std_fs.h"
#include "kestrove/test/temp_dir.h"

#include "engine/conflict_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using client::chain::PendingEntry;
using kestrove::test::id;

// Equals 4 × 1024 × 1024 bytes. The tests use it both as a block size and as a file size, to hit
// the exact boundary and one byte past it.
constexpr std::uint32_t kChunk = 4194304;

// GoogleTest builds this fixture anew for each test, so the key and node id stay the same across
// the calls within one test. The tests that compare block ids or whole plans depend on that,
// because the ids are derived under this key and node.
class ChunkSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference fs_
    // without checking it.
    auto made = sync::fs::StdFs::create({dir_.path()}, core::system_random());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs_ = *made;
  }

  // The name and the bytes depend on the size alone, so asking for the same size again rewrites
  // the same file with the same content. The stream is closed when the function returns, so the
  // data is flushed before the caller opens the path.
  std::filesystem::path file_of(std::size_t size) {
    const auto path = dir_.path() / ("f" + std::to_string(size));
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(size);
    // Since 7 is odd, the pattern repeats only after 256 bytes, which gives neighbouring small
    // pieces different content: with pieces of five bytes, the first holds 0, 7, 14, 21, 28 and
    // the second 35, 42, 49, 56, 63.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  std::vector<std::uint32_t> lengths(const push::BlockPlan& plan) {
    std::vector<std::uint32_t> out;
    for (const auto& block : plan) out.push_back(block.length);
    return out;
  }

  kestrove::test::TempDir dir_{"push-plan"};
  std::shared_ptr<sync::fs::StdFs> fs_;
  core::NodeKey key_ = core::NodeKey::generate(core::system_random());
  core::Id16 node_ = id(9);
};

TEST_F(ChunkSpool, BlockLengthsFollowTheFileSize) {
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
    std::vector<std::uint32_t> want;
  };
  // An empty file still gives one block, of length 0, rather than an empty plan. A file of exactly
  // one block size gets no empty block behind it, while one byte more adds a block of length 1.
  const std::vector<Case> cases = {
      {0, kChunk, {0}},
      {1000, kChunk, {1000}},
      {kChunk, kChunk, {kChunk}},
      {kChunk + 1, kChunk, {kChunk, 1}},
      {10, 5, {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto plan = push::chunk_spool(*fs_, file_of(c.size), key_, node_, c.chunk);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(lengths(*plan), c.want);
  }
}

TEST_F(ChunkSpool, BlockIdsAreThoseOfTheEncryptedPieces) {
  auto empty = push::chunk_spool(*fs_, file_of(0), key_, node_, kChunk);
  ASSERT_TRUE(empty.has_value());
  // Sealing the same empty content separately under the same key and node must give the same block
  // id. The expectation holds only while encryption is deterministic for those inputs; a random
  // nonce feeding into the id would break it.
  const auto sealed = core::chunk::encrypt_chunk(key_.key, node_, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(empty->at(0).block_id, sealed->block_id);
  auto two = push::chunk_spool(*fs_, file_of(10), key_, node_, 5);
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(two->at(0).block_id, two->at(1).block_id);
}

TEST_F(ChunkSpool, AtMost4096Blocks) {
  // With a block size of 1 the file size is the block count, so 4096 and 4097 bytes are the last
  // accepted and the first refused plan.
  EXPECT_TRUE(push::chunk_spool(*fs_, file_of(4096), key_, node_, 1).has_value());
  auto over = push::chunk_spool(*fs_, file_of(4097), key_, node_, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), SyncError::Kind::TooLarge);
}

// Pieces sealed side by side make the plan that sealing one after another makes, at every size around the piece
// boundaries.
TEST_F(ChunkSpool, SealingSideBySideMakesTheSamePlan) {
  // Sizes of 7001 and 10000 give eight pieces ending in a single byte and ten full pieces. The
  // small sizes have fewer pieces than threads, so some threads have nothing to seal.
  constexpr std::uint32_t kPiece = 1000;
  for (const std::size_t size : {0, 1, 999, 1000, 1001, 2000, 2500, 3000, 7001, 10000}) {
    SCOPED_TRACE(size);
    const auto path = file_of(size);
    auto alone = push::chunk_spool(*fs_, path, key_, node_, kPiece);
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    for (const std::size_t threads : {2, 3, 5}) {
      SCOPED_TRACE(threads);
      auto together = push::chunk_spool(*fs_, path, key_, node_, kPiece, threads);
      ASSERT_TRUE(together.has_value()) << together.error().message();
      // Compares whole plans, order included: a piece that finishes early must still land at its
      // own position in the file.
      EXPECT_EQ(*together, *alone);
    }
  }
  // The block limit holds the same way.
  auto over = push::chunk_spool(*fs_, file_of(push::kMaxBlocks * 10 + 1), key_, node_, 10, 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), SyncError::Kind::TooLarge);
}

TEST_F(ChunkSpool, AMissingCopyIsANotFoundIoError) {
  auto missing = push::chunk_spool(*fs_, dir_.path() / "none", key_, node_, kChunk);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::Io);
  EXPECT_EQ(missing.error().io_error_kind(), core::IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "Een lokaal bestand kon niet gelezen of geschreven worden (NotFound).");
}

// The id comes from one byte, so callers that count past 255 get repeated ids. The extra bytes
// enlarge the sealed metadata and the block ids enlarge the entry itself, which lets a test fill a
// change by either route. Copies of an entry share its key through the pointer.
PendingEntry small_entry(std::uint8_t n, std::size_t extra = 0, std::size_t blocks = 0) {
  PendingEntry entry;
  entry.node_id = id(n);
  entry.meta.name = "f";
  entry.meta.extra.assign(extra, 0x5A);
  entry.chunk_ids.assign(blocks, core::BlockId{});
  entry.key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(core::system_random()));
  return entry;
}

// Only the length of the result is used. Block ids are not part of the sealed metadata, so a size
// measured before they are assigned stays valid afterwards.
std::size_t sealed_size(const PendingEntry& entry) {
  auto sealed = core::node::seal_node_meta(entry.meta, *entry.key, core::Id16{}, entry.node_id, 0, core::system_random());
  EXPECT_TRUE(sealed.has_value());
  return sealed ? sealed->size() : 0;
}

// Spreads the index over the first four bytes, lowest byte first, so long lists hold no
// duplicates: index 300 becomes 44, 1, 0, 0.
std::vector<core::Id16> ids(std::size_t n) {
  std::vector<core::Id16> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) out[i].bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  }
  return out;
}

// The removed ids join the first change although it already holds 1000 entries: the entry limit
// does not count them, only their bytes must fit. The entry ids repeat after 256, and the totals
// of 1000 and 1 show that duplicates are kept.
TEST(SplitIntoChanges, EntryCountAndRemovedIds) {
  std::vector<PendingEntry> entries;
  for (int i = 0; i < 1001; ++i) entries.push_back(small_entry(static_cast<std::uint8_t>(i)));
  auto split = push::split_into_changes(std::move(entries), ids(3), core::system_random());
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ(split->at(0).entries.size(), 1000u);
  EXPECT_EQ(split->at(0).removed.size(), 3u);
  EXPECT_EQ(split->at(1).entries.size(), 1u);
  EXPECT_TRUE(split->at(1).removed.empty());

  // Removed ids are not spread over several changes. The maximum fits in one change without
  // entries, one more is an error, and no input at all succeeds with an empty list.
  auto only_removed = push::split_into_changes({}, ids(push::kMaxRemovedIds), core::system_random());
  ASSERT_TRUE(only_removed.has_value());
  ASSERT_EQ(only_removed->size(), 1u);
  EXPECT_TRUE(only_removed->at(0).entries.empty());
  EXPECT_EQ(only_removed->at(0).removed.size(), push::kMaxRemovedIds);
  auto too_many = push::split_into_changes({}, ids(push::kMaxRemovedIds + 1), core::system_random());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), SyncError::Kind::TooLarge);
  auto nothing = push::split_into_changes({}, {}, core::system_random());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

TEST(SplitIntoChanges, ByteBudget) {
  // Sealed metadata is padded, so the largest entry that fits is within one block id of 4 128 504 counted bytes;
  // one block id more fits nowhere.
  constexpr std::size_t kFits = push::kMaxChangeBytes - push::kChangeBaseBytes;
  auto entry = small_entry(1);
  const auto sealed = sealed_size(entry);
  // The division rounds down, so what remains is less than one block id. Dividing that slack by
  // the size of a removed id and adding one gives the smallest number of removed ids that no
  // longer fits: if two would fit, three are made.
  const auto blocks = (kFits - push::kEntryBaseBytes - sealed) / push::kBlockIdBytes;
  const auto slack = kFits - push::kEntryBaseBytes - sealed - blocks * push::kBlockIdBytes;
  ASSERT_LT(slack, push::kBlockIdBytes);
  entry.chunk_ids.assign(blocks, core::BlockId{});
  auto bigger = entry;
  bigger.chunk_ids.push_back(core::BlockId{});
  // Removed ids that do not fit beside the largest entry.
  const auto removed = ids(slack / push::kRemovedIdBytes + 1);

  // The second entry cannot fit in the slack and opens a new change. The removed ids go to that
  // one, as it is the first with room for them.
  auto fits = push::split_into_changes({entry, small_entry(2)}, removed, core::system_random());
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  ASSERT_EQ(fits->size(), 2u);
  EXPECT_EQ(fits->at(0).entries.size(), 1u);
  EXPECT_TRUE(fits->at(0).removed.empty());
  EXPECT_EQ(fits->at(1).entries.size(), 1u);
  EXPECT_EQ(fits->at(1).removed, removed);
  // An entry that exceeds the budget of an otherwise empty change is refused; its block ids are
  // not divided over two changes.
  auto over = push::split_into_changes({bigger}, {}, core::system_random());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), SyncError::Kind::TooLarge);

  // A full last change leaves the removed ids a change of their own.
  auto alone = push::split_into_changes({entry}, removed, core::system_random());
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->size(), 2u);
  EXPECT_EQ(alone->at(0).entries.size(), 1u);
  EXPECT_TRUE(alone->at(0).removed.empty());
  EXPECT_TRUE(alone->at(1).entries.empty());
  EXPECT_EQ(alone->at(1).removed, removed);
}

// Cutting entries one at a time closes the changes where the split of all of them closes them: at the entry
// count and at the byte budget, with entries of many sizes. Randomized; the seed is printed and KESTROVE_SEED
// replays a run.
TEST(SplitIntoChanges, CutOneAtATimeAgreesWithTheWholeSplit) {
  const char* replay = std::getenv("KESTROVE_SEED");
  // The seed fixes the counts and sizes drawn below. Node keys come from the system's randomness,
  // so a replay does not repeat them.
  const std::uint32_t seed =
      replay != nullptr ? static_cast<std::uint32_t>(std::stoul(replay)) : std::random_device{}();
  std::printf("CutOneAtATime seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    // Small entries fill a change by count; entries with many block ids fill it by bytes first.
    const bool by_count = run % 2 == 0;
    const std::size_t most_blocks = by_count ? 4 : 20000;
    std::vector<PendingEntry> entries;
    // By count there are 1001 to 3200 entries, which is past the limit of 1000 and so forces at
    // least two changes. By bytes there are 30 to 89 entries with up to 19999 block ids each.
    const std::size_t count = by_count ? 1001 + random() % 2200 : 30 + random() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      entries.push_back(small_entry(static_cast<std::uint8_t>(i), random() % 300, random() % most_blocks));
    }
    // Passed without a move because the loop below feeds the same entries, with the same keys, to
    // the cut.
    auto split = push::split_into_changes(entries, {}, core::system_random());
    ASSERT_TRUE(split.has_value()) << split.error().message();
    std::vector<std::size_t> whole;
    for (const auto& change : *split) whole.push_back(change.entries.size());

    push::ChangeCut cut;
    // The leading 0 is the change that is still open. When add returns true, the entry just given
    // belongs to the next change, so a new count starts before it is counted. With 1001 small
    // entries the list goes from {1000} to {1000, 0} and then {1000, 1}.
    std::vector<std::size_t> one_by_one{0};
    for (const auto& entry : entries) {
      auto closes = cut.add(entry, core::system_random());
      ASSERT_TRUE(closes.has_value()) << closes.error().message();
      if (*closes) one_by_one.push_back(0);
      ++one_by_one.back();
    }
    EXPECT_EQ(one_by_one, whole);
    // With a single change the two lists would agree without any cut having been tested.
    EXPECT_GT(whole.size(), 1u);
  }
  auto shut = small_entry(1);
  // Without a key the metadata cannot be sealed, so the entry has no size to count and add must
  // report an error.
  shut.key.reset();
  push::ChangeCut cut;
  EXPECT_FALSE(cut.add(shut, core::system_random()).has_value());
}

TEST(OpKey, OpensForTheEffectiveNodeFirstThenForTheNode) {
  const Tree tree;
  const auto& ring = tree.view.ring;
  const auto node_key = core::NodeKey::generate(core::system_random());
  auto row = op(1, OpKind::Modify, id(3));
  auto missing = push::op_key(ring, row);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "De sleutel van een opdracht opent niet onder de mapsleutel.");
  // The effective id is 4 in both rounds. A key wrapped for 3 therefore opens only through the
  // fallback to the node's own id, and one wrapped for 4 through the effective id. The later wrap
  // for 5 matches neither and must fail.
  for (const auto& wrapped_for : {id(3), id(4)}) {
    row.effective_node_id = id(4);
    row.wrapped_node_key = core::node::wrap_node_key(node_key.key.view(), ring.current(), kUnit, wrapped_for,
                                               core::system_random());
    auto opened = push::op_key(ring, row);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(core::equal((*opened)->key, node_key.key));
  }
  row.wrapped_node_key = core::node::wrap_node_key(node_key.key.view(), ring.current(), kUnit, id(5), core::system_random());
  EXPECT_FALSE(push::op_key(ring, row).has_value());
}

TEST(PushLookups, EntryFromNodeAndViewLookups) {
  Tree tree;
  tree.file(id(3), kRoot, "a.txt", 1, 4);
  auto& node = tree.view.nodes.at(id(3));
  node.key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(core::system_random()));
  node.set_chunk_ids({core::BlockId{1}});
  node.key_generation = 2;
  // Name and parent come from the arguments; content hash, key, block ids and key generation come
  // from the node. Comparing the key pointers shows that the entry shares the node's key object
  // instead of copying it.
  const auto entry = push::entry_from_node(node, "b.txt", id(2));
  EXPECT_EQ(entry.meta.name, "b.txt");
  EXPECT_EQ(entry.meta.parent_id, id(2));
  EXPECT_EQ(entry.meta.content_hash, node.meta->content_hash);
  EXPECT_EQ(entry.key, node.key);
  EXPECT_EQ(entry.chunk_ids, node.chunk_ids());
  EXPECT_EQ(entry.wrap_generation, 2u);

  // Three trashed nodes share one id. The lookup must return "y": its 3 beats the 2 of "z",
  // although "z" was added last, and it wins the tie with "x" by being added later.
  tree.trash(TreeNode{id(5), kRoot, "x", core::NodeMeta::kKindFile, 3, {}});
  tree.trash(TreeNode{id(5), kRoot, "y", core::NodeMeta::kKindFile, 3, {}});
  tree.trash(TreeNode{id(5), kRoot, "z", core::NodeMeta::kKindFile, 2, {}});
  const auto live = push::node_of(tree.view, id(3));
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->from_trash);
  const auto trashed = push::node_of(tree.view, id(5));
  ASSERT_TRUE(trashed.has_value());
  EXPECT_TRUE(trashed->from_trash);
  EXPECT_EQ(trashed->node->meta->name, "y");
  EXPECT_FALSE(push::node_of(tree.view, id(6)).has_value());
  // An id that is present but unreadable still counts as in the view, just like live and trashed
  // ones.
  tree.view.unreadable[id(7)] = {};
  for (const auto& known : {id(3), id(5), id(7)}) EXPECT_TRUE(push::id_in_view(tree.view, known));
  EXPECT_FALSE(push::id_in_view(tree.view, id(6)));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
