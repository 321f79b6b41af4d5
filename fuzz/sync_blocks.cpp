// The assembly of a fetched version: its blocks as the server hands them out, checked against the chunk list,
// opened and written in order. The input is the content (cut into blocks of a size it picks, sealed under a
// fixed node key), a change to the metadata (a chunk's length, id or place, the size or the content digest), when
// the fetch is cancelled, and what the server does for each block it is asked for: hand out the block asked
// for, another block of the file, that block cut, grown or with a byte flipped, or an error.
//
// Properties: only plaintexts of blocks that are exactly the listed ones are written, in the list's order;
// a block that is not the one asked for ends the assembly there, as a block mismatch; an honest server, the
// metadata as sealed and no cancellation give the content exactly; whatever is accepted in the end has the
// metadata's digest and length; a cancelled fetch asks for no block after the flag is raised.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/cancel.h"

#include "engine/fetch/fetch.h"

namespace {

using namespace kestrove;
using namespace kestrove::sync;
using fuzz::check;

struct Sealed {
  core::ChunkEntry entry;
  core::Bytes sealed;
  core::Bytes plain;
};

const core::NodeKey& node_key() {
  static const core::NodeKey key = [] {
    fuzz::ReplayRandom random(21);
    return core::NodeKey::generate(random);
  }();
  return key;
}

core::Id16 node_id() {
  core::Id16 id;
  id.bytes[0] = 0x6b;
  id.bytes[15] = 0x01;
  return id;
}

}  // namespace

