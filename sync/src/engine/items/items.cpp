/*
 * Answers read-only questions about items from the local store: a single item, a folder's listing,
 * the trash, version history and where a moved item went. Functions that take a Connection work
 * inside the caller's read; those that take an Engine start one through with_read. A stored node
 * row takes precedence, and only without one do the lookups turn to creates in the outbox, so a
 * new item can show before its row exists. An item with a row is built from that row plus two
 * facts worked out separately: whether an operation on it is still unsent, and whether it is cut
 * off from the unit's root, in which case it is shown below that root.
 */
#include "engine/items/items.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrove/core/node.h"
#include "kestrove/core/utf8.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/names.h"

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/ring.h"
#include "engine/items/intake_read.h"
#include "engine/items/trash_left.h"
#include "snapshot/rebuild.h"
#include "snapshot/snapshot.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/marks.h"
#include "store/tables/moves.h"

namespace kestrove::sync::engine {
namespace tables = store::tables;
using outbox::OpKind;
using outbox::OpState;

namespace {

// The view borrows the vector's memory, so it must not outlive the bytes or a reallocation of
// them.
std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The item order of a listing: name key of the exact bytes, then the id.
struct ChildOrder {
  // Must stay the first member: sort_children fills the struct with a braced list, which is
  // evaluated left to right, so the key is taken from the name bytes before the item is moved
  // away.
  std::string key;
  Item item;
};

// Builds each key once up front instead of in every comparison. Items with equal keys are ordered
// by id, so the result does not depend on the order they came in.
void sort_children(std::vector<Item>& items) {
  std::vector<ChildOrder> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.push_back(ChildOrder{names::name_key(as_chars(item.name_bytes)), std::move(item)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const ChildOrder& a, const ChildOrder& b) {
    if (a.key != b.key) return a.key < b.key;  // char_traits<char> compares as unsigned bytes
    return a.item.id < b.item.id;
  });
  items.clear();
  for (auto& entry : keyed) items.push_back(std::move(entry.item));
}

}  // namespace

// Compares against the known codes instead of casting, so a stored code that matches neither
// policy reads as no policy and never becomes an enum value without a name.
std::optional<ContentPolicy> policy_of_code(const std::optional<std::uint8_t>& code) {
  if (!code) return std::nullopt;
  if (*code == static_cast<std::uint8_t>(ContentPolicy::OnlineOnly)) return ContentPolicy::OnlineOnly;
  if (*code == static_cast<std::uint8_t>(ContentPolicy::AlwaysLocal)) return ContentPolicy::AlwaysLocal;
  return std::nullopt;
}

// Decides in three steps, and the order matters: a node row settles it, then the item's visible
// create, then any operation that refers to the id. Unknown is returned only after all three have
// found nothing, because callers such as children_in_tx turn it into NotFound.
Result<ItemState> item_state_in(store::Connection& connection, const core::Id16& unit, const core::Id16& node) {
  auto row = tables::get_node(connection, unit, node);
  if (!row) return std::unexpected(row.error());
  if (*row) return ItemState::Known;
  auto create = outbox::visible_create_of(connection, unit, node);
  if (!create) return std::unexpected(create.error());
  if (*create) {
    const auto& op = **create;
    auto moving = outbox::uncommitted_move_target(connection, op);
    if (!moving) return std::unexpected(moving.error());
    // Checked before the create's own state: a queued create that is half of an uncommitted move
    // would otherwise be reported as Known.
    if (*moving) return ItemState::Landing;
    // In these states the create itself stands for the item. A Failed one counts too, so its item
    // stays addressable. Any other state, Conflict among them, decides nothing here and leaves the
    // answer to the scan below.
    switch (op.state) {
      case OpState::Queued:
      case OpState::Uploading:
      case OpState::Committing:
      case OpState::Failed:
        return ItemState::Known;
      default:
        break;
    }
  }
  auto folder = tables::get_folder(connection, unit);
  if (!folder) return std::unexpected(folder.error());
  // Without a folders row both counters are 0, meaning that no pull progress is known for the
  // unit.
  const std::uint64_t known_seq = *folder ? (*folder)->known_seq : 0;
  const std::uint64_t pull_count = *folder ? (*folder)->pull_count : 0;
  auto ops = outbox::outbox_referencing(connection, unit, node);
  if (!ops) return std::unexpected(ops.error());
  // A single operation whose outcome the pulls have not passed is enough for Landing: the item's
  // row may still arrive, so the id must not be reported as Unknown yet.
  for (const auto& op : *ops) {
    if (!outbox::outcome_passed_at(op, known_seq, pull_count)) return ItemState::Landing;
  }
  return ItemState::Unknown;
}

namespace {

// The walk up from `at`, a node's parent: true when it meets a missing, trashed or non-folder ancestor, a mount
// point or no parent before `root`, or goes deeper than kOrphanWalk rows.
Result<bool> orphaned_from(store::Connection& connection, const core::Id16& unit, std::optional<core::Id16> at,
                           const core::Id16& root) {
  // The root is compared before its row is read, so a direct child of the root needs no lookup.
  // The step limit also ends a walk through parents that form a loop. If kOrphanWalk were 3, the
  // chain A, B, root would reach the root in the third step and return false, while A, B, C, root
  // would run out of steps and return true.
  for (int step = 0; step < kOrphanWalk; ++step) {
    if (!at) return true;
    if (*at == root) return false;
    auto ancestor = tables::get_node(connection, unit, *at);
    if (!ancestor) return std::unexpected(ancestor.error());
    if (!*ancestor) return true;
    const auto& up = **ancestor;
    // Below any of these the node could not be reached by opening folders from the root. A mount
    // point belongs here because children_in_tx lists the mounted unit's root in its place, not
    // the rows below the mount point itself.
    if (up.trashed || up.kind != 2 || up.mount) return true;
    at = up.parent_id;
  }
  return true;
}

// The walks of one listing: the rows of one folder share their walk, so each parent is walked once.
class ParentWalks {
 public:
  ParentWalks(store::Connection& connection, const core::Id16& unit, const std::optional<core::Id16>& root)
      : connection_(connection), unit_(unit), root_(root) {}

