/*
 * Follows and stores the map from old node ids to the nodes that replaced them. The outbox is the
 * source: its finished or committing operations yield pairs, which are checked against the stored
 * map and the caller's tree view before they become rows. The same chain walk serves the lookup
 * and the checks that keep a new pair from closing a cycle.
 */
#include "store/tables/remaps.h"

#include <limits>
#include <utility>
#include <vector>

#include "store/sql_internal.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::read_all;
using sql::run;

}  // namespace

// With A→B and B→C stored, A leads to B, then C, and the third lookup finds nothing, so C is
// returned. In a cycle A→B, B→A the walk from A stops after 64 steps, back at A; the result is
// then still a key of the map, which record_observed_remaps tests for.
core::Id16 remap_end(const RemapMap& map, core::Id16 id) {
  for (int step = 0; step < kRemapSteps; ++step) {
    auto next = map.find(id);
    if (next == map.end() || next->second == id) break;
    id = next->second;
  }
  return id;
}

Result<RemapMap> persisted_remap(Connection& connection, const core::Id16& unit) {
  auto statement = connection.prepare("SELECT from_id, to_id FROM remaps WHERE folder_id = ?1 ORDER BY from_id");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  auto pairs = read_all(*statement, [](const Statement& row) -> DbResult<std::pair<core::Id16, core::Id16>> {
    auto from = col_id(row, 0);
    if (!from) return std::unexpected(from.error());
    auto to = col_id(row, 1);
    if (!to) return std::unexpected(to.error());
    return std::pair{*from, *to};
  });
  if (!pairs) return std::unexpected(pairs.error());
  return RemapMap(pairs->begin(), pairs->end());
}

// The view's two functions must both be set, since calling an empty std::function throws. A pair
// that is skipped leaves no trace, so a later call tests it again while the outbox still shows it.
Result<std::uint32_t> record_observed_remaps(WriteTx& tx, const core::Id16& unit, const RemapView& view) {
  std::vector<std::pair<core::Id16, core::Id16>> observed;
  {
    // successor 1 (a new id) counts from committing on, successor 2 (merged) only once done. "successor != 0"
    // is implied by the rest; it is written out so SQLite takes the small index outbox_successors.
    auto statement = tx.connection().prepare(
        "SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND successor != 0 "
        "AND effective_node_id IS NOT NULL "
        "AND effective_node_id != node_id AND ((successor = 1 AND state IN (3, 4)) OR (successor = 2 AND state = 4)) "
        "ORDER BY op_id");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
    auto pairs = read_all(*statement, [](const Statement& row) -> DbResult<std::pair<core::Id16, core::Id16>> {
      auto from = col_id(row, 0);
      if (!from) return std::unexpected(from.error());
      auto to = col_id(row, 1);
      if (!to) return std::unexpected(to.error());
      return std::pair{*from, *to};
    });
    if (!pairs) return std::unexpected(pairs.error());
    observed = std::move(*pairs);
  }
  auto map = persisted_remap(tx.connection(), unit);
  if (!map) return std::unexpected(map.error());

  std::uint32_t inserted = 0;
  for (const auto& [from, to] : observed) {
    // A new row is attached to the end of the existing chain. With A→B stored and A→C observed,
    // old_id is B and the row becomes B→C, so A still reaches C; if A→B is observed again, old_id
    // equals `to` and nothing is left to do.
    const core::Id16 old_id = remap_end(*map, from);
    if (old_id == to) continue;
    if (map->contains(old_id)) continue;        // ended on a self-map or at the step limit
    // With A→B stored and B→A observed, old_id is B and the walk from A also ends at B, so the
    // pair is dropped.
    if (remap_end(*map, to) == old_id) continue;  // would close a cycle
    if (view.is_live(old_id)) continue;         // the old id still exists in the tree
    if (!view.is_known(to)) continue;
    auto statement =
        tx.connection().prepare("INSERT OR IGNORE INTO remaps (folder_id, from_id, to_id) VALUES (?1, ?2, ?3)");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, old_id.bytes),
                            statement->bind_blob(3, to.bytes)});
    if (!bound) return std::unexpected(bound.error());
    auto changed = run(*statement);
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) {
      // The map in memory must follow the table, because later pairs of this run are tested
      // against it.
      map->emplace(old_id, to);
      if (inserted < std::numeric_limits<std::uint32_t>::max()) ++inserted;
    }
  }
  return inserted;
}

}  // namespace kestrove::sync::store::tables
