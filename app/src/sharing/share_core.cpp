/*
 * Works out what sharing an opened item allows, from blocking core calls. resolve_item gathers the
 * item, the root and the ownership of two units into facts, and share_target turns those into the
 * target. Only a target that must split first makes it add up the folder with tree_size, since
 * that walk lists folder after folder.
 */
#include "sharing/share_core.h"

#include <variant>

namespace kestrove::app::sharing {
namespace {

// The part before the first slash: "u1/n2" gives "u1", and an id without a slash comes back whole.
std::string unit_of_item(const std::string& item_id) {
  const auto slash = item_id.find('/');
  return slash == std::string::npos ? item_id : item_id.substr(0, slash);
}

}  // namespace

bool owned(const ShareCore& core, const std::string& folder_id) {
  const auto answer = core.folder_owned(folder_id);
  return answer.has_value() && *answer;
}

ResolvedItem resolve_item(const ShareCore& core, const std::string& item_id) {
  const auto read = core.item(item_id);
  if (!read || !read->has_value()) return {};
  const auto& item = **read;
  const auto containing = unit_of_item(item_id);
  bool is_root = !item.parent.has_value();
  // The core's root decides; a missing parent settles it only when the root cannot be read.
  if (const auto root = core.root_item(); root && root->has_value()) is_root = (*root)->id == item.id;
  appshared::sharing::ShareItemFacts facts;
  facts.item_id = item_id;
  facts.is_folder = item.is_folder;
  facts.is_root = is_root;
  facts.mount_unit = item.mount;
  facts.trashed = item.trashed;
  facts.owns_containing_unit = owned(core, containing);
  facts.owns_mount_unit = item.mount.has_value() && owned(core, *item.mount);
  ResolvedItem resolved;
  resolved.target = appshared::sharing::share_target(facts);
  resolved.name = item.name;
  resolved.parent_id = item.parent;
  if (std::holds_alternative<appshared::sharing::ShareTarget::SplitFirst>(resolved.target->value)) {
    resolved.bytes = tree_size(core, item_id);
  }
  return resolved;
}

std::uint64_t tree_size(const ShareCore& core, const std::string& item_id) {
  std::vector<std::string> stack{item_id};
  std::uint64_t total = 0;
  std::size_t listed = 0;
  while (!stack.empty()) {
    const auto id = std::move(stack.back());
    stack.pop_back();
    // Checked between folders, so the last one listed counts in full: 99,999 entries and then a
    // folder of 5,000 end at 104,999.
    if (listed >= kTreeEntryLimit) break;
    auto children = core.children(id);
    if (!children) continue;
    listed += children->size();
    for (const auto& child : *children) {
      if (child.is_folder && !child.mount) {
        stack.push_back(child.id);
      } else {
        total += child.size;
      }
    }
  }
  return total;
}

}  // namespace kestrove::app::sharing
