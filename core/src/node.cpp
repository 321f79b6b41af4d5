/*
 * Encodes, seals and opens the metadata of a node, and wraps the node key that protects it.
 * Sealing goes from NodeMeta through encode_plaintext to a zero-padded frame that is encrypted
 * under the node key; opening checks the frame first and then hands the bare record to
 * parse_record, which reads fields in the order they were written. The node key is itself wrapped
 * under a folder key of some generation. Unit and node ids are authenticated in both layers, so
 * the same ids must be passed to open what was sealed. The extra functions edit the tagged fields
 * at the record's end.
 */
#include "kestrove/core/node.h"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "kestrove/core/fatal.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/utf8.h"

namespace kestrove::core {
namespace {

constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// One encoded chunk: a 4-byte count, the 32-byte block id and a 4-byte length, 40 bytes together.
constexpr std::size_t kChunkFieldSize = 4 + 32 + 4;
// Label field, format, kind, name count, parent tag, size, modified, content hash, flags, chunk size, count.
constexpr std::size_t kFixedRecordSize = 4 + 31 + 1 + 1 + 4 + 1 + 8 + 8 + 36 + 4 + 4 + 4;
// Everything before the name: label field, format version, kind and the name's count.
constexpr std::size_t kRecordBeforeName = 4 + 31 + 1 + 1 + 4;

// Appends to a wiping buffer whose final size was reserved, so it never reallocates and leaves no copy.
class SecretWriter {
 public:
  explicit SecretWriter(SecretBuffer::Storage& out) : out_(out) {}
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u32(std::uint32_t value) {
    std::uint8_t buf[4];
    store_u32_be(buf, value);
    raw(buf);
  }
  void u64(std::uint64_t value) {
    std::uint8_t buf[8];
    store_u64_be(buf, value);
    raw(buf);
  }
  // Requires: bytes.size() <= u32::MAX (checked by the caller).
  void bytes(ByteView value) {
    u32(static_cast<std::uint32_t>(value.size()));
    raw(value);
  }

 private:
  SecretBuffer::Storage& out_;
};

std::size_t frame_size(std::size_t record_size) {
  // The 4-byte length prefix is part of what gets rounded up. If the unit were 256, a 252-byte
  // record would fill one unit exactly and a 253-byte record would take two, or 512 bytes.
  const std::size_t framed = record_size + 4;
  return (framed + node::kFrameUnit - 1) / node::kFrameUnit * node::kFrameUnit;
}

// Parses the record (not the frame) of an opened meta blob. Steps 3 to 10 of opening.
CryptoResult<NodeMeta> parse_record(ByteView record) {
  // The reads below mirror the writes in encode_plaintext one for one. A field added or moved
  // there must change here too, along with the size constants.
  Reader in(record);
  if (auto label = in.expect_label(labels::kNodeMetaPlaintext); !label) return std::unexpected(label.error());
  auto format = in.take_u8();
  if (!format) return std::unexpected(format.error());
  // The version is tested before any later field is read, because another version may lay those
  // out differently.
  if (*format != NodeMeta::kFormatVersion) return std::unexpected(CryptoError::unsupported_version(*format));
  auto kind = in.take_u8();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != NodeMeta::kKindFile && *kind != NodeMeta::kKindFolder) {
    return std::unexpected(CryptoError::malformed());
  }
  if (record.size() < kRecordBeforeName) return std::unexpected(CryptoError::malformed());

  NodeMeta meta;
  meta.kind = *kind;
  auto name = in.take_bytes();
  if (!name) return std::unexpected(name.error());
  const std::string_view name_text(reinterpret_cast<const char*>(name->data()), name->size());
  if (!utf8::is_valid(name_text)) return std::unexpected(CryptoError::malformed());
  meta.name.assign(name_text);
  auto has_parent = in.take_presence();
  if (!has_parent) return std::unexpected(has_parent.error());
  if (*has_parent) {
    auto parent = in.take_id();
    if (!parent) return std::unexpected(parent.error());
    meta.parent_id = *parent;
  }
  auto size = in.take_u64();
  if (!size) return std::unexpected(size.error());
  meta.size = *size;
  auto modified = in.take_u64();
  if (!modified) return std::unexpected(modified.error());
  meta.modified_ms = *modified;
  auto hash = in.take_array<32>();
  if (!hash) return std::unexpected(hash.error());
  meta.content_hash = *hash;
  auto flags = in.take_u32();
  if (!flags) return std::unexpected(flags.error());
  meta.flags = *flags;
  auto chunk_size = in.take_u32();
  if (!chunk_size) return std::unexpected(chunk_size.error());
  meta.chunk_size = *chunk_size;
  auto count = in.take_u32();
  if (!count) return std::unexpected(count.error());
  // Refused before any chunk is read, so a forged count reserves nothing.
  if (*count > record.size() / kChunkFieldSize) return std::unexpected(CryptoError::malformed());
  // The bound above is generous, as it ignores the other fields: a 400-byte record passes with a
  // count of up to 10. A count that passes but still runs off the end fails at the reads in the
  // loop.
  meta.chunks.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = in.take_array<32>();
    if (!id) return std::unexpected(id.error());
    auto length = in.take_u32();
    if (!length) return std::unexpected(length.error());
    meta.chunks.push_back(ChunkEntry{*id, *length});
  }
  // What follows the chunks has no count of its own, so extra must stay the last field. Asking for
  // exactly what remains cannot fail, hence no check.
  auto rest = in.take(in.remaining());
  meta.extra.assign(rest->begin(), rest->end());
  return meta;
}

}  // namespace

