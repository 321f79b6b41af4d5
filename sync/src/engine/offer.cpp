/*
 * Moves a unit's operations from uploading to committing under the unit's lease, and translates
 * node ids across a remap for the push. advance runs advance_in in one store transaction with the
 * engine's holder and the store's clock. The answer is a folder status when the lease is busy or
 * the unit is blocked, otherwise the ids that did not make the step. The push helpers touch no
 * store: expand_rebase copies one rebase to the ids that sources_of finds through chain_end, and
 * link_ops looks up operations by node.
 */
#include "kestrove/sync/engine/offer.h"

#include <algorithm>

#include "kestrove/sync/engine/status.h"
#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/folders.h"
#include "kestrove/sync/store/tables/leases.h"

namespace kestrove::sync::engine {
namespace {

// Bounds the walk, so a remap with a cycle such as A to B to A still ends.
constexpr int kMaxRemapSteps = 64;

// With A to B and B to C, both A and B end at C; an id that is absent or maps to itself is its own
// end.
core::Id16 chain_end(const std::map<core::Id16, core::Id16>& map, const core::Id16& start) {
  core::Id16 current = start;
  for (int step = 0; step < kMaxRemapSteps; ++step) {
    const auto found = map.find(current);
    if (found == map.end() || found->second == current) break;
    current = found->second;
  }
  return current;
}

}  // namespace

Result<Advance> advance_in(store::WriteTx& tx, const core::Id16& unit, std::string_view holder, std::int64_t now_ms,
                           const std::vector<std::int64_t>& op_ids) {
  auto taken = store::tables::take_lease(tx, unit, holder, now_ms, store::tables::kUnitLeaseMs);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return model::FolderStatus::paused(model::PauseReason::Busy);
  auto folder = store::tables::get_folder(tx.connection(), unit);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(SyncError::not_found());
  model::FolderStatus status = status_of(**folder);
  // Only a blocked unit stops here; with any other stored status the operations still advance.
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) return status;

  std::vector<std::int64_t> sorted = op_ids;
  std::ranges::sort(sorted);
  std::vector<std::int64_t> lost;
  for (std::int64_t op_id : sorted) {
    auto moved = outbox::advance_outbox(tx, op_id, outbox::OpState::Uploading, outbox::OpState::Committing);
    if (!moved) return std::unexpected(moved.error());
    // A step not made is reported, not an error, so the remaining operations still advance; the
    // ids come out ascending.
    if (!*moved) lost.push_back(op_id);
  }
  return lost;
}

Result<Advance> advance(Engine& engine, const core::Id16& unit, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      return advance_in(tx, unit, engine.settings().holder, store.now_ms(), op_ids);
    });
  });
}

namespace push {

// The target always comes first, even when the map lacks it. With A to B and B to C, target C
// gives C, A, B, while target B gives only B, since A's chain ends at C.
std::vector<core::Id16> sources_of(const std::map<core::Id16, core::Id16>& map, const core::Id16& target) {
  std::vector<core::Id16> sources{target};
  for (const auto& [key, value] : map) {
    (void)value;
    if (key != target && chain_end(map, key) == target) sources.push_back(key);
  }
  return sources;
}

std::vector<Rebase> expand_rebase(const std::map<core::Id16, core::Id16>& remap, const Rebase& rebase) {
  std::vector<Rebase> out;
  for (const auto& id : sources_of(remap, rebase.node_id)) {
    Rebase copy = rebase;
    copy.node_id = id;
    out.push_back(std::move(copy));
  }
  return out;
}

// Nodes without an owner are skipped, and an operation owning several of the nodes appears once.
std::set<std::int64_t> link_ops(const std::map<core::Id16, std::int64_t>& owners,
                                const std::vector<core::Id16>& entry_nodes, const std::vector<core::Id16>& removed) {
  std::set<std::int64_t> ops;
  for (const auto* list : {&entry_nodes, &removed}) {
    for (const auto& node : *list) {
      if (const auto found = owners.find(node); found != owners.end()) ops.insert(found->second);
    }
  }
  return ops;
}

}  // namespace push
}  // namespace kestrove::sync::engine
