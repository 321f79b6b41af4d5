/*
 * Converts content and append payloads between structs and labelled byte records. Both decoders
 * read the label, then the shared entry list through content::decode_entries, and then require the
 * reader to finish cleanly; a content payload has a list of trashed ids in between. One set of
 * seen ids runs through a whole decode, so a node can appear only once in a payload. Counts come
 * from the input and are checked against limits before memory is reserved or items are read.
 */
#include "kestrove/core/content.h"

#include <algorithm>
#include <limits>

#include "kestrove/core/fatal.h"
#include "kestrove/core/labels.h"

namespace kestrove::core {
namespace {

// The smallest encoded entry: id, seq, two empty byte strings, one block id.
constexpr std::size_t kMinEntrySize = 16 + 8 + 4 + 4 + 4 + 36;
// A block id is written with put_bytes, so its 32 bytes follow a 4-byte length.
constexpr std::size_t kBlockIdFieldSize = 4 + 32;

// A count that does not fit 32 bits goes to fatal, since the cast would otherwise turn 4294967296
// into 0 and the record would claim an empty list.
std::uint32_t checked_count(std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) fatal("payload: te groot");
  return static_cast<std::uint32_t>(count);
}

CryptoResult<ContentEntry> decode_entry(Reader& in, std::set<Id16>& seen) {
  ContentEntry entry;
  auto node = in.take_id();
  if (!node) return std::unexpected(node.error());
  // The id is claimed as soon as it is read, so a repeated node is refused before the rest of its
  // entry is copied.
  if (!seen.insert(*node).second) return std::unexpected(CryptoError::malformed());
  entry.node_id = *node;
  auto seq = in.take_u64();
  if (!seq) return std::unexpected(seq.error());
  entry.seq = *seq;
  auto wrapped = in.take_bytes();
  if (!wrapped) return std::unexpected(wrapped.error());
  entry.wrapped_node_key.assign(wrapped->begin(), wrapped->end());
  auto meta = in.take_bytes();
  if (!meta) return std::unexpected(meta.error());
  entry.meta_blob.assign(meta->begin(), meta->end());
  auto count = in.take_u32();
  if (!count) return std::unexpected(count.error());
  // An entry without block ids is malformed, which is also why kMinEntrySize can count one.
  if (*count < 1 || *count > kMaxEntryChunks) return std::unexpected(CryptoError::malformed());
  // A forged count must not reserve more than the input can hold.
  entry.chunk_ids.reserve(std::min<std::size_t>(*count, in.remaining() / kBlockIdFieldSize));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = in.take_array<32>();
    if (!id) return std::unexpected(id.error());
    entry.chunk_ids.push_back(*id);
  }
  return entry;
}

}  // namespace

namespace content {

void encode_entries(Encoder& out, std::span<const ContentEntry> entries) {
  out.put_u32(checked_count(entries.size()));
  for (const auto& entry : entries) {
    out.put_id(entry.node_id).put_u64(entry.seq).put_bytes(entry.wrapped_node_key).put_bytes(entry.meta_blob);
    out.put_u32(checked_count(entry.chunk_ids.size()));
    for (const auto& id : entry.chunk_ids) out.put_bytes(id);
  }
}

// Leaves the reader just behind the last entry and does not finish it, so the caller can read on.
// The caller passes in `seen` to extend the duplicate check to ids that follow.
CryptoResult<std::vector<ContentEntry>> decode_entries(Reader& in, std::set<Id16>& seen) {
  auto count = in.take_u32();
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxPayloadEntries) return std::unexpected(CryptoError::malformed());
  std::vector<ContentEntry> entries;
  // Only the reservation is capped; the loop still demands the full count. With 720 bytes left and
  // entries of at least 72, a claimed 1000 reserves room for 10.
  entries.reserve(std::min<std::size_t>(*count, in.remaining() / kMinEntrySize));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = decode_entry(in, seen);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace content

Bytes ContentPayload::encode() const {
  Encoder out(labels::kContentPayload);
  content::encode_entries(out, entries);
  out.put_u32(checked_count(trashed.size()));
  for (const auto& id : trashed) out.put_id(id);
  return std::move(out).finish();
}

CryptoResult<ContentPayload> ContentPayload::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kContentPayload); !label) return std::unexpected(label.error());
  std::set<Id16> seen;
  auto entries = content::decode_entries(in, seen);
  if (!entries) return std::unexpected(entries.error());
  auto count = in.take_u32();
  if (!count) return std::unexpected(count.error());
  // An id takes 16 bytes, so an input of 160 bytes can never hold more than 10. This bound uses
  // the whole input and is loose; the reservation below uses what is left.
  if (*count > bytes.size() / 16) return std::unexpected(CryptoError::malformed());
  ContentPayload payload;
  payload.entries = std::move(*entries);
  payload.trashed.reserve(std::min<std::size_t>(*count, in.remaining() / 16));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = in.take_id();
    if (!id) return std::unexpected(id.error());
    // The set already holds the entries' node ids, so this refuses an id trashed twice as well as
    // one that is both written and trashed.
    if (!seen.insert(*id).second) return std::unexpected(CryptoError::malformed());
    payload.trashed.push_back(*id);
  }
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return payload;
}

CryptoResult<AppendPayload> AppendPayload::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kAppendPayload); !label) return std::unexpected(label.error());
  std::set<Id16> seen;
  auto entries = content::decode_entries(in, seen);
  if (!entries) return std::unexpected(entries.error());
  // An append has to add something, whereas ContentPayload::decode accepts an empty entry list.
  if (entries->empty()) return std::unexpected(CryptoError::malformed());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return AppendPayload{std::move(*entries)};
}

}  // namespace kestrove::core