NodeKey NodeKey::generate(RandomSource& random) {
  NodeKey key;
  random.fill(key.key.fill());
  return key;
}

NodeMeta::~NodeMeta() {
  // Wipes the whole capacity and not just the size, because a longer earlier value may have left
  // bytes behind the current end. This has to happen before clear(), which does not erase the
  // contents.
  sodium_memzero(name.data(), name.capacity());
  name.clear();
  sodium_memzero(extra.data(), extra.capacity());
  extra.clear();
}

CryptoResult<SecretBuffer> NodeMeta::encode_plaintext() const {
  if (format_version != kFormatVersion) return std::unexpected(CryptoError::unsupported_version(format_version));
  if (!utf8::is_valid(name) || name.size() > kU32Max || chunks.size() > kU32Max) {
    return std::unexpected(CryptoError::malformed());
  }
  // Compared as sizes so the sum cannot wrap: the record is at most fixed + name + 16 + chunks + extra.
  const std::size_t limit = std::numeric_limits<std::size_t>::max() / 2;
  if (extra.size() > limit || chunks.size() > limit / kChunkFieldSize || name.size() > limit) {
    return std::unexpected(CryptoError::malformed());
  }
  // Must equal what the writes below produce, or the buffer would grow and move. An 8-byte name
  // with a parent, one chunk and no extra gives 106 + 8 + 16 + 40 = 170 bytes.
  const std::size_t record_size =
      kFixedRecordSize + name.size() + (parent_id ? 16 : 0) + chunks.size() * kChunkFieldSize + extra.size();
  SecretBuffer record;
  record.storage().reserve(record_size);
  SecretWriter out(record.storage());
  out.bytes(as_bytes(labels::kNodeMetaPlaintext));
  out.u8(format_version);
  out.u8(kind);
  out.bytes(as_bytes(name));
  out.u8(parent_id ? 1 : 0);
  if (parent_id) out.raw(parent_id->bytes);
  out.u64(size);
  out.u64(modified_ms);
  // Written with a count, which makes 4 + 32 = 36 bytes, the figure used in kFixedRecordSize.
  out.bytes(content_hash);
  out.u32(flags);
  out.u32(chunk_size);
  out.u32(static_cast<std::uint32_t>(chunks.size()));
  for (const auto& chunk : chunks) {
    out.bytes(chunk.block_id);
    out.u32(chunk.length);
  }
  out.raw(extra);
  return record;
}