  // Trashed rows, the root itself and rows of a unit without a known root are never orphans. The
  // root needs its own test, because a row without a parent counts as orphaned two lines further
  // down.
  Result<bool> orphaned(const tables::NodeRow& row) {
    if (row.trashed || !root_ || row.node_id == *root_) return false;
    if (!row.parent_id) return true;
    if (auto it = walked_.find(*row.parent_id); it != walked_.end()) return it->second;
    auto walked = orphaned_from(connection_, unit_, row.parent_id, *root_);
    if (!walked) return std::unexpected(walked.error());
    walked_.emplace(*row.parent_id, *walked);
    return *walked;
  }

 private:
  store::Connection& connection_;
  core::Id16 unit_;
  std::optional<core::Id16> root_;
  // Walk results by parent id, with no unit in the key. They hold for one unit and one read only,
  // so an instance must not be kept beyond the listing it was made for.
  std::map<core::Id16, bool> walked_;
};

// `orphaned` may be true only when `root` is set, since the root is dereferenced without a test.
// ParentWalks::orphaned and is_orphaned keep to this by returning false when there is no root.
Item item_with(const tables::NodeRow& row, const std::optional<core::Id16>& root, bool pending, bool orphaned) {
  Item item;
  item.id = model::ItemId{row.folder_id, row.node_id};
  // Only the item's parent is redirected to the root; the stored row keeps its parent_id. A later
  // read therefore shows the item in its old place again once the chain above it is complete.
  if (orphaned) {
    item.parent = model::ItemId{row.folder_id, *root};
  } else if (row.parent_id) {
    item.parent = model::ItemId{row.folder_id, *row.parent_id};
  }
  // The decoded name is for display and may have lost bytes that are not valid UTF-8. Code that
  // needs the exact name has to use name_bytes.
  item.name = core::utf8::decode_lossy(as_chars(row.name));
  item.name_bytes = row.name;
  item.is_folder = row.kind == 2;
  item.size = row.size;
  item.modified_ms = row.modified_ms;
  item.version = row.version;
  item.meta_version = row.meta_version;
  item.content_hash = row.content_hash;
  item.mount = row.mount;
  item.trashed = row.trashed;
  item.corrupt = row.corrupt;
  item.orphaned = orphaned;
  item.policy = policy_of_code(row.policy);
  item.materialized = row.materialized;
  item.appended = row.appended;
  item.pending = pending;
  return item;
}

}  // namespace

// The single-row form of ParentWalks::orphaned, with the same exemptions but no cache. A row
// without a parent goes straight to orphaned_from, which returns true in its first step.
Result<bool> is_orphaned(store::Connection& connection, const tables::NodeRow& row,
                         const std::optional<core::Id16>& root) {
  if (row.trashed || !root || row.node_id == *root) return false;
  return orphaned_from(connection, row.folder_id, row.parent_id, *root);
}

Result<Item> item_from_row(store::Connection& connection, const tables::NodeRow& row,
                           const std::optional<core::Id16>& root, bool pending) {
  auto orphaned = is_orphaned(connection, row, root);
  if (!orphaned) return std::unexpected(orphaned.error());
  return item_with(row, root, pending, *orphaned);
}

// Looks up the pending flag for this one row. children_of gathers the flags for a whole listing at
// once and calls item_with directly instead.
Result<Item> item_of(store::Connection& connection, const tables::NodeRow& row, const std::optional<core::Id16>& root) {
  auto pending = outbox::has_unsent_op(connection, row.folder_id, row.node_id);
  if (!pending) return std::unexpected(pending.error());
  return item_from_row(connection, row, root, *pending);
}

// Returns the live children in the order the query gives them. When `parent` is the unit's root,
// the unit's orphans follow as a separate block, sorted by name key and id. Creates without a row
// are not included; children_in_tx appends those.
Result<std::vector<Item>> children_of(store::Connection& connection, const core::Id16& unit, const core::Id16& parent,
                                      const std::optional<core::Id16>& root) {
  auto open = outbox::pending_outbox(connection, unit);
  if (!open) return std::unexpected(open.error());
  // One pass over the unit's outbox replaces a query per row. An operation marks both the node it
  // was made for and its effective node if that is set, so the flag shows on whichever row exists.
  // Operations in conflict mark nothing.
  std::set<core::Id16> pending;
  for (const auto& op : *open) {
    if (op.state == OpState::Conflict) continue;
    pending.insert(op.node_id);
    if (op.effective_node_id) pending.insert(*op.effective_node_id);
  }
  auto rows = tables::live_children(connection, unit, parent);
  if (!rows) return std::unexpected(rows.error());
  // Every child hangs below `parent`: one walk up from it decides them all (the root's orphans share theirs
  // per parent too).
  ParentWalks walks(connection, unit, root);
  std::vector<Item> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto orphaned = walks.orphaned(row);
    if (!orphaned) return std::unexpected(orphaned.error());
    items.push_back(item_with(row, root, pending.contains(row.node_id), *orphaned));
  }
  if (!root || parent != *root) return items;
  auto live = tables::live_nodes_in_folder(connection, unit);
  if (!live) return std::unexpected(live.error());
  std::vector<Item> orphans;
  for (const auto& row : *live) {
    // Direct children of the root are already in `items`, so taking them again would list them
    // twice. A row without a parent does not match here, because `root` is set at this point, and
    // goes on to be found orphaned.
    if (row.node_id == *root || row.parent_id == root) continue;
    auto orphaned = walks.orphaned(row);
    if (!orphaned) return std::unexpected(orphaned.error());
    // Being orphaned passes down. If folder F has a missing parent and G lies in F, the walk from
    // G goes through F and meets the same gap, so both F and G are added below the root.
    if (!*orphaned) continue;
    orphans.push_back(item_with(row, root, pending.contains(row.node_id), true));
  }
  sort_children(orphans);
  for (auto& orphan : orphans) items.push_back(std::move(orphan));
  return items;
}

