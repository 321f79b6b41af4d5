// The applier's index of one view: what it needs to place and name appended files after a run of links without
// going over every node of the unit. Derived from the view's nodes and trash; the applier makes it when a view
// has none (or one that no longer matches) and keeps it up after every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain {

using ParentId = std::optional<core::Id16>;

struct TreeIndex {
  // Every node, live or in the trash, whose latest version is appended, with the parent its metadata states.
  std::map<core::Id16, ParentId> appended;
  // The same nodes by stated parent.
  std::map<ParentId, std::set<core::Id16>> appended_under;
  // The live appended nodes by the parent they were placed under, in naming order (creation seq, node id).
  std::map<ParentId, std::set<std::pair<std::uint64_t, core::Id16>>> placed_under;
  // How many live regular nodes hold each name, per parent; held once the unit has an appended node (only then
  // do names get tested), none before. Invariant: no count is 0.
  using Names = std::map<std::string, std::uint32_t, std::less<>>;
  std::optional<std::map<ParentId, Names>> regular;
  // The view this index matches.
  std::size_t nodes = 0;
  std::size_t trash = 0;
  ParentId root;

  bool matches(const FolderView& view) const {
    return nodes == view.nodes.size() && trash == view.trash.size() && root == view.root_node;
  }
};

}  // namespace kestrove::client::chain
