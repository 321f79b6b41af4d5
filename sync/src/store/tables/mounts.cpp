#include "kestrove/sync/store/tables/mounts.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/codecs.h"
#include "kestrove/sync/store/tables/feed.h"

#include "store/sql_internal.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::read_all;
using sql::read_first;
using sql::run;

// A resolution that has not ended after this many steps is treated as unresolved (a cycle the map should never
// hold, or a chain too long to trust).
constexpr int kMaxRemapSteps = 64;

core::Id16 resolve(const RemapMap& map, core::Id16 id) {
  for (int step = 0; step < kMaxRemapSteps; ++step) {
    auto next = map.find(id);
    if (next == map.end() || next->second == id) break;
    id = next->second;
  }
  return id;
}

}  // namespace

Result<MountOps> mount_ops_by_unit(Connection& connection) {
  auto statement =
      connection.prepare(std::string("SELECT ") + std::string(outbox::kOutboxColumns) + " FROM outbox WHERE kind = 7");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto rows = read_all(*statement, outbox::outbox_from);
  if (!rows) return std::unexpected(rows.error());
  // Op ids ascend in `failed` whatever order the database gave.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.op_id < b.op_id; });
  MountOps ops;
  for (const auto& row : *rows) {
    if (!row.mount_unit) continue;  // outbox::outbox_from gives every CreateMount row its unit
    const core::Id16& unit = *row.mount_unit;
    if (row.state == outbox::OpState::Failed) {
      auto& attempts = ops.attempts[unit];
      attempts.failed.push_back(row.op_id);
      attempts.last_failed_ms = std::max(attempts.last_failed_ms, row.created_ms);
    } else if (row.state == outbox::OpState::Cancelled && row.error == std::optional<std::string>(kRetiredMountError)) {
      auto& attempts = ops.attempts[unit];
      if (attempts.retries < std::numeric_limits<std::uint32_t>::max()) ++attempts.retries;
    } else {
      ops.live.insert(unit);
    }
  }
  return ops;
}

Result<std::map<core::Id16, MountAttempts>> mount_attempts(Connection& connection) {
  auto ops = mount_ops_by_unit(connection);
  if (!ops) return std::unexpected(ops.error());
  return std::move(ops->attempts);
}

Result<std::set<core::Id16>> known_mount_targets(Connection& connection) {
  auto ops = mount_ops_by_unit(connection);
  if (!ops) return std::unexpected(ops.error());
  auto statement = connection.prepare("SELECT DISTINCT mount FROM nodes WHERE mount IS NOT NULL");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto mounted = read_all(*statement, [](const Statement& row) { return col_id(row, 0); });
  if (!mounted) return std::unexpected(mounted.error());
  std::set<core::Id16> known = std::move(ops->live);
  known.insert(mounted->begin(), mounted->end());
  return known;
}

Result<std::optional<outbox::OutboxRow>> latest_mount_op(Connection& connection, const core::Id16& unit,
                                                         const core::Id16& mounted) {
  auto statement = connection.prepare(std::string("SELECT ") + std::string(outbox::kOutboxColumns) +
                                      " FROM outbox WHERE folder_id = ?1 AND kind = 7 ORDER BY op_id DESC");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return std::optional<outbox::OutboxRow>{};
    auto row = outbox::outbox_from(*statement);
    if (!row) return std::unexpected(SyncError::from_db(row.error()));
    if (row->mount_unit == std::optional<core::Id16>(mounted)) return std::optional<outbox::OutboxRow>{std::move(*row)};
  }
}

Result<std::vector<core::Id16>> mount_targets(Connection& connection) {
  auto statement = connection.prepare("SELECT DISTINCT mount FROM nodes WHERE mount IS NOT NULL AND trashed = 0");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  return read_all(*statement, [](const Statement& row) { return col_id(row, 0); });
}

Result<bool> clear_failed_mount(WriteTx& tx, std::int64_t op_id) {
  auto statement =
      tx.connection().prepare("UPDATE outbox SET state = ?2, error = ?3 WHERE op_id = ?1 AND state = ?4 AND kind = 7");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  auto bound = all_bound({statement->bind_i64(1, op_id), statement->bind_i64(2, 7),
                          statement->bind_text(3, kRetiredMountError), statement->bind_i64(4, 6)});
  if (!bound) return std::unexpected(bound.error());
  auto changed = run(*statement);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<std::vector<NodeRow>> mount_points_of(Connection& connection, const core::Id16& mounted) {
  auto statement = connection.prepare(std::string("SELECT ") + kNodeColumns +
                                      " FROM nodes WHERE mount = ?1 AND trashed = 0 ORDER BY folder_id, node_id");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, mounted.bytes)}); !bound) return std::unexpected(bound.error());
  return read_all(*statement, node_from);
}

Result<std::optional<NodeRow>> live_node_with_mount(Connection& connection, const core::Id16& unit,
                                                    const core::Id16& mounted) {
  auto statement =
      connection.prepare(std::string("SELECT ") + kNodeColumns +
                         " FROM nodes WHERE folder_id = ?1 AND mount = ?2 AND trashed = 0 ORDER BY node_id LIMIT 1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes), statement->bind_blob(2, mounted.bytes)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_first(*statement, node_from);
}

Result<void> note_mounts_of(WriteTx& tx, const core::Id16& mounted) {
  auto points = mount_points_of(tx.connection(), mounted);
  if (!points) return std::unexpected(points.error());
  for (const auto& point : *points) {
    auto cursor = append_feed(tx, point.folder_id, point.node_id, kFeedUpdated, point.version);
    if (!cursor) return std::unexpected(cursor.error());
  }
  return {};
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
    const core::Id16 old_id = resolve(*map, from);
    if (old_id == to) continue;
    if (map->contains(old_id)) continue;        // ended on a self-map or at the step limit
    if (resolve(*map, to) == old_id) continue;  // would close a cycle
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
      map->emplace(old_id, to);
      if (inserted < std::numeric_limits<std::uint32_t>::max()) ++inserted;
    }
  }
  return inserted;
}

}  // namespace kestrove::sync::store::tables