// Lists creates below `parent` that have no node row yet. It reads node rows and outbox in the
// caller's transaction, so together with children_of it sees one state of the store.
Result<std::vector<Item>> pending_children_of(store::Connection& connection, const core::Id16& unit,
                                              const core::Id16& parent) {
  auto creates = outbox::visible_creates_under(connection, unit, parent);
  if (!creates) return std::unexpected(creates.error());
  std::vector<Item> items;
  for (const auto& op : *creates) {
    auto row = tables::get_node(connection, unit, op.node_id);
    if (!row) return std::unexpected(row.error());
    // Once the create's node has a row, that row is what the store shows for it; adding the create
    // as well could list the same item twice.
    if (*row) continue;
    auto item = outbox::pending_item(connection, op);
    if (!item) return std::unexpected(item.error());
    // pending_item may decide that a create shows nothing, for example the create half of a move
    // that has not committed. Such a create is left out without an error.
    if (*item) items.push_back(std::move(**item));
  }
  return items;
}

// An id with neither a row nor a visible create gives an empty optional, not an error, so callers
// can tell absence from a failed read.
Result<std::optional<Item>> item_with_pending_in(store::Connection& connection, const model::ItemId& id) {
  auto row = tables::get_node(connection, id.folder_id, id.node_id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto root = root_node_of(connection, id.folder_id);
    if (!root) return std::unexpected(root.error());
    auto item = item_of(connection, **row, *root);
    if (!item) return std::unexpected(item.error());
    return std::optional<Item>{std::move(*item)};
  }
  auto create = outbox::visible_create_of(connection, id.folder_id, id.node_id);
  if (!create) return std::unexpected(create.error());
  if (!*create) return std::optional<Item>{};
  return outbox::pending_item(connection, **create);
}

