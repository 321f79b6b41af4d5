/*
 * Answers questions about mount points from two sources: CreateMount operations in the outbox, and
 * nodes whose mount column is set. mount_ops_by_unit sorts the operations into live ones and
 * failed or retired attempts, and mount_attempts and known_mount_targets each build on one half of
 * that. clear_failed_mount turns a failed operation into a retired one, which the next count sees
 * as a retry. note_mounts_of uses the node side to announce a change of a mounted unit at the
 * places where it is shown.
 */
#include "store/tables/mounts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/outbox/tables.h"
#include "store/sql_internal.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"

namespace kestrove::sync::store::tables {

using sql::all_bound;
using sql::read_all;
using sql::read_first;
using sql::run;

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
    if (!row.mount_unit) continue;  // outbox_from gives every CreateMount row its unit
    const core::Id16& unit = *row.mount_unit;
    // For example, a unit with failed operations 12 and 15 and one retired operation gets failed
    // {12, 15} and retries 1. If it also has a queued operation it is in live as well, as each row
    // is filed on its own.
    if (row.state == outbox::OpState::Failed) {
      auto& attempts = ops.attempts[unit];
      attempts.failed.push_back(row.op_id);
      // This is the time the operation was created, not the time it failed.
      attempts.last_failed_ms = std::max(attempts.last_failed_ms, row.created_ms);
    } else if (row.state == outbox::OpState::Cancelled && row.error == std::optional<std::string>(kRetiredMountError)) {
      // Only the exact error text that clear_failed_mount writes makes a cancelled operation a
      // retry; one cancelled with another error, or with none, falls to the last branch and counts
      // as live.
      auto& attempts = ops.attempts[unit];
      if (attempts.retries < std::numeric_limits<std::uint32_t>::max()) ++attempts.retries;
    } else {
      ops.live.insert(unit);
    }
  }
  return ops;
}

// Shares the full scan, so an outbox row that cannot be read fails this call too, even if it
// belongs to a live operation.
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
  // A unit that is both mounted and has a live operation appears once, since the set drops
  // duplicates. A unit with only failed or retired operations and no node is left out.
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
  // The mounted unit is compared on the decoded row, newest first, so the first match is the
  // answer and older rows are never read. A newer row that does not decode fails the call, even if
  // it mounts another unit.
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
  // The condition on the state lets an operation be retired only once: a second call matches
  // nothing and answers false, so its retry is not counted twice.
  auto statement =
      tx.connection().prepare("UPDATE outbox SET state = ?2, error = ?3 WHERE op_id = ?1 AND state = ?4 AND kind = 7");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  // The bound 7 is the state cancelled and 6 is the state failed; the 7 in the SQL text is the
  // operation kind and has nothing to do with them.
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
  // The points are read in full before the first feed row is written. Without mount points nothing
  // is appended and the call succeeds.
  auto points = mount_points_of(tx.connection(), mounted);
  if (!points) return std::unexpected(points.error());
  for (const auto& point : *points) {
    // The row is filed under the unit that contains the mount point, not under the mounted unit.
    auto cursor = append_feed(tx, point.folder_id, point.node_id, kFeedUpdated, point.version);
    if (!cursor) return std::unexpected(cursor.error());
  }
  return {};
}

}  // namespace kestrove::sync::store::tables
