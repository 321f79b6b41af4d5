// The block plan of an operation as rows of upload_chunks, and what a finished plan writes into a tree entry;
// with them the digest the push compares node keys by, and whether a node id of the root unit is also known in
// another unit (then a copy must not reuse its key). Pure functions, except copy_elsewhere, which reads the
// caller's transaction. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/push/push_plan_blocks.h"
#include "store/connection.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine::push {

// One unconfirmed row per block, idx from 0.
std::vector<outbox::UploadChunkRow> rows_from_chunks(const BlockPlan& plan);
// The rows' block ids become the entry's block list; a file entry also takes them as its chunk list, and its
// chunk size becomes the largest of `chunk_size` and every row's length. Other kinds keep their metadata.
void chunks_into_entry(client::chain::PendingEntry& entry, const std::vector<outbox::UploadChunkRow>& rows,
                       std::uint32_t chunk_size);
// BLAKE3 of a node key: keys are compared by this, never by their bytes.
std::array<std::uint8_t, 32> key_digest(std::span<const std::uint8_t, 32> key);
// True only when `unit` is the root unit and the node id occurs in a unit other than `unit` and `other` (or
// `unit` itself when none is given).
[[nodiscard]] Result<bool> copy_elsewhere(store::Connection& connection, const core::Id16& unit, const core::Id16& node,
                                          const std::optional<core::Id16>& other);

}  // namespace kestrove::sync::engine::push