// With a node row, lists the folder, or for a mount point the root of the mounted unit. Without
// one, and only if `with_pending` is set, the parent may itself be a create, and then its children
// can only come from other creates.
Result<std::vector<Item>> children_in_tx(store::Connection& connection, const model::ItemId& parent,
                                         bool with_pending) {
  auto row = tables::get_node(connection, parent.folder_id, parent.node_id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    core::Id16 unit = parent.folder_id;
    core::Id16 listed = parent.node_id;
    std::optional<core::Id16> root;
    if ((*row)->mount) {
      // From here on both the unit and the listed node change to the mounted side. For a mount
      // point in unit P that leads to unit U with root R, the children and pending creates of R in
      // U are listed, and orphans are judged against R.
      unit = *(*row)->mount;
      auto folder = tables::get_folder(connection, unit);
      if (!folder) return std::unexpected(folder.error());
      if (!*folder) return std::unexpected(SyncError::unavailable(unit));
      auto mounted_root = root_node_of(connection, unit);
      if (!mounted_root) return std::unexpected(mounted_root.error());
      if (!*mounted_root) return std::unexpected(SyncError::unavailable(unit));
      listed = **mounted_root;
      root = *mounted_root;
    } else {
      auto own_root = root_node_of(connection, unit);
      if (!own_root) return std::unexpected(own_root.error());
      // May be empty if the unit's root is not known. The listing still works then: no row is
      // marked as orphaned and no orphans are appended.
      root = *own_root;
    }
    auto items = children_of(connection, unit, listed, root);
    if (!items) return std::unexpected(items.error());
    if (!with_pending) return items;
    auto pending = pending_children_of(connection, unit, listed);
    if (!pending) return std::unexpected(pending.error());
    for (auto& item : *pending) items->push_back(std::move(item));
    return items;
  }
  if (!with_pending) return std::unexpected(SyncError::not_found());
  auto state = item_state_in(connection, parent.folder_id, parent.node_id);
  if (!state) return std::unexpected(state.error());
  if (*state == ItemState::Unknown) return std::unexpected(SyncError::not_found());
  auto create = outbox::visible_create_of(connection, parent.folder_id, parent.node_id);
  if (!create) return std::unexpected(create.error());
  // The id is known to be landing or in use, but no create describes it. An empty listing keeps
  // the folder open for the caller, where NotFound would say that it does not exist.
  if (!*create) return std::vector<Item>{};
  switch ((*create)->kind) {
    case OpKind::CreateFolder:
      return pending_children_of(connection, parent.folder_id, parent.node_id);
    case OpKind::CreateFile:
      // A file has no children, so a created file is refused as a parent instead of being shown as
      // an empty folder.
      return std::unexpected(SyncError::not_found());
    default:
      return std::vector<Item>{};
  }
}

