// What sharing a folder leaves in the trash of the unit it came from. Sharing splits the folder off into a unit
// of its own: its live children move into the new unit (their old nodes go to the trash, as a move between
// units leaves them), the emptied folder is deleted, and a mount point of the new unit takes its place. None of
// that was thrown away by anyone, and bringing it back would put a second copy beside the shared folder, so the
// trash listings leave it out.
//
// The left-over nodes are found the same way on the device that shared the folder and on the account's other
// devices, which know the split only from the chains they pulled:
// - The split's source: a trashed folder that this device's split record names as its source, once the split
//   went through (finishing or done; a split that failed or is still moving counts for nothing); or a trashed folder beside which (same parent) a live mount point stands whose unit's root
//   carries the folder's name (the split names the new unit's root after the folder).
// - A node that went into the split's unit: below a split's source (through trashed folders), and a landed
//   move of this device took it into that unit, or that unit holds a live node of the same id (a move may keep
//   the id), or that unit holds, at the same path below its root, a live node of the same name and kind (and,
//   for a file, the same content).
// What was thrown away in the folder before it was shared did not move and stays listed (unless the new unit
// holds the very same thing at the same place).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

// Asks about the trashed nodes of one unit inside the caller's read transaction; remembers its answers for the
// transaction. Reads only.
class SplitLeftovers {
 public:
  // `trashed`: the unit's nodes in the trash; the object keeps a reference to them.
  SplitLeftovers(store::Connection& connection, const core::Id16& unit,
                 const std::vector<store::tables::NodeRow>& trashed);

  // True when sharing a folder left `row` (one of the trashed nodes) in the trash.
  Result<bool> left_by_split(const store::tables::NodeRow& row);

 private:
  // A folder of this unit as the source of a split: the unit it was split into, and whether the split deleted
  // the folder itself.
  struct Source {
    std::optional<core::Id16> into;
    bool deleted_by_split = false;
  };
  // `trashed_row` is the folder's row when it is in the trash, else null.
  Result<Source> source(const core::Id16& folder, const store::tables::NodeRow* trashed_row);
  Result<bool> went_into(const store::tables::NodeRow& row, const core::Id16& into);
  // The live node of `into` standing where the trashed `row` stood below the split's source; none when there
  // is none.
  Result<std::optional<core::Id16>> counterpart(const store::tables::NodeRow& row, const core::Id16& into,
                                                std::size_t depth);
  Result<std::optional<core::Id16>> root_of(const core::Id16& unit);
  Result<const std::vector<store::tables::NodeRow>*> live_children_of(const core::Id16& unit,
                                                                       const core::Id16& parent);

  store::Connection& connection_;
  core::Id16 unit_;
  std::map<core::Id16, const store::tables::NodeRow*> trashed_;
  std::map<core::Id16, Source> sources_;
  std::map<core::Id16, std::optional<core::Id16>> roots_;
  std::map<std::pair<core::Id16, core::Id16>, std::vector<store::tables::NodeRow>> live_children_;
  std::map<std::pair<core::Id16, core::Id16>, std::optional<core::Id16>> counterparts_;
};

}  // namespace kestrove::sync::engine