// Input: block size (2), cancel after (1; 0 never), metadata change (1) and its place (2), content length (2),
// the content, then one byte of the server's conduct per block asked for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::size_t asked_block = 1 + in.u16() % 8192;
  const std::uint8_t cancel_after = in.u8();
  const std::uint8_t change = in.u8();
  const std::uint16_t where = in.u16();
  const core::ByteView content_view = in.bytes(in.u16());
  const core::Bytes content(content_view.begin(), content_view.end());
  // At most 256 blocks, so an input is fuzzed quickly.
  const std::size_t block = std::max(asked_block, (content.size() + 255) / 256);

  // The blocks and the metadata as sealing makes them; an empty file is one empty block.
  std::vector<Sealed> blocks;
  std::map<core::BlockId, std::size_t> by_id;
  core::NodeMeta meta;
  meta.kind = core::NodeMeta::kKindFile;
  meta.name = "bestand.bin";
  meta.size = content.size();
  meta.content_hash = core::crypto::blake3(content);
  meta.chunk_size = static_cast<std::uint32_t>(block);
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(block, content.size() - at);
    const core::ByteView piece(content.data() + at, length);
    auto sealed = core::chunk::encrypt_chunk(node_key().key, node_id(), piece);
    check(sealed.has_value(), "a block does not seal");
    const core::ChunkEntry entry{sealed->block_id, static_cast<std::uint32_t>(length)};
    by_id.emplace(entry.block_id, blocks.size());
    blocks.push_back(Sealed{entry, sealed->sealed, core::Bytes(piece.begin(), piece.end())});
    meta.chunks.push_back(entry);
    at += length;
  } while (at < content.size());

  const core::NodeMeta sealed_meta = meta;
  auto& chunks = meta.chunks;
  const std::size_t pick = where % chunks.size();
  switch (change % 8) {
    case 1:
      if ((where & 1) != 0) {
        ++meta.size;
      } else {
        --meta.size;
      }
      break;
    case 2: meta.content_hash[where % 32] ^= 1; break;
    case 3: chunks[pick].length += static_cast<std::uint32_t>(static_cast<std::int16_t>(where) >> 4); break;
    case 4: chunks.pop_back(); break;
    case 5: chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(pick), chunks[(where >> 8) % chunks.size()]); break;
    case 6: std::swap(chunks[pick], chunks[(where >> 8) % chunks.size()]); break;
    case 7: chunks[pick].block_id[where % 32] ^= 0x80; break;
    default: break;
  }

  core::CancelFlag cancel;
  std::size_t asked = 0;
  std::size_t asked_after_cancel = 0;
  std::optional<std::size_t> first_foreign;  // the first block handed out that is not the one asked for
  bool server_failed = false;
  const engine::fetch::GetBlock get = [&](const core::ChunkEntry& entry) -> Result<std::vector<std::uint8_t>> {
    if (cancel.is_cancelled()) ++asked_after_cancel;
    const std::size_t index = asked++;
    if (cancel_after != 0 && asked == cancel_after) cancel.cancel();
    const auto found = by_id.find(entry.block_id);
    const std::uint8_t conduct = in.u8();
    core::Bytes served;
    if (found != by_id.end()) served = blocks[found->second].sealed;
    switch (conduct % 8) {
      case 1: served = blocks[(conduct >> 3) % blocks.size()].sealed; break;
      case 2: served.resize((conduct >> 3) % (served.size() + 1)); break;
      case 3:
        if (!served.empty()) served[(conduct >> 3) % served.size()] ^= 0x04;
        break;
      case 4: served.insert(served.end(), std::size_t{1} + (conduct >> 3), std::uint8_t{0x5a}); break;
      case 5: server_failed = true; return std::unexpected(SyncError::offline("de server antwoordt niet"));
      default: break;
    }
    if (found == by_id.end() && conduct % 8 != 1) {
      server_failed = true;
      return std::unexpected(SyncError::not_found());
    }
    // The server client refuses a reply longer than the block can be while it arrives.
    if (served.size() > entry.length + core::chunk::kOverhead) {
      server_failed = true;
      return std::unexpected(SyncError::too_large());
    }
    if (found == by_id.end() || served != blocks[found->second].sealed) {
      if (!first_foreign) first_foreign = index;
    }
    return served;
  };
  core::Bytes written;
  std::size_t puts = 0;
  const engine::fetch::PutPlaintext put = [&](core::ByteView plain) -> Result<void> {
    ++puts;
    written.insert(written.end(), plain.begin(), plain.end());
    return {};
  };

  const auto failure = engine::fetch::assemble(node_key(), node_id(), meta, cancel, get, put);

  check(asked_after_cancel == 0, "a block is asked for after the fetch was cancelled");
  check(puts <= asked, "a plaintext is written without a block");
  // What was written is the plaintexts of the listed blocks the server handed out, in order.
  core::Bytes expected;
  for (std::size_t i = 0; i < puts; ++i) {
    const auto found = by_id.find(chunks[i].block_id);
    check(found != by_id.end(), "a plaintext is written for a block the file does not have");
    const auto& plain = blocks[found->second].plain;
    expected.insert(expected.end(), plain.begin(), plain.end());
  }
  check(written == expected, "the written plaintext is not the listed blocks' in order");
  if (first_foreign) {
    check(failure.has_value() && std::holds_alternative<engine::fetch::BlockMismatch>(*failure),
          "a block that is not the one asked for does not end the assembly as a mismatch");
    check(asked == *first_foreign + 1, "blocks are asked for after one that is not the one asked for");
    check(puts == *first_foreign, "a block that is not the one asked for is written");
  }
  if (server_failed) check(failure.has_value(), "an assembly succeeds over a failed block");
  if (!failure) {
    check(written.size() == meta.size && core::crypto::blake3(written) == meta.content_hash,
          "an accepted assembly does not have the metadata's digest and length");
    check(asked == chunks.size() && puts == chunks.size(), "an accepted assembly leaves a block out");
  } else if (std::holds_alternative<SyncError>(*failure)) {
    const auto& error = std::get<SyncError>(*failure);
    check(error.kind() == SyncError::Kind::Cancelled || server_failed, "an assembly fails with an error no one gave");
  }
  const bool honest = !first_foreign && !server_failed && cancel_after == 0;
  if (honest && meta == sealed_meta) {
    check(!failure.has_value(), "an honest server's blocks of the sealed metadata do not assemble");
    check(written == content, "an honest assembly writes other content");
  }
  return 0;
}