Result<ItemState> item_state(Engine& engine, const model::ItemId& id) {
  return engine.with_read(
      [&](store::Connection& connection) { return item_state_in(connection, id.folder_id, id.node_id); });
}

Result<std::optional<Item>> item_with_pending(Engine& engine, const model::ItemId& id) {
  return engine.with_read([&](store::Connection& connection) { return item_with_pending_in(connection, id); });
}

// Every gap on the way to the item gives an empty optional: no stored root folder, a text that
// does not parse as an id, a unit without a root node, or a root without a row. Only failed reads
// are errors.
Result<std::optional<Item>> root_item(Engine& engine) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<Item>> {
    auto text = tables::get_meta(connection, kMetaRootFolder);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Item>{};
    const auto unit = model::parse_any_uuid(**text);
    if (!unit) return std::optional<Item>{};
    auto root = root_node_of(connection, *unit);
    if (!root) return std::unexpected(root.error());
    if (!*root) return std::optional<Item>{};
    auto row = tables::get_node(connection, *unit, **root);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Item>{};
    auto item = item_of(connection, **row, *root);
    if (!item) return std::unexpected(item.error());
    return std::optional<Item>{std::move(*item)};
  });
}

Result<std::vector<Item>> children_in(Engine& engine, const model::ItemId& parent, bool with_pending) {
  return engine.with_read(
      [&](store::Connection& connection) { return children_in_tx(connection, parent, with_pending); });
}

Result<std::vector<Item>> children_with_pending(Engine& engine, const model::ItemId& parent) {
  return children_in(engine, parent, true);
}

namespace {

// Appends the unit's nodes in the trash, by node id; what sharing a folder left there is not listed
// (trash_left.h).
Result<void> trashed_items(store::Connection& connection, const core::Id16& unit,
                           const std::optional<core::Id16>& root, std::vector<Item>& out) {
  auto rows = tables::trashed_nodes_in_folder(connection, unit);
  if (!rows) return std::unexpected(rows.error());
  // Built from the full list of trashed rows before the loop, as the test for each row works
  // against the unit's trash as a whole.
  SplitLeftovers leftovers(connection, unit, *rows);
  for (const auto& row : *rows) {
    auto left = leftovers.left_by_split(row);
    if (!left) return std::unexpected(left.error());
    if (*left) continue;
    auto item = item_of(connection, row, root);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

}  // namespace

// An unknown unit is NotFound, so an empty result means that the unit exists and has nothing to
// list.
Result<std::vector<Item>> trash(Engine& engine, const core::Id16& unit) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::vector<Item>> {
    auto folder = tables::get_folder(connection, unit);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::unexpected(SyncError::not_found());
    auto root = root_node_of(connection, unit);
    if (!root) return std::unexpected(root.error());
    std::vector<Item> items;
    if (auto done = trashed_items(connection, unit, *root, items); !done) return std::unexpected(done.error());
    return items;
  });
}

