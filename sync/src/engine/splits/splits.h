// A split's steps over its record (store/tables/splits.h: table `splits`, its states and the rules its updates
// keep): the names the engine's split steps use for the record, and the count of rounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"

#include "store/tables/splits.h"

namespace kestrove::sync::engine {

class Engine;

using model::SplitState;
using store::tables::kSplitCreating;
using store::tables::kSplitDone;
using store::tables::kSplitFailed;
using store::tables::kSplitFinishing;
using store::tables::kSplitMoving;
using store::tables::SPLIT_MAX_ROUNDS;
using store::tables::split_state_text;
using store::tables::SplitRow;

// Counts one more round of the split in a write transaction of its own; true while another round is allowed
// (the count after the increase is at most SPLIT_MAX_ROUNDS).
[[nodiscard]] Result<bool> bump_rounds(Engine& engine, const SplitRow& split);

}  // namespace kestrove::sync::engine
