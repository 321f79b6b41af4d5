/*
 * Tells the trashed nodes that a folder split left behind from those that were thrown away. For
 * each trashed row, left_by_split climbs to the nearest folder that a split took from; source
 * identifies such a folder, and went_into then looks for the row in the split's unit, by landed
 * move, by id or by its place in the tree. The answers on the way are kept in maps, because many
 * trashed rows share the same ancestors. They are not refreshed, so an object must not outlive the
 * transaction it was made in.
 */
#include "engine/items/trash_left.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "snapshot/snapshot.h"
#include "store/tables/folders.h"
#include "store/tables/moves.h"
#include "store/tables/splits.h"

namespace kestrove::sync::engine {
namespace tables = store::tables;

namespace {

// The walks up from a trashed node to a split's source read at most this many ancestors.
constexpr std::size_t kLeftoverWalk = 1024;

constexpr std::uint8_t kFolderKind = 2;

}  // namespace

// A unit without a folders row, or whose snapshot is empty or does not decode, has no root here: its mount point
// takes nobody's place, and the listing goes on.
Result<std::optional<core::Id16>> SplitLeftovers::root_of(const core::Id16& unit) {
  // The map also holds units found to have no root, so their snapshots are not decoded again. A
  // store error returns before the emplace and is not remembered.
  if (auto found = roots_.find(unit); found != roots_.end()) return found->second;
  auto folder = tables::get_folder(connection_, unit);
  if (!folder) return std::unexpected(folder.error());
  std::optional<core::Id16> root;
  if (*folder && !(*folder)->snapshot.empty()) {
    if (auto decoded = snapshot::decode((*folder)->snapshot)) root = decoded->root_node;
  }
  roots_.emplace(unit, root);
  return root;
}

SplitLeftovers::SplitLeftovers(store::Connection& connection, const core::Id16& unit,
                               const std::vector<tables::NodeRow>& trashed)
    : connection_(connection), unit_(unit) {
  // The map points into the caller's vector, which must stay alive and unchanged as long as this
  // object is used.
  for (const auto& row : trashed) trashed_.emplace(row.node_id, &row);
}

// The pointer leads into live_children_ and stays valid when later calls add entries, since a
// std::map does not move its elements.
Result<const std::vector<tables::NodeRow>*> SplitLeftovers::live_children_of(const core::Id16& unit,
                                                                             const core::Id16& parent) {
  const auto key = std::pair{unit, parent};
  if (auto found = live_children_.find(key); found != live_children_.end()) return &found->second;
  auto children = tables::live_children(connection_, unit, parent);
  if (!children) return std::unexpected(children.error());
  return &live_children_.emplace(key, std::move(*children)).first->second;
}

// The split record is asked first and also answers for a folder that is not in the trash
// (`trashed_row` null): `into` is then set, but deleted_by_split stays false. The search by name
// needs a trashed folder with a parent. An empty answer is remembered too.
Result<SplitLeftovers::Source> SplitLeftovers::source(const core::Id16& folder, const tables::NodeRow* trashed_row) {
  if (auto found = sources_.find(folder); found != sources_.end()) return found->second;
  Source answer;
  auto split = tables::latest_split_of(connection_, {unit_, folder});
  if (!split) return std::unexpected(split.error());
  // Only a split that went through counts: one that failed or is still moving leaves its source's content
  // listed where the user can get it back.
  const bool went_through =
      *split && ((*split)->state == tables::kSplitFinishing || (*split)->state == tables::kSplitDone);
  if (went_through) {
    answer.into = (*split)->unit;
    answer.deleted_by_split = trashed_row != nullptr;
  } else if (trashed_row != nullptr && trashed_row->kind == kFolderKind && trashed_row->parent_id) {
    // Known only from the chains: a mount point beside the folder whose unit's root carries the folder's name.
    auto beside = live_children_of(unit_, *trashed_row->parent_id);
    if (!beside) return std::unexpected(beside.error());
    for (const auto& node : **beside) {
      // A mount point of this same unit cannot be where a split put the folder, as a split goes
      // into another unit.
      if (!node.mount || *node.mount == unit_) continue;
      auto root = root_of(*node.mount);
      if (!root) return std::unexpected(root.error());
      if (!*root) continue;
      auto root_row = tables::get_node(connection_, *node.mount, **root);
      if (!root_row) return std::unexpected(root_row.error());
      if (*root_row && !(*root_row)->trashed && (*root_row)->name == trashed_row->name) {
        answer = Source{*node.mount, true};
        break;
      }
    }
  }
  sources_.emplace(folder, answer);
  return answer;
}

// Finds the parent's place in `into` first, then looks for the row among the children there. For a
// file c in folder B of the split's source A, the call for c asks for B, B finds that A was split
// into `into` and takes that unit's root, a live child B is matched there, and c is then sought
// under that B.
Result<std::optional<core::Id16>> SplitLeftovers::counterpart(const tables::NodeRow& row, const core::Id16& into,
                                                              std::size_t depth) {
  const auto key = std::pair{row.node_id, into};
  if (auto found = counterparts_.find(key); found != counterparts_.end()) return found->second;
  std::optional<core::Id16> answer;
  std::optional<core::Id16> parent_there;
  if (row.parent_id && depth < kLeftoverWalk) {
    const auto up = trashed_.find(*row.parent_id);
    const tables::NodeRow* parent_row = up == trashed_.end() ? nullptr : up->second;
    auto above = source(*row.parent_id, parent_row);
    if (!above) return std::unexpected(above.error());
    // The parent is the split's source itself, and its content hangs directly under the new unit's
    // root.
    if (above->into == into) {
      auto root = root_of(into);
      if (!root) return std::unexpected(root.error());
      parent_there = *root;
    } else if (parent_row != nullptr && parent_row->kind == kFolderKind) {
      auto higher = counterpart(*parent_row, into, depth + 1);
      if (!higher) return std::unexpected(higher.error());
      parent_there = *higher;
    }
  }
  if (parent_there) {
    auto children = live_children_of(into, *parent_there);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : **children) {
      if (child.name != row.name || child.kind != row.kind || child.mount) continue;
      // Two files of one name but different content are not the same thing, so the trashed one is
      // not taken as moved. Folders have no content to compare.
      if (row.kind != kFolderKind && child.content_hash != row.content_hash) continue;
      answer = child.node_id;
      break;
    }
  }
  counterparts_.emplace(key, answer);
  return answer;
}