Result<std::vector<Item>> trash_all(Engine& engine) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::vector<Item>> {
    auto folders = tables::list_folders(connection);
    if (!folders) return std::unexpected(folders.error());
    std::vector<Item> items;
    for (const auto& folder : *folders) {
      std::optional<core::Id16> root;
      // A snapshot that is empty or does not decode leaves the root unset and the unit's trash is
      // still listed, so one bad unit does not hide the trash of the others. The items lose
      // nothing by it, because the root matters only for orphans and trashed rows are never
      // treated as such.
      if (!folder.snapshot.empty()) {
        if (auto decoded = snapshot::decode(folder.snapshot)) root = decoded->root_node;
      }
      if (auto done = trashed_items(connection, folder.folder_id, root, items); !done) {
        return std::unexpected(done.error());
      }
    }
    return items;
  });
}

// Gives the parent as seen from outside the unit. An item directly below root R of unit U has the
// parent (U, R); if U is mounted at node M of unit P, the answer is (P, M). Without a visible
// mount it stays (U, R). Since item_with_pending sets the parent, an orphan's parent is the root
// and is translated the same way.
Result<std::optional<model::ItemId>> display_parent(Engine& engine, const model::ItemId& id) {
  auto item = item_with_pending(engine, id);
  if (!item) return std::unexpected(item.error());
  if (!*item || !(*item)->parent) return std::optional<model::ItemId>{};
  const model::ItemId parent = *(*item)->parent;
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<model::ItemId>> {
    auto root = root_node_of(connection, parent.folder_id);
    if (!root) return std::unexpected(root.error());
    if (*root && parent.node_id == **root) {
      auto mount = visible_mount(connection, parent.folder_id);
      if (!mount) return std::unexpected(mount.error());
      if (*mount) return std::optional<model::ItemId>{model::ItemId{(*mount)->folder_id, (*mount)->node_id}};
    }
    return std::optional<model::ItemId>{parent};
  });
}

