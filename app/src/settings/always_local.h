// The space tab's list of what stays on this system: the items whose own keep-local choice is "always local",
// found breadth first from the root. Only the item's own choice counts: what sits inside an always-local
// folder inherits and is not listed, but the walk still goes in to find items marked one by one.
//
// The walk reads at most kFolderLimit folders (the root included) and keeps at most kNamesKept names; it
// never fails: an unreadable root gives nothing, a folder whose children cannot be read adds nothing.
// Stateless; it calls the core synchronously, so the coordinator runs it on a worker and publishes the result
// on the main thread.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrove/kern/records/engine.h"

namespace kestrove::app::settings {

struct AlwaysLocal {
  std::vector<std::string> names;  // display names, not paths; one name may appear twice
  bool more = false;               // more names exist than were kept, or the walk stopped at its limit
  friend bool operator==(const AlwaysLocal&, const AlwaysLocal&) = default;
};

inline constexpr std::size_t kFolderLimit = 5000;
inline constexpr std::size_t kNamesKept = 6;

// `Core` answers root_item() and children(parent_id) as the bindings' SyncCore does.
template <class Core>
AlwaysLocal collect_always_local(const Core& core) {
  AlwaysLocal result;
  const auto root = core.root_item();
  if (!root || !root->has_value()) return result;
  std::deque<std::string> queue;
  queue.push_back((*root)->id);
  std::unordered_set<std::string> visited;
  while (visited.size() < kFolderLimit && !queue.empty()) {
    auto id = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    const auto children = core.children(id);
    if (!children) continue;
    for (const auto& child : *children) {
      if (child.trashed) continue;
      if (child.policy == kern::records::Policy::AlwaysLocal) {
        if (result.names.size() < kNamesKept) {
          result.names.push_back(child.name);
        } else {
          result.more = true;
        }
      }
      if (child.is_folder) queue.push_back(child.id);
    }
  }
  // Stopping at the limit with folders still to read means the list may be incomplete.
  if (!queue.empty()) result.more = true;
  return result;
}

}  // namespace kestrove::app::settings
