// The last step of a split: once every child is in the new unit and the mount point is in place, the emptied
// source folder is deleted and then the mount point takes the folder's old name. Each call reads the source,
// its newest Delete, the mount point and its newest Rename afresh, queues at most one operation and says where
// the split goes next; it keeps no state of its own. A Delete or Rename that has to be done again costs one of
// the split's rounds (bump_rounds), shared with placing the mount point again.
#pragma once

#include "engine/splits/splits_advance.h"

namespace kestrove::sync::engine {

// The conflict text of a Rename whose item the server no longer has; such a rename is simply made again.
inline constexpr std::string_view kRenameLapsed =
    "Dit onderdeel bestaat niet meer op de server; de hernoeming is vervallen.";

// One finishing step; `steps` places the mount point when none is there.
[[nodiscard]] Result<FinishStep> finish_split(Engine& engine, SplitSteps& steps, const SplitRow& split);

}  // namespace kestrove::sync::engine
