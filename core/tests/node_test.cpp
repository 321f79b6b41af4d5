/*
 * Tests how a node's metadata becomes a sealed blob and back, how its extra fields are read and
 * edited, and how node keys are wrapped under a folder key ring. Metadata is encoded as a record,
 * placed in a frame (four-byte length, record, zero padding up to a multiple of 512), then sealed
 * with unit, node and sequence number as associated data. Two builders supply the folder and file
 * metadata. Damaged frames are sealed correctly by a helper, so that they reach the checks behind
 * decryption.
 */
#include "kestrove/core/node.h"

#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/primitives/seal.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::FixedRandom;

using test::id;

// The tests use id(3) as the wrong unit and the wrong node, so neither constant may become id(3),
// or those mismatch checks would compare equal ids.
const Id16 kUnit = id(1);
const Id16 kNode = id(2);
constexpr std::uint64_t kSeq = 12;

// Fields other than kind and name keep their defaults. The 106-byte record size and the folder
// offsets in the damage test rest on that.
NodeMeta folder_meta(std::string name = "") {
  NodeMeta meta;
  meta.kind = NodeMeta::kKindFolder;
  meta.name = std::move(name);
  return meta;
}

// Fills the parts whose encoded size varies, so a round trip covers them. The damage test counts
// 11 bytes for this name and 17 for the parent (a tag and a 16-byte id); another name length or a
// missing parent would move its offsets.
NodeMeta file_meta() {
  NodeMeta meta;
  meta.name = "verslag.pdf";
  meta.parent_id = id(5);
  meta.size = 10;
  meta.modified_ms = 1'700'000'000'000;
  meta.content_hash[0] = 0xcc;
  meta.flags = 3;
  meta.chunk_size = 6;
  // 4 + 6 makes the 10 bytes of `size`, and neither chunk exceeds `chunk_size`. A chunk before the
  // last one need not be full.
  meta.chunks = {ChunkEntry{{1}, 4}, ChunkEntry{{2}, 6}};
  meta.extra = node::extra::encode({ExtraMount{id(9)}});
  return meta;
}

// Returns the unpadded plaintext as bytes a test may alter. Pass metadata that encodes; tests of
// refused metadata call encode_plaintext themselves.
Bytes record_of(const NodeMeta& meta) {
  auto record = meta.encode_plaintext();
  EXPECT_TRUE(record.has_value());
  return Bytes(record->view().begin(), record->view().end());
}

// A frame around `record`, claiming `claimed` bytes and padded to `frame_size`.
Bytes frame_of(const Bytes& record, std::size_t claimed, std::size_t frame_size) {
  // The new buffer is all zeros, so whatever the record leaves uncovered is valid padding. The
  // length field takes `claimed` and not the real size, which lets a test make the two disagree.
  // `frame_size` must be at least the record size + 4, because the copy does no bounds check.
  Bytes frame(frame_size);
  store_u32_be(frame.data(), static_cast<std::uint32_t>(claimed));
  std::ranges::copy(record, frame.begin() + 4);
  return frame;
}
// A correct frame of the smallest size, for records of up to 512 - 4 = 508 bytes.
Bytes frame_of(const Bytes& record) { return frame_of(record, record.size(), 512); }

// Seals the frame as it stands, with the same key and associated data that open_node_meta then
// gets. Decryption therefore succeeds, and an error comes from the checks on the frame or the
// record.
CryptoResult<NodeMeta> open_frame(const NodeKey& key, const Bytes& frame) {
  FixedRandom random;
  const auto blob = primitives::seal(key.key, node::node_meta_aad(kUnit, kNode, kSeq), frame, random);
  return node::open_node_meta(key, kUnit, kNode, kSeq, blob);
}

TEST(NodeMeta, MinimalFolderIs106ByteRecord512ByteFrame554ByteBlob) {
  FixedRandom random;
  const auto key = NodeKey::generate(random);
  // 35 bytes for the label and its length, 1 format, 1 kind, 4 name length, 1 parent tag, 8 + 8
  // for size and time, 36 for the hash and its length, and 4 each for flags, chunk size and chunk
  // count make 106. The frame length brings it to 110, padding to 512, and sealing adds 42.
  EXPECT_EQ(record_of(folder_meta()).size(), 106u);
  auto blob = node::seal_node_meta(folder_meta(), key, kUnit, kNode, kSeq, random);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 554u);
  auto opened = node::open_node_meta(key, kUnit, kNode, kSeq, *blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, folder_meta());
}

