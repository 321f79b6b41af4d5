// The mount point of a split: a CreateMount of the new unit in the source's unit, next to the source folder,
// under the folder's name followed by " (wordt gedeeld)" until the split finishes. Every call looks first for
// a mount point or CreateMount that already exists, and queues one only when none stands or is on its way;
// placing one again after an earlier one was lost costs one of the split's rounds.
#pragma once

#include "kestrove/sync/error.h"

#include "engine/splits/splits.h"
#include "engine/splits/splits_plan.h"

namespace kestrove::sync::engine {

// Mounted, Pending, Queued (a CreateMount was put into the outbox now), SourceGone, or Failed with
// kSplitMountFailed when the rounds ran out or the temporary name is refused.
[[nodiscard]] Result<split::Mount> ensure_mount(Engine& engine, const SplitRow& split);

}  // namespace kestrove::sync::engine
