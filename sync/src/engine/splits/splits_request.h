// The request to share a folder: check it, record a new split (or restart the folder's failed one) and advance
// it once without moving any child. The new unit's id is drawn before anything is written and answered at once;
// the sync pass carries the split on from there.
#pragma once

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/splits/splits_advance.h"

namespace kestrove::sync::engine {

// The unit the folder becomes. Refusals of the plan and of the name check come before the server is asked and
// write nothing; an open split of the folder is Busy; a first advance that fails the split answers
// InvalidName with the stored reason.
[[nodiscard]] Result<core::Id16> make_shareable(Engine& engine, SplitSteps& steps, const model::ItemId& folder);

}  // namespace kestrove::sync::engine