TEST(NodeMeta, FileRoundTripsAndFramesGrowIn512ByteSteps) {
  FixedRandom random;
  const auto key = NodeKey::generate(random);
  auto blob = node::seal_node_meta(file_meta(), key, kUnit, kNode, kSeq, random);
  ASSERT_TRUE(blob.has_value());
  auto opened = node::open_node_meta(key, kUnit, kNode, kSeq, *blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, file_meta());

  // The edge between two frame sizes: 106 + 402 = 508, and the four-byte length makes exactly 512,
  // with no padding left. One more letter needs 513, so the frame grows to 1024.
  EXPECT_EQ(record_of(folder_meta(std::string(402, 'a'))).size(), 508u);
  EXPECT_EQ(node::seal_node_meta(folder_meta(std::string(402, 'a')), key, kUnit, kNode, kSeq, random)->size(), 554u);
  EXPECT_EQ(node::seal_node_meta(folder_meta(std::string(403, 'a')), key, kUnit, kNode, kSeq, random)->size(),
            1024u + 42u);
}

TEST(NodeMeta, BlobOpensOnlyForItsUnitNodeAndSeq) {
  FixedRandom random;
  const auto key = NodeKey::generate(random);
  const auto blob = node::seal_node_meta(file_meta(), key, kUnit, kNode, kSeq, random).value();
  // Each check changes one of the three bound values while the key stays right. The mismatch shows
  // as a failed decryption, which does not tell which value was wrong.
  EXPECT_EQ(node::open_node_meta(key, kUnit, kNode, kSeq + 1, blob).error(), CryptoError::decrypt_failed());
  EXPECT_EQ(node::open_node_meta(key, kUnit, id(3), kSeq, blob).error(), CryptoError::decrypt_failed());
  EXPECT_EQ(node::open_node_meta(key, id(3), kNode, kSeq, blob).error(), CryptoError::decrypt_failed());
}

TEST(NodeMeta, EncodingRefusesOtherVersionsAndBadNames) {
  auto version2 = folder_meta();
  version2.format_version = 2;
  EXPECT_EQ(version2.encode_plaintext().error(), CryptoError::unsupported_version(2));
  // In order: a byte that UTF-8 does not use, an overlong form of NUL, a surrogate (U+D800), and a
  // three-byte sequence cut after two bytes.
  for (std::string_view bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "a\xe2\x82"}) {
    EXPECT_EQ(folder_meta(std::string(bad)).encode_plaintext().error(), CryptoError::malformed());
  }
  EXPECT_TRUE(folder_meta("caf\xc3\xa9 \xf0\x9f\x93\x81").encode_plaintext().has_value());
}

