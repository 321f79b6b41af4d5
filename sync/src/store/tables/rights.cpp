/*
 * Works out whether a unit is read-only or blocked, and writes feed entries when that changes, so
 * that readers of the feed learn of it. A change is found by comparing a state taken before the
 * write with one taken after it, both in the same transaction for the comparison to mean anything.
 * The setters of the folder row hand their UPDATE to with_rights together with the caller's
 * read-only rule. A separate small read gives the status of a unit and the state of one operation.
 */
#include "store/tables/rights.h"

#include <set>
#include <variant>
#include <vector>

#include "kestrove/sync/model/status.h"

#include "store/sql_internal.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::store::tables {
namespace {

using sql::all_bound;
using sql::run;

// A stored report blocks; otherwise the decoded status does (an unreadable status decodes as a tamper block).
bool row_blocked(const FolderRow& row) {
  if (row.tamper) return true;
  const auto status = model::decode_status(row.status, row.status_detail, row.folder_id);
  return std::holds_alternative<model::FolderStatus::Blocked>(status.value);
}

// Runs one folder-row statement binding the unit as ?1 and one more value as ?2 (and ?3, ?4 when given).
template <class Bind>
Result<int> update_folder(WriteTx& tx, const char* sql, const core::Id16& unit, Bind&& bind_rest) {
  // Gives the number of rows changed, which is 0 when the unit has no folder row. SQLite also
  // counts a row whose values stay the same.
  auto statement = tx.connection().prepare(sql);
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
  if (auto bound = bind_rest(*statement); !bound) return std::unexpected(bound.error());
  return run(*statement);
}

}  // namespace

// Empty when the unit has no row or its snapshot is empty: such a unit has no rights to report
// yet, which differs from having none granted.
Result<std::optional<Rights>> rights_of(Connection& connection, const core::Id16& unit,
                                        const ReadOnlyRule& read_only_in) {
  auto row = get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->snapshot.empty()) return std::optional<Rights>{};
  auto user_text = get_meta(connection, "user_id");
  if (!user_text) return std::unexpected(user_text.error());
  const auto user = *user_text ? core::Id16::parse_uuid_text(**user_text) : std::nullopt;
  Rights rights;
  // Without a stored user id, or with one that does not parse, the rule cannot be asked and the
  // unit counts as read-only.
  rights.read_only = !user || read_only_in(**row, *user);
  rights.blocked = row_blocked(**row);
  return std::optional<Rights>{rights};
}

// Unlike rights_of this also answers for a unit whose snapshot is empty; the result is empty only
// without a folder row.
Result<std::optional<bool>> blocked_of(Connection& connection, const core::Id16& unit) {
  auto row = get_folder(connection, unit);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>{row_blocked(**row)};
}

// Appends an updated entry for each node of the unit, with the version it already has, and then
// notes the places where the unit is mounted. The nodes themselves are not changed.
Result<void> note_rights_changed(WriteTx& tx, const core::Id16& unit) {
  auto nodes = nodes_in_folder(tx.connection(), unit);
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& node : *nodes) {
    auto cursor = append_feed(tx, unit, node.node_id, kFeedUpdated, node.version);
    if (!cursor) return std::unexpected(cursor.error());
  }
  return note_mounts_of(tx, unit);
}

// Does the same for the unit and for the units reached through its mounts, at any depth.
Result<void> note_tree_changed(WriteTx& tx, const core::Id16& unit) {
  std::vector<core::Id16> stack{unit};
  std::set<core::Id16> noted;
  while (!stack.empty()) {
    const core::Id16 next = stack.back();
    stack.pop_back();
    // A unit can be pushed more than once. If A mounts B and C and both mount D, D is popped twice
    // but noted once; this test also ends the walk when mounts form a cycle.
    if (!noted.insert(next).second) continue;
    if (auto done = note_rights_changed(tx, next); !done) return std::unexpected(done.error());
    auto nodes = nodes_in_folder(tx.connection(), next);
    if (!nodes) return std::unexpected(nodes.error());
    for (const auto& node : *nodes) {
      // A trashed mount does not lead further, though its node was still noted with its own unit.
      if (node.mount && !node.trashed) stack.push_back(*node.mount);
    }
  }
  return {};
}

// Must run before the change, as it reads the current row. Both answers are kept because `rights`
// is empty for a unit without a snapshot, while `blocked` is still known there.
Result<RightsBefore> rights_watch_begin(Connection& connection, const core::Id16& unit,
                                        const ReadOnlyRule& read_only_in) {
  RightsBefore before;
  auto rights = rights_of(connection, unit, read_only_in);
  if (!rights) return std::unexpected(rights.error());
  before.rights = *rights;
  auto blocked = blocked_of(connection, unit);
  if (!blocked) return std::unexpected(blocked.error());
  before.blocked = *blocked;
  return before;
}

// Must run after the change, in the transaction that made it, with the value from
// rights_watch_begin and the same rule; a different rule could show a change that did not happen.
Result<void> rights_watch_end(WriteTx& tx, const core::Id16& unit, const RightsBefore& before,
                              const ReadOnlyRule& read_only_in) {
  auto after = rights_of(tx.connection(), unit, read_only_in);
  if (!after) return std::unexpected(after.error());
  // Both sides must have rights to be compared. note_rights_changed already notes the mounts, so
  // the check below is not needed after it.
  if (before.rights && *after && *before.rights != **after) return note_rights_changed(tx, unit);
  // Only a unit that was present and unblocked can newly become blocked.
  if (before.blocked != std::optional<bool>{false}) return {};
  auto blocked = blocked_of(tx.connection(), unit);
  if (!blocked) return std::unexpected(blocked.error());
  // Reached, for example, by a unit with an empty snapshot that becomes blocked: there are no
  // rights to compare, so only its mounts are noted.
  if (*blocked == std::optional<bool>{true}) return note_mounts_of(tx, unit);
  return {};
}

