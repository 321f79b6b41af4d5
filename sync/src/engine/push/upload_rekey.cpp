/*
 * Wraps the given node key, works out the block ids the content gets under it, and writes both to
 * the outbox together. The order carries the guarantee: encryption is finished before the
 * transaction opens, and the row in hand changes after it has succeeded, so an early return leaves
 * store and row agreeing. The key itself is not handed back; spool_blocks gets it again by
 * unwrapping what the row now holds.
 */
#include "engine/push/upload_rekey.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/push_plan_blocks.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine::push {

Result<void> rekey_from_local(Engine& engine, outbox::OutboxRow& row, core::NodeKey key, const core::Id16& node,
                              const core::FolderKeyRing& ring, std::uint32_t chunk_size) {
  auto wrapped = core::node::wrap_node_key(key.key.view(), ring.current(), row.folder_id, node, core::system_random());
  // Read from the same ring whose current key did the wrapping, so the stored number belongs to
  // the stored wrapped key.
  const std::uint32_t generation = ring.generation();

  BlockPlan plan;
  if (row.spool_name) {
    auto cut =
        chunk_spool(engine.local_fs(), spool::spool_path(engine.spool_side(), *row.spool_name), key, node, chunk_size);
    if (!cut) return std::unexpected(cut.error());
    plan = std::move(*cut);
  } else {
    // Empty content is still sealed under this key and node, which gives a plan of one row with
    // length 0 instead of no rows.
    auto sealed = core::chunk::encrypt_chunk(key.key, node, {});
    if (!sealed) return std::unexpected(SyncError::from_crypto(sealed.error()));
    plan.push_back({sealed->block_id, 0});
  }
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
  chunks.reserve(plan.size());
  for (const auto& block : plan) chunks.emplace_back(block.block_id, block.length);

  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto set = outbox::set_outbox_keys(tx, row.op_id, wrapped, generation, node, std::nullopt);
      if (!set) return std::unexpected(set.error());
      // An answer of false means no row took the keys; the error ends the transaction before any
      // chunks are replaced.
      if (!*set) return std::unexpected(SyncError::not_found());
      return outbox::replace_upload_chunks(tx, row.op_id, chunks);
    });
  });
  if (!stored) return std::unexpected(stored.error());
  row.wrapped_node_key = std::move(wrapped);
  row.wrap_generation = generation;
  row.effective_node_id = node;
  const std::array fields{Field{"op_id", std::to_string(row.op_id)}};
  emit(engine.events(), Level::Debug, "blokken opnieuw versleuteld uit de spool", fields);
  return {};
}

}  // namespace kestrove::sync::engine::push
