// A file of random content as the fetch benchmarks (fetch_bench, fetch_api_bench) serve it: its blocks sealed
// onto the server through an engine's api, its meta, and the node and version rows a pull of its change would
// leave in the state database (not stored here: each benchmark writes them in its own transaction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

#include "engine/core/engine.h"
#include "served_chain.h"
#include "store/tables/nodes.h"

namespace kestrove::bench {

struct SealedFile {
  core::NodeMeta meta;
  sync::store::tables::NodeRow node_row;
  sync::store::tables::VersionRow version_row;
};

// Seals `blocks` blocks of engine::kChunkSize random bytes of the node "groot.bin" under `key` onto the server,
// and makes its rows: version 2 under `root` in the chain's unit, its key wrapped under the unit's current key.
// The error names the step that failed.
inline std::expected<SealedFile, std::string> seal_file(sync::engine::Engine& on, const test::TestChain& chain,
                                                        const core::NodeKey& key, const core::Id16& node,
                                                        const core::Id16& root, std::size_t blocks) {
  constexpr std::uint32_t kBlock = sync::engine::kChunkSize;
  const auto unit = chain.folder();
  SealedFile made;
  auto& meta = made.meta;
  core::crypto::Blake3Hasher hasher;
  std::vector<std::uint8_t> piece(kBlock);
  const auto keys = core::ChunkKeys::derive(key.key);
  for (std::size_t b = 0; b < blocks; ++b) {
    core::system_random().fill(piece);
    hasher.update(piece);
    auto sealed = core::chunk::encrypt_chunk(keys, node, piece);
    if (!sealed) return std::unexpected("seal");
    if (!on.api().put_block(unit, sealed->block_id, sealed->sealed)) return std::unexpected("put_block");
    meta.chunks.push_back({sealed->block_id, kBlock});
  }
  meta.kind = core::NodeMeta::kKindFile;
  meta.name = "groot.bin";
  meta.size = std::uint64_t{kBlock} * blocks;
  meta.content_hash = hasher.finalize();
  meta.chunk_size = kBlock;
  meta.parent_id = root;

  auto& file = made.node_row;
  file.folder_id = unit;
  file.node_id = node;
  file.version = 2;
  file.parent_id = root;
  file.name.assign(meta.name.begin(), meta.name.end());
  file.size = meta.size;
  file.content_hash = meta.content_hash;
  auto& version = made.version_row;
  version.folder_id = unit;
  version.node_id = node;
  version.seq = 2;
  version.wrapped_node_key =
      core::node::wrap_node_key(key.key.view(), chain.ring().current(), unit, node, core::system_random());
  version.wrap_generation = chain.generation();
  auto sealed_meta = core::node::seal_node_meta(meta, key, unit, node, 2, core::system_random());
  if (!sealed_meta) return std::unexpected("meta");
  version.meta_blob = *sealed_meta;
  for (const auto& chunk : meta.chunks) version.chunk_ids.push_back(chunk.block_id);
  return made;
}

}  // namespace kestrove::bench
