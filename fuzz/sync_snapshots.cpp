// What an incremental pull rebuilds a unit from instead of its chain: the unit snapshot as the state database
// holds it, and the stored version rows, opened with the unit's key ring. The first byte picks the reader.
//
// A snapshot that reads is written in one form that reads as the same snapshot. A version row is a real one
// (a file's version from a content change, or an appended file's), damaged as the input says: bytes of its
// wrapped key or sealed metadata flipped, its seq, node or kind changed, its marks set. A row opens to the
// metadata that was sealed for it or not at all, never to other metadata; a row marked corrupt (and not only
// its content) never opens; an undamaged row always does.
#include <cstdint>
#include <optional>
#include <vector>

#include "fakes/test_chains.h"
#include "fuzz_support.h"
#include "kestrove/core/append.h"
#include "kestrove/core/content.h"
#include "snapshot/rebuild.h"
#include "snapshot/snapshot.h"

namespace {

using namespace kestrove;
using fuzz::check;

void snapshot_record(core::ByteView bytes) {
  auto decoded = sync::snapshot::decode(bytes);
  if (!decoded) return;
  const auto written = sync::snapshot::encode(*decoded);
  auto again = sync::snapshot::decode(written);
  check(again.has_value(), "a written snapshot does not read");
  check(*again == *decoded, "a written snapshot reads as another snapshot");
  check(sync::snapshot::encode(*again) == written, "a snapshot has two written forms");
}

struct Rows {
  test::TestChain chain{11};
  core::FolderKeyRing ring;
  std::vector<sync::store::tables::VersionRow> rows;
  std::vector<core::NodeMeta> metas;

  Rows() : ring(copy(chain.ring())) {
    const auto file = chain.new_node();
    // Copies: each new link may move the ones before it.
    const test::BuiltLink content = chain.add_file(chain.owner_device(), file, "verslag.txt", std::nullopt, core::Bytes{1, 2, 3});
    const test::BuiltLink appended = chain.add_append(chain.owner_device(), {test::NodeSpec{.node = chain.new_node(), .name = "scan.pdf"}});
    add(content, false);
    add(appended, true);
  }

  static core::FolderKeyRing copy(const core::FolderKeyRing& ring) {
    fuzz::ReplayRandom scratch(5);
    auto opened = core::FolderKeyRing::open_ring(ring.folder_id(), ring.current().clone(), ring.seal_ring(scratch));
    check(opened.has_value(), "the test ring does not open again");
    return std::move(*opened);
  }

  void add(const test::BuiltLink& link, bool appended) {
    check(link.payload.has_value(), "a test change has no payload");
    std::vector<core::ContentEntry> entries;
    if (appended) {
      auto decoded = core::AppendPayload::decode(*link.payload);
      check(decoded.has_value(), "a test append payload does not decode");
      entries = decoded->entries;
    } else {
      auto decoded = core::ContentPayload::decode(*link.payload);
      check(decoded.has_value(), "a test content payload does not decode");
      entries = decoded->entries;
    }
    check(entries.size() == 1, "a test change has another number of entries");
    const auto& entry = entries.front();
    sync::store::tables::VersionRow row;
    row.folder_id = chain.folder();
    row.node_id = entry.node_id;
    row.seq = link.seq;
    row.meta_blob = entry.meta_blob;
    row.wrapped_node_key = entry.wrapped_node_key;
    row.wrap_generation = 1;
    for (const auto& id : entry.chunk_ids) row.chunk_ids.push_back(id);
    row.appended = appended;
    auto opened = sync::snapshot::open_version(ring, chain.folder(), row);
    check(opened.has_value(), "an undamaged test row does not open");
    metas.push_back(opened->meta);
    rows.push_back(std::move(row));
  }
};

const Rows& rows() {
  static const Rows made;
  return made;
}

// Damage: up to eight ops of (what, where).
void version_row(fuzz::Cursor& in) {
  const std::size_t which = in.u8() % rows().rows.size();
  auto row = rows().rows[which];
  const auto& original = rows().rows[which];
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    const std::uint8_t what = in.u8();
    const std::uint16_t where = in.u16();
    switch (what % 8) {
      case 0:
        if (!row.meta_blob.empty()) row.meta_blob[where % row.meta_blob.size()] ^= static_cast<std::uint8_t>(1 + what / 8);
        break;
      case 1:
        if (!row.wrapped_node_key.empty()) {
          row.wrapped_node_key[where % row.wrapped_node_key.size()] ^= static_cast<std::uint8_t>(1 + what / 8);
        }
        break;
      case 2: row.seq = where; break;
      case 3: row.node_id.bytes[where % 16] ^= 1; break;
      case 4: row.appended = !row.appended; break;
      case 5: row.corrupt = (where & 1) != 0; row.content_corrupt = (where & 2) != 0; break;
      case 6: row.meta_blob.resize(where % (original.meta_blob.size() + 16)); break;
      case 7: row.wrapped_node_key.resize(where % (original.wrapped_node_key.size() + 16)); break;
    }
  }
  const auto opened = sync::snapshot::open_version(rows().ring, rows().chain.folder(), row);
  const bool marked_corrupt = row.corrupt && !row.content_corrupt;
  if (marked_corrupt) check(!opened.has_value(), "a row marked corrupt opens");
  const bool intact = row.meta_blob == original.meta_blob && row.wrapped_node_key == original.wrapped_node_key &&
                      row.seq == original.seq && row.node_id == original.node_id && row.appended == original.appended;
  if (intact && !marked_corrupt) check(opened.has_value(), "an undamaged row does not open");
  if (opened) {
    check(opened->meta == rows().metas[which], "a damaged row opens to other metadata");
    check(row.seq == original.seq && row.node_id == original.node_id, "a row opens under another seq or node");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  switch (in.u8() % 2) {
    case 0: snapshot_record(in.rest()); break;
    case 1: version_row(in); break;
  }
  return 0;
}
