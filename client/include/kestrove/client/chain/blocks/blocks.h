// The block steps of writing a unit: putting a sealed block on the server unless it is there already, the
// empty block every folder node carries, and re-keying a pending entry (a fresh node key, every block fetched,
// opened, sealed anew and uploaded). Blocks are never deleted here: re-keying leaves the old ones on the server.
//
// Blocking calls; one block's plaintext at a time is held in memory, and wiped before it is released.
#pragma once

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

namespace kestrove::client::chain::blocks {

// Asks the server whether it has the block; sends it only when it has not.
[[nodiscard]] ClientResult<void> upload_chunk(api::FolderApi& api, const core::chunk::SealedChunk& chunk,
                                              const core::Id16& folder);

// Seals the empty content under the node key for the node, uploads it and returns its block id.
[[nodiscard]] ClientResult<core::BlockId> empty_folder_block(api::FolderApi& api, const core::NodeKey& key,
                                                             const core::Id16& node, const core::Id16& folder);

// Gives the entry a fresh node key and re-seals its blocks under it, keeping each block's plaintext length; a
// folder gets a new empty block. The entry changes only when every block is done: on failure it keeps its key,
// chunk list and flags (blocks already uploaded under the new key stay on the server, unreferenced).
[[nodiscard]] ClientResult<void> rekey_entry(api::FolderApi& api, const core::Id16& folder, PendingEntry& entry,
                                             core::RandomSource& random);

}  // namespace kestrove::client::chain::blocks
