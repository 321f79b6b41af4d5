/*
 * Turns a freshly cut block plan into rows for upload_chunks, and turns such rows into the block
 * list and metadata of a tree entry. Both conversions keep the order of the blocks, so idx 0 is
 * the first block in the entry too. Next to them stand the key digest and the lookup for a node id
 * known in other units.
 */
#include "engine/push/upload_plan.h"

#include <algorithm>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::push {

std::vector<outbox::UploadChunkRow> rows_from_chunks(const BlockPlan& plan) {
  std::vector<outbox::UploadChunkRow> rows;
  rows.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    rows.push_back({static_cast<std::uint32_t>(i), plan[i].block_id, plan[i].length, false});
  }
  return rows;
}

void chunks_into_entry(client::chain::PendingEntry& entry, const std::vector<outbox::UploadChunkRow>& rows,
                       std::uint32_t chunk_size) {
  entry.chunk_ids.clear();
  entry.chunk_ids.reserve(rows.size());
  for (const auto& row : rows) entry.chunk_ids.push_back(row.chunk_id);
  // The block list above is replaced for every kind; from here on only the metadata of files
  // changes.
  if (entry.meta.kind != core::NodeMeta::kKindFile) return;
  std::uint32_t size = chunk_size;
  entry.meta.chunks.clear();
  entry.meta.chunks.reserve(rows.size());
  for (const auto& row : rows) {
    // Keeps the stated size from falling below a real block: with chunk_size 4 and rows of 6 and 2
    // it becomes 6, with rows of 4 and 1 it stays 4.
    size = std::max(size, row.len);
    entry.meta.chunks.push_back({row.chunk_id, row.len});
  }
  entry.meta.chunk_size = size;
}

std::array<std::uint8_t, 32> key_digest(std::span<const std::uint8_t, 32> key) {
  return core::crypto::blake3(std::span<const std::uint8_t>(key));
}

Result<bool> copy_elsewhere(store::Connection& connection, const core::Id16& unit, const core::Id16& node,
                            const std::optional<core::Id16>& other) {
  auto row = store::tables::get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  // A unit without a row counts as not being the root, so the answer is false without a search.
  if (!row->has_value() || !(*row)->is_root) return false;
  return store::tables::id_in_other_unit(connection, unit, node, other.value_or(unit));
}

}  // namespace kestrove::sync::engine::push
