// Moving a split's children: one pass over the live children of the source folder, each moved by the engine's
// move between units under the new unit's root. The pass keeps no progress of its own; the move records are
// the record of what was done. Only moves written since the split began (or was restarted) count: a child
// whose move is still under way is left alone, one whose move ended as a duplicate (the child changed while it
// moved) is moved again up to 10 times, and one whose move was cancelled fails the split.
#pragma once

#include "kestrove/sync/cancel.h"
#include "kestrove/sync/error.h"

#include "engine/across/moves_across.h"
#include "engine/splits/splits_advance.h"

namespace kestrove::sync::engine {

// How often one child may end as a duplicate since the split began before the split gives up.
inline constexpr std::uint32_t kSplitMaxDuplicates = 10;

[[nodiscard]] Result<ChildMoves> move_children(Engine& engine, const SplitRow& split, const core::CancelFlag& cancel,
                                               const ContentFetch& fetch);

}  // namespace kestrove::sync::engine