namespace node {

Bytes node_key_aad(const Id16& unit_id, const Id16& node_id) {
  // Binding both ids means a wrapped key copied to another node or unit does not open there.
  Encoder out(labels::kNodeKey, kNodeKeyAadSize);
  out.put_id(unit_id).put_id(node_id);
  return std::move(out).finish();
}

Bytes node_meta_aad(const Id16& unit_id, const Id16& node_id, std::uint64_t seq) {
  // The sequence number is authenticated as well: metadata sealed at 5 does not open when the
  // caller expects 6, so an older blob cannot pass for a newer one.
  Encoder out(labels::kNodeMeta, kNodeMetaAadSize);
  out.put_id(unit_id).put_id(node_id).put_u64(seq);
  return std::move(out).finish();
}

Bytes wrap_node_key(std::span<const std::uint8_t, 32> node_key, const FolderKey& ring_key, const Id16& unit_id,
                    const Id16& node_id, RandomSource& random) {
  // The generation travels with the sealed key, and unwrap_node_key uses it to pick the matching
  // key from the ring.
  return primitives::seal_gen(ring_key.key, ring_key.generation, node_key_aad(unit_id, node_id), node_key, random);
}

CryptoResult<std::pair<std::uint32_t, NodeKey>> unwrap_node_key(const FolderKeyRing& ring, const Id16& unit_id,
                                                                const Id16& node_id, ByteView wrapped) {
  // The unit id doubles as the folder id, so a ring of another folder is turned away before any
  // decryption.
  if (ring.folder_id() != unit_id) return std::unexpected(CryptoError::not_allowed("folder-id"));
  // Returns a pointer into the ring, or null for a generation the ring lacks. It borrows the ring
  // by reference and so must not outlive this call.
  const primitives::KeyChooser chooser = [&ring](std::uint32_t generation) -> const SecretKey32* {
    const FolderKey* key = ring.key_of(generation);
    return key == nullptr ? nullptr : &key->key;
  };
  auto opened = primitives::open_gen(chooser, node_key_aad(unit_id, node_id), wrapped);
  if (!opened) return std::unexpected(opened.error());
  // first<32>() below needs at least 32 bytes, and a longer plaintext is not a node key either.
  if (opened->plaintext.size() != 32) return std::unexpected(CryptoError::malformed());
  return std::pair{opened->generation, NodeKey{SecretKey32::from(opened->plaintext.view().first<32>())}};
}

CryptoResult<Bytes> seal_node_meta(const NodeMeta& meta, const NodeKey& key, const Id16& unit_id, const Id16& node_id,
                                   std::uint64_t seq, RandomSource& random) {
  auto record = meta.encode_plaintext();
  if (!record) return std::unexpected(record.error());
  // The frame stores the record length in 32 bits, so a longer record would be cut off by the
  // cast.
  if (record->size() > kU32Max) return std::unexpected(CryptoError::malformed());
  SecretBuffer frame(frame_size(record->size()));  // zero-filled: the padding
  store_u32_be(frame.data(), static_cast<std::uint32_t>(record->size()));
  std::ranges::copy(record->view(), frame.data() + 4);
  return primitives::seal(key.key, node_meta_aad(unit_id, node_id, seq), frame.view(), random);
}

CryptoResult<NodeMeta> open_node_meta(const NodeKey& key, const Id16& unit_id, const Id16& node_id, std::uint64_t seq,
                                      ByteView blob) {
  auto opened = primitives::open(key.key, node_meta_aad(unit_id, node_id, seq), blob);
  if (!opened) return std::unexpected(opened.error());
  const ByteView frame = opened->view();  // wiped when `opened` goes, on every path
  // The test for 4 bytes also keeps frame.size() - 4 below from wrapping.
  if (frame.size() < 4 || frame.size() % kFrameUnit != 0) return std::unexpected(CryptoError::malformed());
  const std::uint32_t record_size = load_u32_be(frame.data());
  // Only the smallest frame that fits the record is accepted. The first test keeps the record
  // inside the frame, and the second refuses whole extra units of padding.
  if (record_size > frame.size() - 4 || frame.size() != frame_size(record_size)) {
    return std::unexpected(CryptoError::malformed());
  }
  const ByteView padding = frame.subspan(4 + std::size_t{record_size});
  // Together with the size test this leaves one valid frame for each record, with no room for
  // hidden data in the padding.
  if (!std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(CryptoError::malformed());
  }
  return parse_record(frame.subspan(4, record_size));
}

CryptoResult<void> verify_chunks(const NodeMeta& meta) {
  // open_node_meta does not run these checks, so code that relies on the chunk list has to call
  // this itself. Anything other than a file must have no chunks.
  if (meta.kind != NodeMeta::kKindFile) {
    if (!meta.chunks.empty()) return std::unexpected(CryptoError::malformed());
    return {};
  }
  if (meta.size == 0) {
    // An empty file is still one chunk, of length 0. An empty list is refused for every file.
    if (meta.chunks.size() != 1 || meta.chunks[0].length != 0) return std::unexpected(CryptoError::malformed());
    return {};
  }
  if (meta.chunks.empty()) return std::unexpected(CryptoError::malformed());
  std::uint64_t total = 0;
  for (const auto& chunk : meta.chunks) {
    // Chunks may be shorter than chunk_size anywhere, not just at the end. For size 10 and
    // chunk_size 4, lengths 4, 4, 2 and 3, 4, 3 both pass, while 4, 4, 1 fails on the total.
    if (chunk.length < 1 || chunk.length > meta.chunk_size) return std::unexpected(CryptoError::malformed());
    // Tests the room left before adding, since a wrapped sum could otherwise match the size by
    // accident.
    if (std::numeric_limits<std::uint64_t>::max() - total < chunk.length) {
      return std::unexpected(CryptoError::malformed());
    }
    total += chunk.length;
  }
  if (total != meta.size) return std::unexpected(CryptoError::malformed());
  return {};
}

namespace extra {

CryptoResult<std::vector<ExtraField>> parse(ByteView field) {
  std::vector<ExtraField> fields;
  Reader in(field);
  while (in.remaining() > 0) {
    // The smallest entry is one tag byte and a 4-byte count with an empty value. Fewer bytes are a
    // broken tail, not the end of the list.
    if (in.remaining() < 5) return std::unexpected(CryptoError::malformed());
    auto tag = in.take_u8();
    auto value = in.take_bytes();
    if (!tag || !value) return std::unexpected(CryptoError::malformed());
    if (*tag == 1) {
      // Tag 1 is the one tag whose value is checked here, and it must be exactly one id.
      if (value->size() != 16) return std::unexpected(CryptoError::malformed());
      fields.emplace_back(ExtraMount{Id16::from(value->first<16>())});
    } else {
      // Unknown tags are kept with their bytes, so that parse followed by encode does not lose
      // them.
      fields.emplace_back(ExtraOther{*tag, Bytes(value->begin(), value->end())});
    }
  }
  return fields;
}

Bytes encode(const std::vector<ExtraField>& fields) {
  Bytes out;
  auto put = [&out](std::uint8_t tag, ByteView value) {
    // encode has no error result, so a value too long for its count goes to fatal instead of being
    // written with a wrong length.
    if (value.size() > kU32Max) fatal("extra: veld langer dan u32::MAX");
    out.push_back(tag);
    std::uint8_t count[4];
    store_u32_be(count, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), count, count + 4);
    out.insert(out.end(), value.begin(), value.end());
  };
  for (const auto& field : fields) {
    // Entries come out in the order of the vector, and a mount gets tag 1 back, matching parse.
    if (const auto* mount = std::get_if<ExtraMount>(&field)) {
      put(1, mount->unit.bytes);
    } else {
      const auto& other = std::get<ExtraOther>(field);
      put(other.tag, other.value);
    }
  }
  return out;
}

CryptoResult<std::optional<Id16>> mount_target(ByteView field) {
  auto fields = parse(field);
  if (!fields) return std::unexpected(fields.error());
  for (const auto& entry : *fields) {
    // The first mount wins if there are several. No mount gives an empty optional, which callers
    // can tell apart from the error for a malformed field.
    if (const auto* mount = std::get_if<ExtraMount>(&entry)) return std::optional<Id16>{mount->unit};
  }
  return std::optional<Id16>{};
}

std::optional<std::pair<Id16, Id16>> moved_to(ByteView field) {
  auto fields = parse(field);
  // Unlike mount_target, this reports a malformed field the same way as a missing entry.
  if (!fields) return std::nullopt;
  for (const auto& entry : *fields) {
    const auto* other = std::get_if<ExtraOther>(&entry);
    if (other == nullptr || other->tag != kMovedToTag) continue;
    // A first entry of the wrong size ends the search, and a later well-formed one is not
    // considered.
    if (other->value.size() != 32) return std::nullopt;
    return std::pair{Id16::from(ByteView(other->value).first<16>()), Id16::from(ByteView(other->value).subspan<16, 16>())};
  }
  return std::nullopt;
}

CryptoResult<Bytes> with_moved_to(ByteView field, const Id16& unit, const Id16& node) {
  auto fields = parse(field);
  // A field that does not parse is refused, since rebuilding it would drop whatever it held.
  if (!fields) return std::unexpected(fields.error());
  // Removes every earlier entry with this tag, so the result has exactly one, at the end. The
  // order mount, moved, other becomes mount, other, moved.
  std::erase_if(*fields, [](const ExtraField& entry) {
    const auto* other = std::get_if<ExtraOther>(&entry);
    return other != nullptr && other->tag == kMovedToTag;
  });
  // Unit id first, then node id, 32 bytes in all, which is how moved_to splits them.
  Bytes value(unit.bytes.begin(), unit.bytes.end());
  value.insert(value.end(), node.bytes.begin(), node.bytes.end());
  fields->emplace_back(ExtraOther{kMovedToTag, std::move(value)});
  return encode(*fields);
}

Bytes without_moved_to(ByteView field) {
  auto fields = parse(field);
  // A malformed field is returned byte for byte, because this function has no way to report an
  // error.
  if (!fields) return Bytes(field.begin(), field.end());
  const auto before = fields->size();
  std::erase_if(*fields, [](const ExtraField& entry) {
    const auto* other = std::get_if<ExtraOther>(&entry);
    return other != nullptr && other->tag == kMovedToTag;
  });
  // With nothing removed, the original bytes are copied rather than encoded again.
  if (fields->size() == before) return Bytes(field.begin(), field.end());
  return encode(*fields);
}

}  // namespace extra
}  // namespace node
}  // namespace kestrove::core
