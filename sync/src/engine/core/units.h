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
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/status.h"

#include "store/store.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

class Engine;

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

}  // namespace kestrove::sync::engine
