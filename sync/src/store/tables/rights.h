// A unit's rights as the File Provider sees them, and the change notes that make it enumerate again.
//
// Rights are two facts derived from the unit's folder row: read-only (for this account) and blocked (a tamper
// report, a changed key, the account's own changed key, or an owner confirmation still due). When either
// changes, every item of the unit, of the units mounted in it and its mount points must be enumerated again;
// the rights watch (with_rights and the four folder setters) appends those feed rows in the same transaction as
// the change, so a rights change is never stored without its notes.
//
// The read-only rule belongs to the engine (it decodes the unit's snapshot); it is passed in as ReadOnlyRule.
// Writes take the open WriteTx (the watch's before-and-after reads are consistent only because BEGIN IMMEDIATE
// keeps the other process's writers out), reads a Connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"
#include "store/tables/folders.h"

namespace kestrove::sync::store::tables {

// True when `user` may only read the unit of `row` (the row's read_only or unlisted flag, a snapshot that does
// not decode, no membership, or the view-only role).
using ReadOnlyRule = std::function<bool(const FolderRow& row, const core::Id16& user)>;

struct Rights {
  bool read_only = false;
  bool blocked = false;
  bool operator==(const Rights&) const = default;
};

// The read half of the push gate: the unit's stored status layers and the state of one operation.
struct GateRead {
  std::int64_t status = 0;
  std::optional<std::string> status_detail;
  bool tamper = false;
  // The operation's stored state; none without a row or for a code outside 1 to 7.
  std::optional<outbox::OpState> op_state;
  bool operator==(const GateRead&) const = default;
};

// None when the unit has no folder row or was never loaded (empty snapshot). Without a usable "user_id" meta
// value every loaded unit counts as read-only.
[[nodiscard]] Result<std::optional<Rights>> rights_of(Connection& connection, const core::Id16& unit,
                                                      const ReadOnlyRule& read_only_in);
// None when the unit has no folder row; answers for a unit never loaded too.
[[nodiscard]] Result<std::optional<bool>> blocked_of(Connection& connection, const core::Id16& unit);

// Feed rows (updated, seq = version) for every node of the unit, trashed ones included, then for every mount
// point of the unit.
[[nodiscard]] Result<void> note_rights_changed(WriteTx& tx, const core::Id16& unit);
// note_rights_changed for the unit and every unit reachable from it through untrashed mount points, each once
// (mount cycles end).
[[nodiscard]] Result<void> note_tree_changed(WriteTx& tx, const core::Id16& unit);

// The two halves of the rights watch; with_rights is what callers use.
struct RightsBefore {
  std::optional<Rights> rights;
  std::optional<bool> blocked;
};
[[nodiscard]] Result<RightsBefore> rights_watch_begin(Connection& connection, const core::Id16& unit,
                                                      const ReadOnlyRule& read_only_in);
// Notes what changed since `before`: all items and mount points when loaded rights changed; the mount points
// only when a unit without rights became blocked; nothing otherwise.
[[nodiscard]] Result<void> rights_watch_end(WriteTx& tx, const core::Id16& unit, const RightsBefore& before,
                                            const ReadOnlyRule& read_only_in);

// Runs `write(WriteTx&) -> Result<T>` under the rights watch and gives its result; its error, or a failing
// note, fails the call (and the caller's transaction rolls back the write).
template <class Write>
[[nodiscard]] auto with_rights(WriteTx& tx, const core::Id16& unit, Write&& write, const ReadOnlyRule& read_only_in)
    -> std::invoke_result_t<Write&, WriteTx&> {
  auto before = rights_watch_begin(tx.connection(), unit, read_only_in);
  if (!before) return std::unexpected(before.error());
  auto result = write(tx);
  if (!result) return result;
  if (auto noted = rights_watch_end(tx, unit, *before, read_only_in); !noted) {
    return std::unexpected(noted.error());
  }
  return result;
}

// The watched setters. Those giving bool tell whether the unit has a row.
[[nodiscard]] Result<bool> set_folder_status(WriteTx& tx, const core::Id16& unit, std::int64_t status,
                                             const std::optional<std::string>& detail,
                                             std::optional<std::int64_t> next_retry_ms,
                                             const ReadOnlyRule& read_only_in);
// Keeps the first report: a unit that already has one is left unchanged.
[[nodiscard]] Result<void> set_folder_tamper(WriteTx& tx, const core::Id16& unit, const std::string& tamper_json,
                                             const ReadOnlyRule& read_only_in);
[[nodiscard]] Result<bool> set_folder_unlisted(WriteTx& tx, const core::Id16& unit, bool unlisted,
                                               const ReadOnlyRule& read_only_in);
[[nodiscard]] Result<void> set_folder_read_only(WriteTx& tx, const core::Id16& unit, bool read_only,
                                                const ReadOnlyRule& read_only_in);

// None when the unit has no folder row (the operation is then not read).
[[nodiscard]] Result<std::optional<GateRead>> gate_read(Connection& connection, const core::Id16& unit,
                                                        std::int64_t op_id);

}  // namespace kestrove::sync::store::tables
