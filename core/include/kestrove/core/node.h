// Node keys and node metadata. Every node of a unit (a file or folder entry) has its own random node key; it
// seals the node's metadata and is the key the node's content chunks derive from. A version of a node travels
// with its node key wrapped under a folder key of the ring, and its metadata sealed under the node key.
//
//   node key aad, 56            label "kestrove/v1/node-key" (4 + 20) | unit (16) | node (16)
//   wrapped node key, 78        kind-4 envelope of the 32-byte key under a ring key, carrying its generation
//   metadata record             label "kestrove/v1/node-meta-plaintext" (4 + 31) | format version (1, = 1)
//                               | kind (1: 1 file, 2 folder) | name (4 + L, UTF-8) | parent (0, or 1 | id)
//                               | size (u64) | modified ms (u64) | content hash (4 + 32) | flags (u32)
//                               | chunk size (u32) | chunk count (u32) | per chunk: 4 + 32 block id | u32 length
//                               | extra field (the rest, no length)
//   padded frame                R (u32, the record's length) | record | zeros to the next multiple of 512
//   metadata aad, 65            label "kestrove/v1/node-meta" (4 + 21) | unit | node | seq (u64)
//   meta blob                   kind-1 envelope of the frame under the node key: frame + 42 bytes
//   extra field                 entries of tag (1) | length (u32) | value; tag 1 is Mount (16-byte unit id),
//                               tag 2 is Moved to (unit id | node id, 32 bytes)
//
// A Moved-to entry marks the version of a node that a move between units wrote just before it removed the node
// from its unit: the node went on as that item of the other unit, so its removal is no removal to show. Any
// other change of the node (by this system) drops the entry again. Readers that do not know tag 2 carry it as
// any other tag.
//
// The padding hides a name's exact length; the seq in the metadata's associated data ties a meta blob to the
// one change that carries it, so a blob copied into another change does not open.
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

struct NodeKey {
  SecretKey32 key;

  static NodeKey generate(RandomSource& random);
  NodeKey clone() const { return NodeKey{key.clone()}; }
};

// The plaintext metadata of one version of a node. The name and extra field are wiped over their whole
// capacity when the value is dropped.
struct NodeMeta {
  static constexpr std::uint8_t kFormatVersion = 1;
  static constexpr std::uint8_t kKindFile = 1;
  static constexpr std::uint8_t kKindFolder = 2;

  std::uint8_t format_version = kFormatVersion;
  std::uint8_t kind = kKindFile;
  std::string name;
  std::optional<Id16> parent_id;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  // BLAKE3 of the plaintext content; folders carry the hash of the empty input.
  std::array<std::uint8_t, 32> content_hash{};
  std::uint32_t flags = 0;
  std::uint32_t chunk_size = 0;
  std::vector<ChunkEntry> chunks;
  Bytes extra;

  NodeMeta() = default;
  NodeMeta(const NodeMeta&) = default;
  NodeMeta(NodeMeta&&) noexcept = default;
  NodeMeta& operator=(const NodeMeta&) = default;
  NodeMeta& operator=(NodeMeta&&) noexcept = default;
  ~NodeMeta();

  // The record; format version other than 1 is UnsupportedVersion, a name that is not UTF-8 or a field past
  // u32::MAX is Malformed.
  [[nodiscard]] CryptoResult<SecretBuffer> encode_plaintext() const;

  friend bool operator==(const NodeMeta&, const NodeMeta&) = default;
};

// One entry of the extra field.
struct ExtraMount {
  Id16 unit;
  friend bool operator==(const ExtraMount&, const ExtraMount&) = default;
};
struct ExtraOther {
  std::uint8_t tag = 0;
  Bytes value;
  friend bool operator==(const ExtraOther&, const ExtraOther&) = default;
};
using ExtraField = std::variant<ExtraMount, ExtraOther>;

namespace node {

inline constexpr std::size_t kNodeKeyAadSize = 56;
inline constexpr std::size_t kWrappedNodeKeySize = 78;
inline constexpr std::size_t kNodeMetaAadSize = 65;
inline constexpr std::size_t kFrameUnit = 512;

Bytes node_key_aad(const Id16& unit_id, const Id16& node_id);
Bytes node_meta_aad(const Id16& unit_id, const Id16& node_id, std::uint64_t seq);

// The 78-byte wrapped node key under `ring_key` (normally the ring's current key).
Bytes wrap_node_key(std::span<const std::uint8_t, 32> node_key, const FolderKey& ring_key, const Id16& unit_id,
                    const Id16& node_id, RandomSource& random);
// The key and the generation it was wrapped under. A ring of another unit is NotAllowed "folder-id"; a
// generation the ring lacks is NoKeyForGeneration; a plaintext of other than 32 bytes is Malformed.
[[nodiscard]] CryptoResult<std::pair<std::uint32_t, NodeKey>> unwrap_node_key(const FolderKeyRing& ring,
                                                                              const Id16& unit_id, const Id16& node_id,
                                                                              ByteView wrapped);

[[nodiscard]] CryptoResult<Bytes> seal_node_meta(const NodeMeta& meta, const NodeKey& key, const Id16& unit_id,
                                                 const Id16& node_id, std::uint64_t seq, RandomSource& random);
// Opens and parses strictly; does not check the chunk list against the size (verify_chunks does).
[[nodiscard]] CryptoResult<NodeMeta> open_node_meta(const NodeKey& key, const Id16& unit_id, const Id16& node_id,
                                                    std::uint64_t seq, ByteView blob);

// The chunk list fits the size: an empty file has exactly one chunk of length 0; a non-empty file has chunks
// of 1 to chunk_size bytes summing to its size; a folder has none. Otherwise Malformed.
[[nodiscard]] CryptoResult<void> verify_chunks(const NodeMeta& meta);

namespace extra {

[[nodiscard]] CryptoResult<std::vector<ExtraField>> parse(ByteView field);
// A value over u32::MAX bytes is a programming error ("extra: veld langer dan u32::MAX").
Bytes encode(const std::vector<ExtraField>& fields);
// The unit of the first Mount entry, or nothing.
[[nodiscard]] CryptoResult<std::optional<Id16>> mount_target(ByteView field);

inline constexpr std::uint8_t kMovedToTag = 2;
// Where the first Moved-to entry says the node went: (unit, node). Nothing when there is none, or when the
// field does not parse or the entry is not 32 bytes.
[[nodiscard]] std::optional<std::pair<Id16, Id16>> moved_to(ByteView field);
// The field with its Moved-to entries replaced by one naming (unit, node); the other entries stay, in order.
[[nodiscard]] CryptoResult<Bytes> with_moved_to(ByteView field, const Id16& unit, const Id16& node);
// The field without its Moved-to entries; a field that does not parse is returned unchanged.
Bytes without_moved_to(ByteView field);

}  // namespace extra
}  // namespace node
}  // namespace kestrove::core
