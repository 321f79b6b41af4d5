// The two small tables that hang off outbox rows.
//
// upload_chunks: the block plan of an operation's content upload, one row per encrypted block in content
// order, with a flag saying the server is known to hold it, so an upload survives a stopped process. Written
// once the content is cut and encrypted, confirmed block by block, dropped whenever it no longer fits the row
// (new content, another effective node, new keys) and when the row is settled.
//
// delete_groups: which delete operations were entered together by deleting a folder with what it held; each
// names the folder at the top of the deleted tree. A delete without a group row was a loose item.
//
// All run inside the caller's transaction (writes take the WriteTx).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::outbox {

struct UploadChunkRow {
  std::uint32_t idx = 0;                    // position in the content, from 0
  std::array<std::uint8_t, 32> chunk_id{};  // the encrypted block's id (its hash)
  std::uint32_t len = 0;                    // the length recorded with the id in the content's chunk list
  bool confirmed = false;                   // the server is known to hold the block

  bool operator==(const UploadChunkRow&) const = default;
};

struct ChunkCounts {
  std::uint32_t confirmed = 0;
  std::uint32_t total = 0;

  bool operator==(const ChunkCounts&) const = default;
};

// The plan in idx order; empty when there is none.
[[nodiscard]] Result<std::vector<UploadChunkRow>> upload_chunks(store::Connection& connection, std::int64_t op_id);
// Replaces the plan with `chunks` (id, length) in list order, every row unconfirmed. Fails on the foreign key
// when no outbox row has `op_id`.
[[nodiscard]] Result<void> replace_upload_chunks(
    store::WriteTx& tx, std::int64_t op_id, const std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>>& chunks);
// Marks one block as held; a missing row is not an error.
[[nodiscard]] Result<void> confirm_upload_chunk(store::WriteTx& tx, std::int64_t op_id, std::uint32_t idx);
// (confirmed, total), (0, 0) without a plan; each held at the largest 32-bit value.
[[nodiscard]] Result<ChunkCounts> upload_chunk_counts(store::Connection& connection, std::int64_t op_id);
[[nodiscard]] Result<void> delete_upload_chunks(store::WriteTx& tx, std::int64_t op_id);

// Records (or replaces) the top folder of the deleted tree a delete belongs to.
[[nodiscard]] Result<void> set_delete_group(store::WriteTx& tx, std::int64_t op_id, const core::Id16& root_node);
// The top folder of a delete's group; none for a loose delete.
[[nodiscard]] Result<std::optional<core::Id16>> delete_group(store::Connection& connection, std::int64_t op_id);

}  // namespace kestrove::sync::outbox
