/*
 * Builds the Plan of a move from the database rows, within the read its caller opened. plan_in
 * checks the source, collects the subtree and refuses open work, then checks the target and turns
 * each row into a component, tied to an earlier copy where reusable_copy finds one. fast_unit
 * decides once whether the move as a whole may keep its keys and blocks, and FastUnit::allows
 * decides again for each item. The order of the rows matters throughout: collect puts a parent
 * before its children, and plan_in relies on that to translate parent ids.
 */
#include "engine/across/moves_plan.h"

#include <map>
#include <utility>
#include <variant>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/crypto/blake3.h"

#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "engine/items/intake_read.h"
#include "store/tables/moves.h"
#include "snapshot/snapshot.h"
#include "store/outbox/queries.h"

namespace kestrove::sync::engine::across {
namespace {

namespace tables = store::tables;

constexpr std::uint8_t kFile = 1;
constexpr std::uint8_t kFolder = 2;

// Either sign is enough: a tamper record on the row, or a status worked out as Blocked.
bool blocked(const FolderRow& row) {
  return row.tamper.has_value() || std::holds_alternative<model::FolderStatus::Blocked>(status_of(row).value);
}

// The item and every live item under it, each after its parent, depth first; refuses a mount point inside and
// more than kMaxMoveItems items, whichever the walk meets first.
Result<std::vector<NodeRow>> collect(store::Connection& connection, const NodeRow& item) {
  std::vector<NodeRow> rows{item};
  std::set<core::Id16> seen{item.node_id};
  std::vector<core::Id16> stack;
  // A file is never put on the stack, so its walk ends with the file alone.
  if (item.kind == kFolder) stack.push_back(item.node_id);
  while (!stack.empty()) {
    const core::Id16 parent = stack.back();
    stack.pop_back();
    auto children = tables::live_children(connection, item.folder_id, parent);
    if (!children) return std::unexpected(children.error());
    for (auto& child : *children) {
      if (!seen.insert(child.node_id).second) continue;  // a damaged tree is walked once
      if (child.mount) return std::unexpected(invalid(kMountInside));
      // A folder's children are read only when it is popped, and by then its own row is in the
      // list; this keeps each parent ahead of its children.
      if (child.kind == kFolder) stack.push_back(child.node_id);
      rows.push_back(std::move(child));
      // Tested after the push and with the item itself counted, so exactly kMaxMoveItems rows
      // still pass and one more is refused.
      if (rows.size() > kMaxMoveItems) return std::unexpected(invalid(kTooMany));
    }
  }
  return rows;
}

// Open work on a collected item: an operation not yet closed, one about to land on it, or creates under a folder.
Result<void> check_quiet(store::Connection& connection, const NodeRow& row) {
  const core::Id16& unit = row.folder_id;
  auto pending = outbox::has_pending_op(connection, unit, row.node_id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return std::unexpected(SyncError::busy(unit));
  auto landing = outbox::has_landing_op(connection, unit, row.node_id);
  if (!landing) return std::unexpected(landing.error());
  if (*landing) return std::unexpected(SyncError::busy(unit));
  // Only something that can have children needs this question, so files skip the query.
  if (row.kind != kFile) {
    auto creates = outbox::has_open_create_under(connection, unit, row.node_id);
    if (!creates) return std::unexpected(creates.error());
    if (*creates) return std::unexpected(SyncError::busy(unit));
  }
  // Comes last, so a corrupt file with open work is reported as busy first. A corrupt mark on a
  // folder is not looked at.
  if (row.kind == kFile && row.corrupt) return std::unexpected(SyncError::corrupt(unit, row.node_id, row.version));
  return {};
}

// Whether the node id occurs in a unit other than `unit` and `second`, asked only when `unit` is a root unit.
Result<bool> used_elsewhere(store::Connection& connection, bool is_root, const core::Id16& unit,
                            const core::Id16& node, const std::optional<core::Id16>& second) {
  if (!is_root) return false;
  return tables::id_in_other_unit(connection, unit, node, second);
}

// The fast-move context when the move as a whole qualifies.
Result<std::optional<FastUnit>> fast_unit(store::Connection& connection, const core::Id16& user_id,
                                          const FolderRow& source, const FolderRow& target,
                                          const core::FolderState& target_state,
                                          const std::optional<std::set<core::Id16>>& file_links) {
  // A condition that is not met gives an empty result, not an error, and sends every item the slow
  // way. That includes a source snapshot that does not decode; only a failed read of the remaps
  // stops the plan.
  if (!source.is_root || rotation_pending(source.info_json)) return std::nullopt;
  auto source_snapshot = snapshot::decode(source.snapshot);
  if (!source_snapshot || !only_reader(source_snapshot->state, user_id)) return std::nullopt;
  // The target has to meet the same terms as the source: no rotation pending and this user as the
  // sole member. A node key kept across the move would otherwise be shared with readers of the
  // other unit.
  if (rotation_pending(target.info_json) || !only_reader(target_state, user_id)) return std::nullopt;
  auto remaps = tables::persisted_remap(connection, target.folder_id);
  if (!remaps) return std::unexpected(remaps.error());
  return FastUnit{source.folder_id,
                  target.folder_id,
                  file_links,
                  std::move(*remaps),
                  source_snapshot->state.generation,
                  target_state.generation,
                  source.is_root,
                  target.is_root};
}

}  // namespace

// Judges one item after fast_unit has admitted the move. False is no error: the item then gets its
// key and content the slow way.
Result<bool> FastUnit::allows(store::Connection& connection, const NodeRow& item,
                              const std::optional<NodeRow>& copy) const {
  // The target is left out of this search, because the id's use there is judged separately below.
  auto elsewhere = used_elsewhere(connection, source_is_root, source, item.node_id, target);
  if (!elsewhere) return std::unexpected(elsewhere.error());
  if (*elsewhere || item.appended) return false;
  // A key older than the source's current generation does not travel: an item at generation 2 in a
  // unit at 3 goes the slow way.
  if (item.key_generation < source_generation) return false;
  // A file is refused when it is linked and also when the links are unknown. Folders pass, since
  // the set names files.
  if (item.kind == kFile && (!file_links || file_links->contains(item.node_id))) return false;
  // Without a copy the item keeps its own id in the target, so that id must be unused there.
  if (!copy) return id_free(connection, target, item.node_id, target_remaps);
  // A copy that an earlier slow move made has a random id and ends here, as it cannot stand for
  // the same node.
  if (copy->node_id != item.node_id) return false;
  auto copy_elsewhere = used_elsewhere(connection, target_is_root, target, copy->node_id, std::nullopt);
  if (!copy_elsewhere) return std::unexpected(copy_elsewhere.error());
  return copy->key_generation >= target_generation && !copy->appended && !*copy_elsewhere;
}

Result<Plan> plan_in(store::Connection& connection, const core::Id16& user_id, const ItemId& item,
                     const ItemId& destination, const std::optional<std::vector<std::uint8_t>>& new_name,
                     const std::optional<std::set<core::Id16>>& file_links, core::RandomSource& random) {
  auto source = tables::get_folder(connection, item.folder_id);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(SyncError::not_found());
  if (blocked(**source)) return std::unexpected(SyncError::blocked(item.folder_id));

  auto node = tables::get_node(connection, item.folder_id, item.node_id);
  if (!node) return std::unexpected(node.error());
  if (!*node || (*node)->trashed) return std::unexpected(SyncError::not_found());
  // The unit's root is refused by two tests: a node without a parent here, and the id that
  // root_node_of gives below.
  if (!(*node)->parent_id) return std::unexpected(invalid(kRootMove));
  auto root = root_node_of(connection, item.folder_id);
  if (!root) return std::unexpected(root.error());
  if (*root == item.node_id) return std::unexpected(invalid(kRootMove));
  // collect tests the children for mounts but not the item it starts from, so the item is tested
  // here.
  if ((*node)->mount) return std::unexpected(invalid(kMountInside));

  auto rows = collect(connection, **node);
  if (!rows) return std::unexpected(rows.error());
  // Every row is checked before the target is looked up, so open work in the source is reported
  // ahead of a wrong destination.
  for (const auto& row : *rows) {
    if (auto quiet = check_quiet(connection, row); !quiet) return std::unexpected(quiet.error());
  }

  auto located = outbox::locate_parent(connection, destination);
  if (!located) return std::unexpected(located.error());
  // From here on the target is the folder locate_parent returned, not the id given in the
  // destination.
  const FolderRow& target = located->folder;
  if (target.folder_id == item.folder_id) return std::unexpected(invalid(kSameUnit));
  if (blocked(target)) return std::unexpected(SyncError::blocked(target.folder_id));
  if (target.read_only) return std::unexpected(SyncError::read_only(target.folder_id));
  // The target's snapshot is required, since it supplies the members and the generation. For the
  // source an unreadable one merely rules out the fast way.
  auto target_snapshot = snapshot::decode(target.snapshot);
  if (!target_snapshot) return std::unexpected(SyncError::unavailable(target.folder_id));
  const auto member = target_snapshot->state.members.find(user_id);
  if (member == target_snapshot->state.members.end()) return std::unexpected(SyncError::unavailable(target.folder_id));
  // A Viewer gets the same error as a folder row marked read-only, so callers need not tell the
  // two apart.
  if (member->second == core::Role::Viewer) return std::unexpected(SyncError::read_only(target.folder_id));

  auto fast = fast_unit(connection, user_id, **source, target, target_snapshot->state, file_links);
  if (!fast) return std::unexpected(fast.error());

  // Holds copies of both folder rows, because the keys are made after this read has ended.
  // target_generation is what key_components later compares a copy's key with.
  Plan plan{**source, target, {}, target_snapshot->state.generation};
  plan.components.reserve(rows->size());
  // Maps each source id to its id in the target. If folder A becomes X, a child whose parent is A
  // finds X here.
  std::map<core::Id16, core::Id16> new_ids;
  for (auto& row : *rows) {
    auto copy = reusable_copy(connection, {item.folder_id, row.node_id}, target.folder_id, row);
    if (!copy) return std::unexpected(copy.error());
    Component component;
    if (*copy && (*copy)->second) {
      // Without the version the last move made, a modify could only build on the copy's current one and
      // would overwrite whatever changed since: such an item goes over as a fresh copy instead.
      auto base = store::tables::left_by_move(connection, target.folder_id, (*copy)->first.node_id);
      if (!base) return std::unexpected(base.error());
      if (*base) {
        component.copy = std::move((*copy)->first);
        component.copy_differs = true;
        component.copy_base = **base;
      }
    } else if (*copy) {
      // The copy already matches, so copy_differs is not set and the later stages neither key nor
      // fetch it. Folders with a copy always come this way.
      component.copy = std::move((*copy)->first);
    }
    // An unchanged copy needs no test by allows, because none of its content travels. Without a
    // fast context the other branch gives it the same id.
    if (*fast && component.copy && !component.copy_differs) {
      component.new_id = component.copy->node_id;
    } else {
      if (*fast) {
        auto allowed = (*fast)->allows(connection, row, component.copy);
        if (!allowed) return std::unexpected(allowed.error());
        component.fast = *allowed;
      }
      // An existing copy keeps its id, a fast item brings its own, which allows found to be free,
      // and anything else gets a random one.
      component.new_id = component.copy ? component.copy->node_id
                         : component.fast ? row.node_id
                                          : core::Id16::random(random);
    }
    // The first row is the moved item: it alone hangs under the destination and takes the new
    // name. Every later row keeps its name.
    if (plan.components.empty()) {
      component.parent = located->parent;
      component.name = new_name ? *new_name : row.name;
    } else {
      const auto parent = row.parent_id ? new_ids.find(*row.parent_id) : new_ids.end();
      // Cannot be met while collect keeps its order; a row whose parent has no new id yet would
      // otherwise be placed nowhere.
      if (parent == new_ids.end()) return std::unexpected(SyncError::storage_kind("boom zonder ouder"));
      component.parent = parent->second;
      component.name = row.name;
    }
    // Has to come before the row is moved into the component, since it still reads the row's id.
    new_ids.emplace(row.node_id, component.new_id);
    component.row = std::move(row);
    plan.components.push_back(std::move(component));
  }
  return plan;
}

// Finds the node that an earlier move of this item left in the target. An empty result means the
// item is to be created; otherwise the flag beside the row tells whether a file's content differs.
Result<std::optional<std::pair<NodeRow, bool>>> reusable_copy(store::Connection& connection, const ItemId& item,
                                                              const core::Id16& target, const NodeRow& item_row) {
  using Copy = std::optional<std::pair<NodeRow, bool>>;
  auto destination = store::tables::destination_of(connection, item);
  if (!destination) return std::unexpected(destination.error());
  // A copy in some other unit is of no use here, so only a destination in this target counts.
  if (!*destination || (*destination)->folder_id != target) return Copy{};
  // A move that went through handed the item over to its copy, which lives on as an item of its own (it may have
  // changed since): an item at the source now came back from the trash and moves as a new item.
  auto latest = store::tables::latest_move_of(connection, item, target);
  if (!latest) return std::unexpected(latest.error());
  if (*latest && (*latest)->outcome == model::MoveOutcome::Done) return Copy{};
  auto copy = tables::get_node(connection, target, (*destination)->node_id);
  if (!copy) return std::unexpected(copy.error());
  // A copy that is gone, in the trash, of another kind or a mount cannot be built on, and the item
  // is created anew.
  if (!*copy || (*copy)->trashed || (*copy)->kind != item_row.kind || (*copy)->mount) return Copy{};
  auto pending = outbox::has_pending_op(connection, target, (*copy)->node_id);
  if (!pending) return std::unexpected(pending.error());
  // Open work on the copy refuses the move for now, because the comparison below would rest on a
  // state about to change.
  if (*pending) return std::unexpected(SyncError::busy(target));
  // Only size and content hash are compared, and only for files. A different name or parent does
  // not make a copy differ.
  const bool differs = item_row.kind == kFile &&
                       ((*copy)->content_hash != item_row.content_hash || (*copy)->size != item_row.size);
  return Copy{std::pair{std::move(**copy), differs}};
}

Result<bool> id_free(store::Connection& connection, const core::Id16& unit, const core::Id16& id,
                     const store::tables::RemapMap& remaps) {
  auto node = tables::get_node(connection, unit, id);
  if (!node) return std::unexpected(node.error());
  // A node in the trash still has a row, so it keeps its id taken.
  if (*node) return false;
  auto versions = tables::versions_of(connection, unit, id);
  if (!versions) return std::unexpected(versions.error());
  // Versions can remain for an id without a node row, and they also make it unusable.
  if (!versions->empty()) return false;
  auto pending = outbox::has_pending_op(connection, unit, id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return false;
  // The map is keyed by the old id, while the question is whether this id was handed out as a new
  // one, so the values are searched.
  for (const auto& [from, to] : remaps) {
    if (to == id) return false;
  }
  return true;
}

bool rotation_pending(std::string_view info_json) {
  auto info = client::api::parse_folder_info(info_json);
  // Folder info that does not parse counts as a pending rotation, which leads to the slow way.
  return !info || info->rotation_required;
}

bool only_reader(const core::FolderState& state, const core::Id16& user_id) {
  // With one member and this user as owner, the lookup below also confirms that the one member is
  // this user.
  if (state.owner != user_id || state.members.size() != 1) return false;
  const auto member = state.members.find(user_id);
  return member != state.members.end() && member->second == core::Role::Owner;
}

std::optional<std::set<core::Id16>> file_link_nodes(std::span<const client::api::LinkInfo> links,
                                                    const EventSink& events) {
  std::set<core::Id16> nodes;
  for (const auto& link : links) {
    // Folder links name no file and are passed over. An unknown kind, or a file link without a
    // node id, voids the whole set, because the file it means could be any of them.
    if (link.kind == "folder") continue;
    if (link.kind != "file" || !link.node_id) {
      emit(events, Level::Debug, "onbekende link; elk bestand gaat de oude weg");
      return std::nullopt;
    }
    nodes.insert(*link.node_id);
  }
  return nodes;
}

// Compares digests, so where the comparison stops says nothing direct about the key bytes.
bool same_key(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return core::crypto::blake3(a) == core::crypto::blake3(b);
}

SyncError no_key() { return SyncError::crypto(std::string(kNoKey)); }

// Every refusal with a fixed text takes this one error kind, so the text alone tells a mount from
// too many items or a move within the same unit.
SyncError invalid(std::string_view text) { return SyncError::invalid_name(std::string(text)); }

}  // namespace kestrove::sync::engine::across
