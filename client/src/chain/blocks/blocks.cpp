/*
 * Seals plaintext into blocks on the server, both for folder nodes without content and for entries
 * that must move to another key. Both routes pass through upload_chunk, and the resulting block
 * ids are what the caller later lists in a signed link. Nothing here posts a change, so a failure
 * halfway leaves the chain as it was.
 */
#include "kestrove/client/chain/blocks/blocks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/secret.h"

namespace kestrove::client::chain::blocks {
namespace {

// Overwrites a plaintext over its whole capacity before it is released.
struct WipedOnExit {
  core::Bytes& bytes;
  ~WipedOnExit() {
    // Growing to the capacity keeps the buffer in place and brings the bytes past the old size
    // within reach of the wipe below.
    bytes.resize(bytes.capacity());
    core::secure_zero(bytes.data(), bytes.size());
  }
};

}  // namespace

ClientResult<void> upload_chunk(api::FolderApi& api, const core::chunk::SealedChunk& chunk, const core::Id16& folder) {
  auto has = api.has_block(folder, chunk.block_id);
  if (!has) return std::unexpected(ClientError::from(has.error()));
  // A block the server already has counts as uploaded, so repeating a call after a failure is
  // harmless.
  if (*has) return {};
  if (auto put = api.put_block(folder, chunk.block_id, chunk.sealed); !put) {
    return std::unexpected(ClientError::from(put.error()));
  }
  return {};
}

ClientResult<core::BlockId> empty_folder_block(api::FolderApi& api, const core::NodeKey& key, const core::Id16& node,
                                               const core::Id16& folder) {
  // Even a node without content gets one block, sealed over zero bytes under its own key and node
  // id.
  auto sealed = core::chunk::encrypt_chunk(key.key, node, core::ByteView{});
  if (!sealed) return std::unexpected(ClientError::from(sealed.error()));
  if (auto uploaded = upload_chunk(api, *sealed, folder); !uploaded) return std::unexpected(uploaded.error());
  return sealed->block_id;
}

// Moves an entry to a fresh node key by fetching, opening, resealing and uploading its chunks one
// at a time. The entry itself changes only after the last upload, so on an error it still holds
// its old key together with the old chunk ids that key opens.
ClientResult<void> rekey_entry(api::FolderApi& api, const core::Id16& folder, PendingEntry& entry,
                               core::RandomSource& random) {
  core::NodeKey fresh = core::NodeKey::generate(random);
  std::vector<core::BlockId> ids;
  std::vector<core::ChunkEntry> chunks;
  if (entry.meta.kind == core::NodeMeta::kKindFolder) {
    auto block = empty_folder_block(api, fresh, entry.node_id, folder);
    if (!block) return std::unexpected(block.error());
    ids.push_back(*block);
    // A folder's chunk list is kept as it is; its single block id goes into chunk_ids alone.
    chunks = entry.meta.chunks;
  } else {
    const auto old_keys = core::ChunkKeys::derive(entry.key->key);
    const auto new_keys = core::ChunkKeys::derive(fresh.key);
    ids.reserve(entry.meta.chunks.size());
    chunks.reserve(entry.meta.chunks.size());
    for (const auto& chunk : entry.meta.chunks) {
      auto fetched = api.get_block(folder, chunk.block_id);
      if (!fetched) return std::unexpected(ClientError::from(fetched.error()));
      auto plain = core::chunk::decrypt_chunk(old_keys, entry.node_id, chunk, *fetched);
      if (!plain) {
        return std::unexpected(ClientError::integrity("Een blok van de server klopt niet; er is niets geschreven."));
      }
      const WipedOnExit wipe{*plain};
      auto sealed = core::chunk::encrypt_chunk(new_keys, entry.node_id, *plain);
      if (!sealed) return std::unexpected(ClientError::from(sealed.error()));
      if (auto uploaded = upload_chunk(api, *sealed, folder); !uploaded) return std::unexpected(uploaded.error());
      ids.push_back(sealed->block_id);
      // Resealing leaves the plaintext as it was, so the length carries over and just the block id
      // differs.
      chunks.push_back(core::ChunkEntry{sealed->block_id, chunk.length});
    }
  }
  entry.key = std::make_shared<const core::NodeKey>(std::move(fresh));
  entry.chunk_ids = std::move(ids);
  entry.meta.chunks = std::move(chunks);
  // The fresh key has not been wrapped under any folder key yet. Clearing both fields makes
  // needs_rekey answer no when the same entry is offered again.
  entry.wrap_generation.reset();
  entry.rekey = false;
  return {};
}

}  // namespace kestrove::client::chain::blocks
