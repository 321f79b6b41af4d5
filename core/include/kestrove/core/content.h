// The payloads of content changes (kind 1) and append changes (kind 9): new versions of nodes, each with its
// wrapped node key, its sealed metadata and the blocks it references, plus (content only) the nodes the change
// puts in the trash. The change signs the payload's hash; these records are the bytes behind that hash.
//
// Entry list:   count (u32, at most 1,000) | entries
// One entry:    node id (16) | seq (u64) | wrapped node key (u32 + w) | meta blob (u32 + m)
//               | block id count (u32, 1 to 4,096) | per id: u32 32 | 32 bytes
// Content:      label "kestrove/v1/content-payload" | entry list | trashed count (u32) | ids (16 each, raw)
// Append:       label "kestrove/v1/append-payload" | entry list (at least one entry)
// Within one payload a node id occurs at most once, entries and trashed ids together. Nothing may follow.
//
// This system writes content payloads and only reads append payloads. Plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"

namespace kestrove::core {

inline constexpr std::size_t kMaxPayloadEntries = 1000;
inline constexpr std::size_t kMaxEntryChunks = 4096;

// One new version of one node.
struct ContentEntry {
  Id16 node_id;
  // The seq of the change that carries this version.
  std::uint64_t seq = 0;
  // Content payload: the 78-byte wrapped node key; append payload: the 86-byte appended node key.
  Bytes wrapped_node_key;
  Bytes meta_blob;
  std::vector<BlockId> chunk_ids;

  friend bool operator==(const ContentEntry&, const ContentEntry&) = default;
};

struct ContentPayload {
  std::vector<ContentEntry> entries;
  std::vector<Id16> trashed;

  // Does not enforce the decoding limits; callers keep within them. A count over u32::MAX is a programming
  // error ("payload: te groot").
  Bytes encode() const;
  [[nodiscard]] static CryptoResult<ContentPayload> decode(ByteView bytes);

  friend bool operator==(const ContentPayload&, const ContentPayload&) = default;
};

struct AppendPayload {
  std::vector<ContentEntry> entries;

  [[nodiscard]] static CryptoResult<AppendPayload> decode(ByteView bytes);

  friend bool operator==(const AppendPayload&, const AppendPayload&) = default;
};

namespace content {

void encode_entries(Encoder& out, std::span<const ContentEntry> entries);
// Reads an entry list; every node id read is added to `seen`, and one already there is Malformed.
[[nodiscard]] CryptoResult<std::vector<ContentEntry>> decode_entries(Reader& in, std::set<Id16>& seen);

}  // namespace content
}  // namespace kestrove::core