TEST(NodeMeta, OpeningRefusesEveryDamagedFrameAndRecord) {
  FixedRandom random;
  const auto key = NodeKey::generate(random);
  const Bytes folder = record_of(folder_meta());
  const Bytes file = record_of(file_meta());
  const Bytes full = record_of(folder_meta(std::string(402, 'a')));  // 508 bytes: fills its frame
  // Offsets in a record: 35 format, 36 kind, 37 name count, 41 name; for the folder, 41 parent tag.
  const std::size_t file_count_at = 41 + 11 + 17 + 8 + 8 + 36 + 4 + 4;
  // Takes the record by value, so each case damages its own copy and the originals stay intact for
  // the checks at the end. `file_count_at` is 129, where the file's chunk count starts; + 3
  // reaches its lowest byte, as the counts are big-endian.
  auto with_record = [](Bytes record, std::size_t at, std::uint8_t value) {
    record.at(at) = value;
    return record;
  };
  // The folder uses 4 + 106 = 110 bytes of its frame. Byte 511 is the very last of the padding, so
  // a check that stopped early would miss it.
  auto nonzero_padding = frame_of(folder);
  nonzero_padding[511] = 1;

  struct Case {
    std::string_view name;
    Bytes frame;
    CryptoError error;
  };
  // A full record claiming 509 bytes needs 513, one past its frame. A name count of 200 exceeds
  // the 65 bytes left after offset 41. R is the record size: for this file R / 40 + 1 is 6, and
  // six entries of 40 bytes (id length, id, chunk length) take 240, more than the whole record.
  const Case cases[] = {
      {"claims one byte more than a full frame's record", frame_of(full, full.size() + 1, 512),
       CryptoError::malformed()},
      {"claims more than the frame holds", frame_of(folder, 509, 512), CryptoError::malformed()},
      {"non-zero padding byte", nonzero_padding, CryptoError::malformed()},
      {"frame not a multiple of 512", frame_of(folder, folder.size(), 513), CryptoError::malformed()},
      {"frame larger than its record needs", frame_of(folder, folder.size(), 1024), CryptoError::malformed()},
      {"empty frame", {}, CryptoError::malformed()},
      {"format version 2", frame_of(with_record(folder, 35, 2)), CryptoError::unsupported_version(2)},
      {"kind 0", frame_of(with_record(folder, 36, 0)), CryptoError::malformed()},
      {"kind 3", frame_of(with_record(folder, 36, 3)), CryptoError::malformed()},
      {"parent tag 2", frame_of(with_record(folder, 41, 2)), CryptoError::malformed()},
      {"record ends after the format", frame_of(Bytes(folder.begin(), folder.begin() + 36)), CryptoError::malformed()},
      {"name not UTF-8", frame_of(with_record(file, 41, 0xff)), CryptoError::malformed()},
      {"name count past the record", frame_of(with_record(folder, 40, 200)), CryptoError::malformed()},
      {"other label", frame_of(with_record(folder, 10, 'X')), CryptoError::malformed()},
      {"content hash count 31", frame_of(with_record(folder, 42 + 16 + 3, 31)), CryptoError::malformed()},
      {"chunk count R / 40 + 1", frame_of(with_record(file, file_count_at + 3, file.size() / 40 + 1)),
       CryptoError::malformed()},
      {"chunk id count 31", frame_of(with_record(file, file_count_at + 4 + 3, 31)), CryptoError::malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_frame(key, c.frame);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
  // The unchanged frames open.
  EXPECT_TRUE(open_frame(key, frame_of(folder)).has_value());
  // These are the controls: the same helper opens undamaged records, so the refusals above come
  // from the damage and not from how the test builds its frames.
  EXPECT_TRUE(open_frame(key, frame_of(file)).has_value());
  EXPECT_TRUE(open_frame(key, frame_of(full)).has_value());
}

TEST(NodeMeta, VerifyChunks) {
  struct Case {
    std::string_view name;
    std::uint8_t kind;
    std::uint64_t size;
    std::uint32_t chunk_size;
    std::vector<std::uint32_t> lengths;
    bool ok;
  };
  // The cases fix these rules: an empty file has exactly one chunk of length 0; a file with
  // content has no empty chunk, none above the chunk size, and lengths that add up to `size`; a
  // folder has no chunks, not even the single empty one an empty file needs.
  const Case cases[] = {
      {"empty file, one empty chunk", NodeMeta::kKindFile, 0, 6, {0}, true},
      {"empty file, no chunks", NodeMeta::kKindFile, 0, 6, {}, false},
      {"empty file, one chunk of 1", NodeMeta::kKindFile, 0, 6, {1}, false},
      {"empty file, two empty chunks", NodeMeta::kKindFile, 0, 6, {0, 0}, false},
      {"10 bytes as 4 + 6, chunk size 6", NodeMeta::kKindFile, 10, 6, {4, 6}, true},
      {"10 bytes as 4 + 6, chunk size 5", NodeMeta::kKindFile, 10, 5, {4, 6}, false},
      {"10 bytes, sum 9", NodeMeta::kKindFile, 10, 6, {4, 5}, false},
      {"10 bytes with an empty chunk", NodeMeta::kKindFile, 10, 10, {10, 0}, false},
      {"10 bytes, no chunks", NodeMeta::kKindFile, 10, 6, {}, false},
      {"sum that would wrap 64 bits", NodeMeta::kKindFile, 4, 0xffffffff, std::vector<std::uint32_t>(4, 0xffffffff),
       false},
      {"folder with no chunks", NodeMeta::kKindFolder, 0, 0, {}, true},
      {"folder with one chunk", NodeMeta::kKindFolder, 0, 6, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeMeta meta;
    meta.kind = c.kind;
    meta.size = c.size;
    meta.chunk_size = c.chunk_size;
    for (auto length : c.lengths) meta.chunks.push_back(ChunkEntry{{}, length});
    EXPECT_EQ(node::verify_chunks(meta).has_value(), c.ok);
  }
}

TEST(NodeExtra, ParsesMountsAndKeepsUnknownTags) {
  const auto mount = node::extra::encode({ExtraMount{id(9)}});
  // 1 tag byte + 4 length bytes + 16 id bytes.
  EXPECT_EQ(mount.size(), 21u);
  // Parsing must return this exact list, with its order, the unknown tag 7 and the second mount.
  // mount_target answers with the first mount, id(9), and passes over id(8).
  const std::vector<ExtraField> fields = {ExtraOther{7, {1, 2, 3}}, ExtraMount{id(9)}, ExtraMount{id(8)}};
  const auto encoded = node::extra::encode(fields);
  EXPECT_EQ(node::extra::parse(encoded).value(), fields);
  EXPECT_EQ(node::extra::mount_target(encoded).value(), id(9));
  // Having no fields is valid: the result is a value that holds nullopt, distinct from the
  // malformed error below.
  EXPECT_EQ(node::extra::mount_target({}).value(), std::nullopt);
  EXPECT_TRUE(node::extra::parse({}).value().empty());

  // mount15 is framed correctly, but a mount needs 16 bytes. `four` ends inside the length, and
  // past_end promises four bytes and has three. The last case adds a byte after a complete field;
  // mount_target refuses that too, although a good mount comes first.
  const Bytes mount15 = {1, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes four = {7, 0, 0, 0};
  const Bytes past_end = {7, 0, 0, 0, 4, 1, 2, 3};
  for (const auto& bad : {mount15, four, past_end, test::plus_byte(mount, 0)}) {
    EXPECT_EQ(node::extra::parse(bad).error(), CryptoError::malformed());
    EXPECT_EQ(node::extra::mount_target(bad).error(), CryptoError::malformed());
  }
}

// The mark a move leaves on the version before a removal: readers that know only mounts keep it as another tag.
TEST(NodeExtra, AMovedToEntryIsSetReplacedReadAndDroppedBesideTheMount) {
  const auto mount = node::extra::encode({ExtraMount{id(9)}});
  const auto marked = node::extra::with_moved_to(mount, id(4), id(5)).value();
  EXPECT_EQ(node::extra::mount_target(marked).value(), id(9));
  EXPECT_EQ(node::extra::moved_to(marked), std::pair(id(4), id(5)));
  EXPECT_EQ(node::extra::parse(marked).value().size(), 2u);
  // Marking again replaces the earlier pair, so the count stays at two: one mount, one mark. The
  // text after << is printed only when the check fails.
  const auto again = node::extra::with_moved_to(marked, id(6), id(7)).value();
  EXPECT_EQ(node::extra::moved_to(again), std::pair(id(6), id(7)));
  EXPECT_EQ(node::extra::parse(again).value().size(), 2u) << "the earlier mark stays beside the new one";
  // Removing the mark gives back the original encoding byte for byte.
  EXPECT_EQ(node::extra::without_moved_to(again), mount);

  // Fields without a mark read as before and pass through unchanged.
  for (const auto& plain : {Bytes{}, mount, node::extra::encode({ExtraOther{7, {1, 2, 3}}})}) {
    EXPECT_EQ(node::extra::moved_to(plain), std::nullopt);
    EXPECT_EQ(node::extra::without_moved_to(plain), plain);
  }
  // A mark of the wrong length, or a field that does not parse, names no place.
  EXPECT_EQ(node::extra::moved_to(node::extra::encode({ExtraOther{node::extra::kMovedToTag, Bytes(31, 1)}})),
            std::nullopt);
  // Claims 32 bytes and has three. Reading treats this as no mark, and removal returns the bytes
  // untouched, so neither reports an error. Setting a mark does fail.
  const Bytes past_end = {2, 0, 0, 0, 32, 1, 2, 3};
  EXPECT_EQ(node::extra::moved_to(past_end), std::nullopt);
  EXPECT_EQ(node::extra::without_moved_to(past_end), past_end);
  EXPECT_FALSE(node::extra::with_moved_to(past_end, id(4), id(5)).has_value());
}

TEST(NodeKey, WrapsUnderARingKeyAndUnwrapsWithItsGeneration) {
  FixedRandom random;
  // The ring starts at generation 1 and must be sealed before it rotates. Sealed later, the older
  // blob would also hold generation 2, and the missing-generation check below would find a key.
  auto ring = FolderKeyRing::create(kUnit, random);
  const auto older_ring_blob = ring.seal_ring(random);
  ASSERT_TRUE(ring.rotate(random).has_value());
  const auto key = NodeKey::generate(random);
  const auto wrapped = node::wrap_node_key(key.key.view(), ring.current(), kUnit, kNode, random);
  ASSERT_EQ(wrapped.size(), node::kWrappedNodeKeySize);
  EXPECT_EQ(node::node_key_aad(kUnit, kNode).size(), node::kNodeKeyAadSize);
  EXPECT_EQ(node::node_meta_aad(kUnit, kNode, kSeq).size(), node::kNodeMetaAadSize);

  // The result pairs the generation the key was wrapped under with the key itself.
  auto unwrapped = node::unwrap_node_key(ring, kUnit, kNode, wrapped);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
  EXPECT_EQ(unwrapped->first, 2u);
  EXPECT_TRUE(equal(unwrapped->second.key, key.key));
  // A version wrapped under generation 1 still opens after the rotation.
  const auto old_wrap = node::wrap_node_key(key.key.view(), *ring.key_of(1), kUnit, kNode, random);
  EXPECT_EQ(node::unwrap_node_key(ring, kUnit, kNode, old_wrap)->first, 1u);

  auto old_ring = FolderKeyRing::open_ring(kUnit, ring.key_of(1)->clone(), older_ring_blob).value();
  // The old ring names the generation it lacks, so that number is read from the wrapped blob
  // before decryption. A unit other than the ring's own is also caught first, with its own error.
  // A wrong node shows only through the associated data, as a failed decryption.
  EXPECT_EQ(node::unwrap_node_key(old_ring, kUnit, kNode, wrapped).error(), CryptoError::no_key_for_generation(2));
  EXPECT_EQ(node::unwrap_node_key(ring, id(3), kNode, wrapped).error(), CryptoError::not_allowed("folder-id"));
  EXPECT_EQ(node::unwrap_node_key(ring, kUnit, id(3), wrapped).error(), CryptoError::decrypt_failed());

  // Key, generation and associated data are all right here, so decryption succeeds and the 31-byte
  // length is what gets refused.
  const auto short_plaintext =
      primitives::seal_gen(ring.current().key, 2, node::node_key_aad(kUnit, kNode), Bytes(31), random);
  EXPECT_EQ(node::unwrap_node_key(ring, kUnit, kNode, short_plaintext).error(), CryptoError::malformed());
}

TEST(NodeKey, WrappedKeyAndMetaBlobOneByteShortOrLongAreRefused) {
  FixedRandom random;
  auto ring = FolderKeyRing::create(kUnit, random);
  const auto key = NodeKey::generate(random);
  const auto wrapped = node::wrap_node_key(key.key.view(), ring.current(), kUnit, kNode, random);
  const auto blob = node::seal_node_meta(folder_meta(), key, kUnit, kNode, kSeq, random).value();
  // Only the refusal is tested, so the short and the long form may fail with different errors.
  for (const auto& bad : {test::drop_last(wrapped, 1), test::plus_byte(wrapped, 0)}) {
    EXPECT_FALSE(node::unwrap_node_key(ring, kUnit, kNode, bad).has_value());
  }
  for (const auto& bad : {test::drop_last(blob, 1), test::plus_byte(blob, 0)}) {
    EXPECT_FALSE(node::open_node_meta(key, kUnit, kNode, kSeq, bad).has_value());
  }
}

}  // namespace
}  // namespace kestrove::core
