// The split pass of the sync pass, in a source of its own: the split driver's header and the push's header each
// name an `Advance` of their own and do not go into one source together.
#pragma once

#include <vector>

#include "kestrove/sync/error.h"

namespace kestrove::sync::engine {

class Engine;
class SplitSteps;

struct SplitPass {
  bool changed = false;               // some advance put new operations into the outbox
  std::vector<SyncError> failures;    // advances that failed, in split order
};

// Advances every open split once, in id order, with moving allowed. A failed advance is noted and the next
// split goes on, unless the failure ends the pass (ends_pass): then it is the last one noted. The error: the
// open splits could not be read.
[[nodiscard]] Result<SplitPass> advance_open_splits(Engine& engine, SplitSteps& steps);

}  // namespace kestrove::sync::engine
