/*
 * Answers where queued operations can go in the folder tree: which rows are held back by a parent
 * that was never placed, which folder a row lands under, and whether a name is free there. The
 * hold-back search takes ids through the remap before looking them up in the view, because a row
 * may still carry an id that has since been replaced. Every name comparison here goes through the
 * name key, so the check for an occupant and the search for a free name agree on which names
 * clash.
 */
#include "engine/push/push_plan_unplaced.h"

#include <map>
#include <utility>

#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

namespace kestrove::sync::engine::push {
namespace {

constexpr std::uint32_t kMaxConflictNames = 100000;

// The live children of one parent by name key, lowest id first.
std::map<std::string, core::Id16> names_under(const conflict::FolderView& view, const core::Id16& parent) {
  std::map<std::string, core::Id16> out;
  for (const auto& [id, node] : view.nodes) {
    if (node.meta->parent_id != parent || id == parent) continue;
    out.try_emplace(names::name_key(node.meta->name), id);
  }
  return out;
}

}  // namespace

std::set<std::int64_t> waiting_on_unplaced(const std::set<core::Id16>& unplaced,
                                           const std::vector<outbox::OutboxRow>& rows,
                                           const conflict::FolderView& view, const conflict::Remap& remap) {
  std::set<core::Id16> waiting_nodes;
  for (const auto& x : unplaced) {
    const auto mapped = remap.apply(x);
    if (!view.nodes.contains(mapped)) waiting_nodes.insert(mapped);
  }
  std::set<std::int64_t> out;
  // Rows may list a child before its parent, so the scan repeats until a pass adds nothing. With A
  // unplaced and the rows "file in B", "B in A", pass one holds B, pass two holds the file, and
  // pass three ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& row : rows) {
      if (out.contains(row.op_id) || row.state == outbox::OpState::Committing || !row.parent_id) continue;
      if (!waiting_nodes.contains(remap.apply(*row.parent_id))) continue;
      out.insert(row.op_id);
      for (const auto* node : {&row.node_id, row.effective_node_id ? &*row.effective_node_id : nullptr}) {
        if (node == nullptr) continue;
        const auto mapped = remap.apply(*node);
        // A node the view already has stays usable as a parent: its own row waits, for example a
        // move into an unplaced folder, but rows beneath it do not.
        if (view.nodes.contains(mapped)) continue;
        waiting_nodes.insert(*node);
        waiting_nodes.insert(mapped);
      }
      changed = true;
    }
  }
  return out;
}

std::optional<core::Id16> parent_for(const conflict::FolderView& view, const conflict::Remap& remap,
                                     const std::set<core::Id16>& keep, const std::set<core::Id16>& root_set,
                                     const std::optional<core::Id16>& parent) {
  const auto placed = conflict::placement(view, remap, keep, root_set, parent);
  if (placed) {
    const auto it = view.nodes.find(*placed);
    // A folder still to be made by this push is not in the view yet, so membership in `keep`
    // vouches for it.
    const bool folder = it != view.nodes.end() ? it->second.meta->kind == core::NodeMeta::kKindFolder
                                               : keep.contains(*placed);
    if (folder) return placed;
  }
  return view.root_node;
}

std::optional<core::Id16> occupant(const conflict::FolderView& view, const core::Id16& parent,
                                   std::string_view name) {
  const auto key = names::name_key(name);
  for (const auto& [id, node] : view.nodes) {
    if (node.meta->parent_id == parent && id != parent && names::name_key(node.meta->name) == key) return id;
  }
  return std::nullopt;
}

std::string free_name_under(const conflict::FolderView& view, const core::Id16& parent, std::string_view name,
                            std::string_view device_label, std::string_view date_label) {
  const auto taken = names_under(view, parent);
  if (!taken.contains(names::name_key(name))) return std::string(name);
  const auto base = core::utf8::decode_lossy(name);
  for (std::uint32_t n = 1; n <= kMaxConflictNames; ++n) {
    auto candidate = client::chain::conflict_name(base, device_label, date_label, n);
    if (!taken.contains(names::name_key(candidate))) return candidate;
  }
  return std::string(name);
}

}  // namespace kestrove::sync::engine::push
