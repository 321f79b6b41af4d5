// The unit list: bringing the local folders table in line with the server's list of the units this account can
// reach, and one summary per local unit. This is the only place where units appear locally because the server
// lists them, where the unlisted flag is set and cleared, and where meta "root_folder" is learnt from the server.
// Offline, or with a transient server failure, nothing is written and the stored rows are summarised as they are.
// Rows are never deleted here: a unit the server stops listing is flagged unlisted and paused "unavailable".
//
// The server call runs without any engine lock; the sharers map is swapped under its own mutex before the one
// write transaction of the refresh, so another process never sees a half-applied list. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/engine/log.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/store/store.h"
#include "kestrove/sync/store/tables/folders.h"

namespace kestrove::sync::engine {

class Engine;

// One local unit as the callers above the engine see it.
struct FolderSummaryLocal {
  core::Id16 folder_id;
  std::string name;  // the root node's name from the unit's snapshot; empty when unknown
  bool is_root = false;
  model::FolderStatus status;   // blocked by the tamper report when there is one, else the status columns
  std::uint64_t known_seq = 0;  // 0: never pulled
  bool read_only = false;
  std::optional<std::string> sharer;  // the owner's e-mail address when another account owns the unit
  friend bool operator==(const FolderSummaryLocal&, const FolderSummaryLocal&) = default;
};

// What one refresh changed; reported in its diagnostic event only.
struct RefreshCounts {
  std::uint32_t listed = 0;  // units in the server's list
  std::uint32_t added = 0;   // rows made for newly listed units ("new")
  std::uint32_t gone = 0;    // rows paused "unavailable" because the server no longer lists them
  std::uint32_t denied = 0;  // rows made for mounted units the server does not list
};

// The summary of one row, inside the caller's transaction. A failed read of the root node's row, or of the
// status, ends it; a snapshot that does not decode only leaves the name empty.
[[nodiscard]] Result<FolderSummaryLocal> summary_of(store::Connection& connection, const store::tables::FolderRow& row,
                                                    const core::Id16& user_id,
                                                    const std::map<core::Id16, std::string>& sharers);

// The refresh transaction's work inside the caller's write transaction: with a server list the rows are merged
// (see the file comment) and "mappenlijst samengevoegd" is emitted; always, the summaries of all rows in unit-id
// order are returned.
[[nodiscard]] Result<std::vector<FolderSummaryLocal>> refresh_in(
    store::WriteTx& tx, const std::optional<std::vector<client::api::FolderSummary>>& listed, const core::Id16& user_id,
    const std::map<core::Id16, std::string>& sharers, const EventSink& events);

// Asks the server for the unit list and merges it (offline or on "internal", "unavailable" or
// "too_many_attempts": without a list); another server failure fails before anything is written. Returns the
// summaries of all local units by unit id. Blocks on the network and the store.
[[nodiscard]] Result<std::vector<FolderSummaryLocal>> folders(Engine& engine);

}  // namespace kestrove::sync::engine