// The item named in the operation's outcome comes first, because the operation may have ended on
// another id than the one it was queued with. Without an outcome, or if the outcome names no item,
// the operation's own unit and node are used.
Result<std::optional<Item>> item_by_op(Engine& engine, std::int64_t op_id) {
  auto op = engine.with_read(
      [&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
  if (!op) return std::unexpected(op.error());
  if (!*op) return std::optional<Item>{};
  std::optional<model::ItemId> target;
  if ((*op)->outcome_json) target = model::outcome_item(*(*op)->outcome_json);
  if (!target) target = model::ItemId{(*op)->folder_id, (*op)->node_id};
  return item_with_pending(engine, *target);
}

// Copies the folder and version rows out of the read first, then opens the key ring and decrypts
// outside it. `moved_from` is only passed through to each entry, so that versions() can mark
// history taken from an earlier place.
Result<std::vector<VersionInfo>> versions_of_node(Engine& engine, const model::ItemId& id, bool moved_from) {
  struct Read {
    tables::FolderRow folder;
    std::vector<tables::VersionRow> rows;
  };
  auto read = engine.with_read([&](store::Connection& connection) -> Result<Read> {
    auto folder = tables::get_folder(connection, id.folder_id);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::unexpected(SyncError::not_found());
    auto node = tables::get_node(connection, id.folder_id, id.node_id);
    if (!node) return std::unexpected(node.error());
    if (!*node) return std::unexpected(SyncError::not_found());
    auto rows = tables::versions_of(connection, id.folder_id, id.node_id);
    if (!rows) return std::unexpected(rows.error());
    return Read{std::move(**folder), std::move(*rows)};
  });
  if (!read) return std::unexpected(read.error());
  auto ring = ring_of(engine, read->folder);
  if (!ring) return std::unexpected(ring.error());
  std::vector<VersionInfo> list;
  list.reserve(read->rows.size());
  for (const auto& row : read->rows) {
    VersionInfo info;
    info.seq = row.seq;
    info.author = row.author;
    info.timestamp_ms = row.timestamp_ms;
    info.purged = row.purged;
    info.moved_from = moved_from;
    // Corrupt until proven otherwise: without a ring, or if the version does not open, the entry
    // stays in the list with its sequence, author and time but without content details. Only a
    // version that opens takes over the row's own flag.
    info.corrupt = true;
    if (*ring) {
      // The opened version holds the unwrapped node key; it is wiped when `opened` goes out of scope.
      if (auto opened = snapshot::open_version(**ring, id.folder_id, row)) {
        info.size = opened->meta.size;
        info.modified_ms = static_cast<std::int64_t>(opened->meta.modified_ms);
        info.content_hash = opened->meta.content_hash;
        info.corrupt = row.corrupt;
      }
    }
    list.push_back(info);
  }
  return list;
}

// Follows recorded moves backwards. For an item moved from A to B to C, the list holds C's
// versions, then B's, then A's, the last two marked moved_from. Each place's versions are appended
// as a block and not merged by time. An error at any step fails the whole call instead of
// returning a shortened history.
Result<std::vector<VersionInfo>> versions(Engine& engine, const model::ItemId& id) {
  auto list = versions_of_node(engine, id, false);
  if (!list) return std::unexpected(list.error());
  std::set<model::ItemId> visited{id};
  model::ItemId current = id;
  for (int step = 0; step < kMoveWalk; ++step) {
    auto origin = engine.with_read(
        [&](store::Connection& connection) { return tables::origin_of(connection, current); });
    if (!origin) return std::unexpected(origin.error());
    // insert() reports false for an id already seen, which ends the walk when an item was moved
    // back to an earlier place. Otherwise the same versions would be listed again until kMoveWalk
    // ran out.
    if (!*origin || !visited.insert(**origin).second) break;
    auto row = engine.with_read([&](store::Connection& connection) {
      return tables::get_node(connection, (*origin)->folder_id, (*origin)->node_id);
    });
    if (!row) return std::unexpected(row.error());
    // Only an origin that is in the trash counts as left behind by the move. A live row there has
    // a history of its own, so the walk stops.
    if (!*row || !(*row)->trashed) break;
    auto more = versions_of_node(engine, **origin, true);
    if (!more) return std::unexpected(more.error());
    for (auto& info : *more) list->push_back(info);
    current = **origin;
  }
  return list;
}

Result<std::optional<model::ItemId>> moved_to(Engine& engine, const model::ItemId& id) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<model::ItemId>> {
    auto recorded = tables::latest_destination_of(connection, id);
    // Returns both a failed read and a recorded destination as they are; only a successful read
    // without a destination goes on.
    if (!recorded || *recorded) return recorded;
    // A move that another device made: the item's last version before its removal names where it went.
    auto row = tables::get_node(connection, id.folder_id, id.node_id);
    if (!row) return std::unexpected(row.error());
    if (!*row || !(*row)->trashed) return std::optional<model::ItemId>{};
    const auto went = core::node::extra::moved_to((*row)->extra);
    if (!went) return std::optional<model::ItemId>{};
    return std::optional<model::ItemId>{model::ItemId{went->first, went->second}};
  });
}

Result<std::optional<std::uint64_t>> trash_removal(Engine& engine, const model::ItemId& id) {
  return engine.with_read([&](store::Connection& connection) -> Result<std::optional<std::uint64_t>> {
    auto seq = tables::trash_removal(connection, id.folder_id, id.node_id);
    if (!seq) return std::unexpected(seq.error());
    // A negative sequence means no usable value and must be caught before the cast, which would
    // turn -1 into 18446744073709551615.
    if (!*seq || **seq < 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(**seq)};
  });
}

}  // namespace kestrove::sync::engine
