// The payloads behind a change's payload hash, as the server hands them out: content and append payloads, and a
// node's metadata record (framed, padded and sealed under a known node key here, then opened as a reader
// would). The first byte picks the reader. Whatever reads must write back to exactly its input.
#include <cstdint>
#include <set>

#include "kestrove/core/content.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/node.h"
#include "kestrove/core/primitives/seal.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;
using fuzz::same_bytes;

void content_payload(core::ByteView bytes) {
  auto payload = core::ContentPayload::decode(bytes);
  if (!payload) return;
  check(payload->entries.size() <= core::kMaxPayloadEntries, "a content payload over the entry limit reads");
  check(same_bytes(payload->encode(), bytes), "a content payload encodes to other bytes");
  std::set<core::Id16> ids;
  for (const auto& entry : payload->entries) ids.insert(entry.node_id);
  for (const auto& id : payload->trashed) ids.insert(id);
  check(ids.size() == payload->entries.size() + payload->trashed.size(), "a node id occurs twice in one payload");
}

void append_payload(core::ByteView bytes) {
  auto payload = core::AppendPayload::decode(bytes);
  if (!payload) return;
  check(!payload->entries.empty(), "an append payload without entries reads");
  core::Encoder out(core::labels::kAppendPayload);
  core::content::encode_entries(out, payload->entries);
  check(same_bytes(out.view(), bytes), "an append payload encodes to other bytes");
}

// `record` is the metadata record; it is framed and sealed as a writer would before it is opened.
void node_meta(core::ByteView record) {
  constexpr std::size_t kUnit = core::node::kFrameUnit;
  const std::size_t frame_size = (4 + record.size() + kUnit - 1) / kUnit * kUnit;
  core::Bytes frame(frame_size, 0);
  core::store_u32_be(frame.data(), static_cast<std::uint32_t>(record.size()));
  std::copy(record.begin(), record.end(), frame.begin() + 4);

  const core::NodeKey key{fuzz::fixed_key(3)};
  core::Id16 unit;
  unit.bytes[0] = 1;
  core::Id16 node;
  node.bytes[0] = 2;
  fuzz::ReplayRandom random;
  const auto blob = core::primitives::seal(key.key, core::node::node_meta_aad(unit, node, 9), frame, random);
  auto meta = core::node::open_node_meta(key, unit, node, 9, blob);
  if (!meta) return;
  (void)core::node::verify_chunks(*meta);  // judges the list; either answer is fine here
  auto encoded = meta->encode_plaintext();
  check(encoded.has_value(), "an opened metadata record cannot be written");
  check(same_bytes(encoded->view(), record), "a metadata record encodes to other bytes");
  // The metadata of another change does not open.
  check(!core::node::open_node_meta(key, unit, node, 10, blob).has_value(), "metadata opens under another seq");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t kind = in.u8();
  const core::ByteView bytes = in.rest();
  switch (kind % 3) {
    case 0:
      content_payload(bytes);
      break;
    case 1:
      append_payload(bytes);
      break;
    case 2:
      node_meta(bytes);
      break;
  }
  return 0;
}