// The direct evidence comes first; the comparison by path is the last resort, for moves known
// neither from a landed move nor by a kept id.
Result<bool> SplitLeftovers::went_into(const tables::NodeRow& row, const core::Id16& into) {
  auto moved = tables::latest_destination_of(connection_, {unit_, row.node_id});
  if (!moved) return std::unexpected(moved.error());
  if (*moved && (*moved)->folder_id == into) return true;
  auto same_id = tables::get_node(connection_, into, row.node_id);
  if (!same_id) return std::unexpected(same_id.error());
  if (*same_id && !(*same_id)->trashed) return true;
  auto there = counterpart(row, into, 0);
  if (!there) return std::unexpected(there.error());
  return there->has_value();
}

// A folder that a split deleted is left over by itself. Any other row, including a trashed
// subfolder, has to be shown to have gone into the unit of its nearest split ancestor.
Result<bool> SplitLeftovers::left_by_split(const tables::NodeRow& row) {
  if (row.kind == kFolderKind) {
    auto own = source(row.node_id, &row);
    if (!own) return std::unexpected(own.error());
    if (own->deleted_by_split) return true;
  }
  std::optional<core::Id16> at = row.parent_id;
  for (std::size_t step = 0; at && step < kLeftoverWalk; ++step) {
    const auto found = trashed_.find(*at);
    const tables::NodeRow* up = found == trashed_.end() ? nullptr : found->second;
    auto above = source(*at, up);
    if (!above) return std::unexpected(above.error());
    // The nearest split decides, even when the answer is no; ancestors further up are not asked.
    if (above->into) return went_into(row, *above->into);
    // A live ancestor that no split took from ends the walk: the node was thrown away on its own.
    if (up == nullptr) return false;
    at = up->parent_id;
  }
  return false;
}

}  // namespace kestrove::sync::engine
