// A unit's status in two layers: the status columns of its folders row (status, status_detail), written by the
// pull and push bookkeeping, and above them the tamper layer (folders.tamper), the first tamper report ever
// recorded for the unit. While the tamper layer is set the unit is blocked by that report whatever the columns
// say; only a forced pull that lifts the block clears it. Every report also gets a row of its own in tamper_log
// (kind and the report's text; never a name or a path).
//
// Free functions over a row or inside the caller's transaction; the Engine methods (engine.h) run their own
// transaction. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kestrove/client/api/failure.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "store/store.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

// Both layers: the tamper report when there is one, else the status columns.
model::FolderStatus status_of(const store::tables::FolderRow& row);
// The status columns alone.
model::FolderStatus column_status(const store::tables::FolderRow& row);
// The tamper_log kind text of a report: "rollback", "fork", "chain_withheld", "block_mismatch" or "other".
std::string_view tamper_kind(const model::Tamper& report);
// Logs the report and sets it as the unit's tamper layer unless one is there (the first stays). A failure to
// log leaves the folders row untouched; the caller's transaction decides what stays.
[[nodiscard]] Result<void> record_tamper(store::WriteTx& tx, const core::Id16& unit, const model::Tamper& report,
                                         std::int64_t now_ms);
// A unit-scoped server failure: a local key-store failure that travelled the server-call path stays the
// Storage (or Io) error it was, with its text; everything else is SyncError::from_api.
SyncError api_failure(const client::ApiFailure& failure, const std::optional<core::Id16>& unit = std::nullopt);

}  // namespace kestrove::sync::engine