// Replaces status, detail and retry time together; an empty detail or retry time is bound as an
// optional and does not keep the old one. The result tells whether the unit has a row. The tamper
// column is left alone, so a unit with a stored report stays blocked whatever status is set.
Result<bool> set_folder_status(WriteTx& tx, const core::Id16& unit, std::int64_t status,
                               const std::optional<std::string>& detail, std::optional<std::int64_t> next_retry_ms,
                               const ReadOnlyRule& read_only_in) {
  return with_rights(
      tx, unit,
      [&](WriteTx& t) -> Result<bool> {
        auto changed = update_folder(
            t,
            "UPDATE folders SET status = ?2, status_detail = ?3, next_retry_ms = ?4\n"
            "WHERE folder_id = ?1",
            unit, [&](Statement& s) {
              return all_bound({s.bind_i64(2, status), s.bind_opt_text(3, detail), s.bind_opt_i64(4, next_retry_ms)});
            });
        if (!changed) return std::unexpected(changed.error());
        return *changed > 0;
      },
      read_only_in);
}

Result<void> set_folder_tamper(WriteTx& tx, const core::Id16& unit, const std::string& tamper_json,
                               const ReadOnlyRule& read_only_in) {
  return with_rights(
      tx, unit,
      [&](WriteTx& t) -> Result<void> {
        // COALESCE keeps the first report: a later one changes nothing while the column is filled.
        // A unit without a row is no error here.
        auto changed = update_folder(t, "UPDATE folders SET tamper = COALESCE(tamper, ?2) WHERE folder_id = ?1", unit,
                                     [&](Statement& s) { return all_bound({s.bind_text(2, tamper_json)}); });
        if (!changed) return std::unexpected(changed.error());
        return {};
      },
      read_only_in);
}

// Gives true when the unit has a row, even if the flag already had this value.
Result<bool> set_folder_unlisted(WriteTx& tx, const core::Id16& unit, bool unlisted, const ReadOnlyRule& read_only_in) {
  return with_rights(
      tx, unit,
      [&](WriteTx& t) -> Result<bool> {
        auto changed = update_folder(t, "UPDATE folders SET unlisted = ?2 WHERE folder_id = ?1", unit,
                                     [&](Statement& s) { return all_bound({s.bind_bool(2, unlisted)}); });
        if (!changed) return std::unexpected(changed.error());
        return *changed > 0;
      },
      read_only_in);
}

// Stores the flag only. What rights_of reports as read-only comes from the caller's rule, which is
// given the folder row and the user.
Result<void> set_folder_read_only(WriteTx& tx, const core::Id16& unit, bool read_only,
                                  const ReadOnlyRule& read_only_in) {
  return with_rights(
      tx, unit,
      [&](WriteTx& t) -> Result<void> {
        auto changed = update_folder(t, "UPDATE folders SET read_only = ?2 WHERE folder_id = ?1", unit,
                                     [&](Statement& s) { return all_bound({s.bind_bool(2, read_only)}); });
        if (!changed) return std::unexpected(changed.error());
        return {};
      },
      read_only_in);
}

// Reads just the columns it needs instead of the whole folder row, and gives the status undecoded.
// The result is empty when the unit has no row; a missing operation leaves only op_state empty.
Result<std::optional<GateRead>> gate_read(Connection& connection, const core::Id16& unit, std::int64_t op_id) {
  GateRead out;
  {
    auto statement =
        connection.prepare("SELECT status, status_detail, tamper IS NOT NULL FROM folders WHERE folder_id = ?1");
    if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
    if (auto bound = all_bound({statement->bind_blob(1, unit.bytes)}); !bound) return std::unexpected(bound.error());
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
    if (!*has_row) return std::optional<GateRead>{};
    auto status = statement->column_i64(0);
    if (!status) return std::unexpected(SyncError::from_db(status.error()));
    auto detail = statement->column_opt_text(1);
    if (!detail) return std::unexpected(SyncError::from_db(detail.error()));
    auto tamper = statement->column_bool(2);
    if (!tamper) return std::unexpected(SyncError::from_db(tamper.error()));
    out = GateRead{*status, std::move(*detail), *tamper, std::nullopt};
  }
  auto statement = connection.prepare("SELECT state FROM outbox WHERE op_id = ?1");
  if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
  if (auto bound = all_bound({statement->bind_i64(1, op_id)}); !bound) return std::unexpected(bound.error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(SyncError::from_db(has_row.error()));
  if (*has_row) {
    auto state = statement->column_i64(0);
    if (!state) return std::unexpected(SyncError::from_db(state.error()));
    // A value outside 0 to 255 is an error, while one inside it that is not 1 to 7 leaves op_state
    // empty: 7 is cast, 0 and 8 give no state, 256 fails the read.
    if (*state < 0 || *state > 255) return std::unexpected(SyncError::from_db(DbError::out_of_range(0, *state)));
    if (*state >= 1 && *state <= 7) out.op_state = static_cast<outbox::OpState>(*state);
  }
  return std::optional<GateRead>{std::move(out)};
}

}  // namespace kestrove::sync::store::tables
