// CancelFlag: the flag long sync operations poll (is_cancelled, check_cancelled) or wait on (wait), raised once
// by whoever holds the matching token. It is the core's flag, so one flag can stop a sync operation and
// the server calls it makes; this header adds the sync layer's error for a raised flag.
#pragma once

#include "kestrove/core/cancel.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync {

using core::CancelFlag;

// Nothing while the flag is clear; SyncError::Cancelled once it is raised. Never blocks.
[[nodiscard]] Result<void> check_cancelled(const core::CancelFlag& flag);

}  // namespace kestrove::sync
