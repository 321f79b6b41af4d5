/*
 * Turns a folder's signed links into the tree of nodes that a FolderView shows. links_from_changes
 * checks the server's items, ContentApplier::add decrypts payloads into version lists per node,
 * and finish makes the nodes again from those lists. That last step covers either the whole view
 * or only the changed nodes, using the view's tree index. Appended files need extra care: they may
 * be placed under the root and renamed, so the index keeps their stated parent apart from where
 * they are shown.
 */
#include "kestrove/client/chain/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "apply_index.h"
#include "kestrove/client/chain/verify.h"
#include "kestrove/core/append.h"
#include "kestrove/core/content.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/node.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client::chain {
namespace {

constexpr std::string_view kUnreadableLink =
    "De server gaf een onleesbare of ongeordende schakel; er is niets gewijzigd.";
constexpr std::string_view kAppendedBy = "een koppeling";

// Compares in order as well as in content, so the chunk ids listed in an entry must be exactly
// those inside its decrypted metadata.
bool chunks_match(const core::NodeMeta& meta, const std::vector<core::BlockId>& ids) {
  if (meta.chunks.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (meta.chunks[i].block_id != ids[i]) return false;
  }
  return true;
}

// The only kind of folder that an appended file may be shown in; otherwise the file goes to the
// root.
bool is_plain_folder(const NodeView& view) {
  return view.meta->kind == core::NodeMeta::kKindFolder && !view.mount && !view.appended;
}

// "%d-%m-%Y" of the UTC day of `ms`, or "" when that day is past what the calendar type holds.
std::string date_of(std::uint64_t ms) {
  using namespace std::chrono;
  constexpr std::uint64_t kMsPerDay = 86'400'000;
  const std::uint64_t day = ms / kMsPerDay;
  // Beyond the year 9999 the four-digit pattern no longer describes the date.
  constexpr std::uint64_t kLastDay = 2'932'896;  // 9999-12-31
  if (day > kLastDay) return {};
  // 86,400,000 ms is day 1 and gives "02-01-1970".
  const year_month_day date{sys_days{days{static_cast<days::rep>(day)}}};
  if (!date.ok()) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%02u-%02u-%04d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  return text;
}

// UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) { return core::utf8::decode_lossy(bytes); }

}  // namespace

// All or nothing: one bad item refuses the whole batch. The items must follow `after` without a
// gap, so after 7 come 8, 9 and so on.
ClientResult<std::vector<Link>> links_from_changes(const core::Id16& folder, std::uint64_t after,
                                                   std::span<const api::ChangeItem> items) {
  const auto refuse = [] { return std::unexpected(ClientError::integrity(std::string(kUnreadableLink))); };
  std::vector<Link> links;
  links.reserve(items.size());
  std::uint64_t previous = after;
  for (const auto& item : items) {
    auto change = core::SignedChange::decode(item.signed_change);
    if (!change) return refuse();
    if (item.hash.size() != 32) return refuse();
    // The maximum is tested first because previous + 1 would wrap to 0 there.
    if (previous == UINT64_MAX || item.seq != previous + 1) return refuse();
    if (change->change.seq != item.seq) return refuse();
    if (change->change.folder != folder) return refuse();
    // The hash is computed from the decoded change and the server's value is only compared with
    // it.
    const auto hash = core::chain::change_hash(*change);
    if (!std::ranges::equal(hash, item.hash)) return refuse();
    links.push_back(Link{item.payload, std::move(*change), item.seq, hash});
    previous = item.seq;
  }
  return links;
}

namespace {

// A plain folder without a parent. Several nodes can qualify; the rebuilds then pick the one with
// the lowest creation seq, and the lowest id on a tie.
bool is_root_candidate(const NodeView& view) {
  return view.meta->kind == core::NodeMeta::kKindFolder && !view.meta->parent_id && !view.mount && !view.appended;
}

// Whether two placements (parent, name, version, trash) are the same; none is a node the view does not hold.
bool same_place(const NodeView* a, bool a_trashed, const NodeView* b, bool b_trashed) {
  // Two absent nodes are the same place; an absent and a present one are not.
  if (a == nullptr || b == nullptr) return a == b;
  return a_trashed == b_trashed && a->version == b->version && a->meta->parent_id == b->meta->parent_id &&
         a->meta->name == b->meta->name;
}

// The node of `id` in a trash list (ascending ids), or null.
template <class Trash>
auto find_trashed(Trash& trash, const core::Id16& id) -> decltype(&trash.front()) {
  // The binary search relies on ascending ids, an order that both rebuilds keep when they write
  // the trash.
  const auto found =
      std::lower_bound(trash.begin(), trash.end(), id, [](const NodeView& node, const core::Id16& wanted) {
        return node.id < wanted;
      });
  return found != trash.end() && found->id == id ? &*found : nullptr;
}

// Null means that no regular node holds a name under this parent, so a ParentNamer has only its
// own claims to check.
const TreeIndex::Names* regular_names(const TreeIndex& index, const ParentId& parent) {
  if (!index.regular) return nullptr;
  const auto found = index.regular->find(parent);
  return found == index.regular->end() ? nullptr : &found->second;
}

// Names the live appended nodes placed under one parent, called in naming order (creation seq, node id). A node
// keeps its stated name unless a regular node of the parent holds it or a node named before claimed it; then it
// takes the first conflict name n = 1, 2, … that is free by the same test. Claims only grow while one parent is
// named, so a candidate found taken stays taken: the next number to try is remembered per stated name and date,
// and each candidate is tried at most once. Same-named appended files cost one step each, not one per earlier
// file.
class ParentNamer {
 public:
  // The names are borrowed and must outlive the namer.
  explicit ParentNamer(const TreeIndex::Names* regular) : regular_(regular) {}

  std::string claim(const std::string& stated, std::uint64_t timestamp_ms) {
    if (!taken(stated)) {
      claimed_.insert(stated);
      return stated;
    }
    std::string date = date_of(timestamp_ms);
    // The date is part of the key because it is part of the candidate name. The reference lets the
    // loop below advance the remembered number itself.
    auto& next = next_.try_emplace(std::pair{stated, date}, 1).first->second;
    const std::string text = lossy_utf8(stated);
    // Each candidate is either free or claimed by one of finitely many nodes, so this ends.
    std::string candidate = conflict_name(text, kAppendedBy, date, next);
    while (taken(candidate)) candidate = conflict_name(text, kAppendedBy, date, ++next);
    // Steps past the number just used. If a regular node holds "a.txt", the first appended "a.txt"
    // of a day takes number 1 and the next one starts its search at 2.
    ++next;
    claimed_.insert(candidate);
    return candidate;
  }

 private:
  bool taken(const std::string& name) const {
    return claimed_.contains(name) || (regular_ != nullptr && regular_->contains(std::string_view(name)));
  }

  const TreeIndex::Names* regular_;
  std::set<std::string, std::less<>> claimed_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> next_{};
};

// The view's index, made from its nodes and trash. `versions` are those the nodes were built from.
std::shared_ptr<TreeIndex> index_of(const FolderView& view) {
  auto index = std::make_shared<TreeIndex>();
  // The creation seq is that of the node's first version; together with the id it sets the order
  // of naming.
  const auto created = [&](const core::Id16& id) {
    const auto list = view.versions.find(id);
    return list == view.versions.end() || list->second.empty() ? std::uint64_t{0} : list->second.front().seq;
  };
  // The parent comes from the latest version and not from the node, because a rebuild may have
  // moved the node's own parent to the root.
  const auto stated = [&](const NodeView& node) {
    const auto list = view.versions.find(node.id);
    return list == view.versions.end() || list->second.empty() ? node.meta->parent_id
                                                              : list->second.back().meta->parent_id;
  };
  for (const auto& [id, node] : view.nodes) {
    if (!node.appended) continue;
    const auto parent = stated(node);
    index->appended.emplace(id, parent);
    index->appended_under[parent].insert(id);
    index->placed_under[node.meta->parent_id].emplace(created(id), id);
  }
  // Trashed appended nodes keep their stated parent in the index but join no placed group, as they
  // claim no name.
  for (const auto& node : view.trash) {
    if (!node.appended) continue;
    const auto parent = stated(node);
    index->appended.emplace(node.id, parent);
    index->appended_under[parent].insert(node.id);
  }
  if (!index->appended.empty()) {
    index->regular.emplace();
    for (const auto& [id, node] : view.nodes) {
      // This is a count and not a flag, since several regular nodes may share a name; the name is
      // free only once the last of them is gone.
      if (!node.appended) ++(*index->regular)[node.meta->parent_id][node.meta->name];
    }
  }
  index->nodes = view.nodes.size();
  index->trash = view.trash.size();
  index->root = view.root_node;
  return index;
}

}  // namespace

ContentApplier::ContentApplier(FolderView& view, Rebuild rebuild) : view_(view), rebuild_(rebuild) {
  // A whole rebuild makes its own index, so none is prepared for it. Otherwise the index has to
  // exist before add runs, because it must match the versions from which the current nodes were
  // built.
  if (rebuild_ == Rebuild::Whole || (view_.nodes.empty() && view_.trash.empty())) return;
  if (!view_.tree_index || !view_.tree_index->matches(view_)) view_.tree_index = index_of(view_);
}

// Links of other kinds are passed over and do not count as skipped. Nothing is visible in the
// nodes until finish runs.
void ContentApplier::add(std::span<const Link> links) {
  for (const auto& link : links) {
    const auto kind = link.change.change.kind;
    if (kind == core::kChangeContent) {
      add_content(link);
    } else if (kind == core::kChangeAppend) {
      add_append(link);
    }
  }
}

void ContentApplier::add_content(const Link& link) {
  // Without its payload a content change cannot be read; it counts as skipped and changes nothing, so the
  // nodes it touched keep their last readable version rather than becoming empty.
  if (!link.payload) {
    ++skipped_;
    return;
  }
  auto payload = core::ContentPayload::decode(*link.payload);
  if (!payload) {
    ++skipped_;
    return;
  }
  const auto& change = link.change.change;
  for (auto& entry : payload->entries) {
    // A single bad entry does not stop the others. It is counted and noted under its node id,
    // while the node's earlier versions stay as they are.
    const auto unreadable = [&] {
      ++skipped_;
      view_.unreadable[entry.node_id].push_back(UnreadableVersion{link.seq, change.user, change.writer});
    };
    // The entry has to repeat the seq of the link that carries it; the metadata below is opened
    // with that same seq.
    if (entry.seq != link.seq) {
      unreadable();
      continue;
    }
    auto key = core::node::unwrap_node_key(view_.ring, view_.folder_id, entry.node_id, entry.wrapped_node_key);
    if (!key) {
      unreadable();
      continue;
    }
    auto meta = core::node::open_node_meta(key->second, view_.folder_id, entry.node_id, link.seq, entry.meta_blob);
    if (!meta || !core::node::verify_chunks(*meta)) {
      unreadable();
      continue;
    }
    // Only files have their chunk ids compared with the entry's list.
    if (meta->kind == core::NodeMeta::kKindFile && !chunks_match(*meta, entry.chunk_ids)) {
      unreadable();
      continue;
    }
    // A new readable version takes the node out of the trash. An unreadable entry does not get
    // this far and leaves the trash state alone.
    trashed_.insert_or_assign(entry.node_id, false);
    changed_.insert(entry.node_id);
    view_.trashed_at.erase(entry.node_id);
    view_.versions[entry.node_id].push_back(version_view(link, std::move(entry.chunk_ids), std::move(*meta),
                                                         std::move(key->second), key->first, false));
  }
  // Runs after the entries, so a node named in both lists ends up trashed. Ids without a readable
  // version are ignored, as there is no node to trash.
  for (const auto& id : payload->trashed) {
    const auto found = view_.versions.find(id);
    if (found == view_.versions.end() || found->second.empty()) continue;
    trashed_.insert_or_assign(id, true);
    changed_.insert(id);
    view_.trashed_at[id] = link.seq;
  }
}

void ContentApplier::add_append(const Link& link) {
  if (!link.payload) {
    ++skipped_;
    return;
  }
  auto payload = core::AppendPayload::decode(*link.payload);
  if (!payload) {
    ++skipped_;
    return;
  }
  for (auto& entry : payload->entries) {
    // An append can only create a node. Once a readable version exists, a later append for the
    // same id is skipped, so it cannot replace a file's content.
    const auto existing = view_.versions.find(entry.node_id);
    if ((existing != view_.versions.end() && !existing->second.empty()) || entry.seq != link.seq ||
        entry.wrapped_node_key.size() != core::append::kAppendedNodeKeySize) {
      ++skipped_;
      continue;
    }
    // The generation is peeked from the wrapped key because version_view needs it and the opened
    // key is passed on by itself.
    const auto generation = core::hpke::peek_hpke_generation(entry.wrapped_node_key);
    if (!generation) {
      ++skipped_;
      continue;
    }
    auto key = core::append::open_appended_node_key(view_.ring, view_.folder_id, entry.node_id,
                                                     entry.wrapped_node_key);
    if (!key) {
      ++skipped_;
      continue;
    }
    auto meta = core::node::open_node_meta(*key, view_.folder_id, entry.node_id, link.seq, entry.meta_blob);
    // Only files can be appended, so here the chunk list is compared for each entry that is
    // accepted.
    if (!meta || !core::node::verify_chunks(*meta) || meta->kind != core::NodeMeta::kKindFile ||
        !chunks_match(*meta, entry.chunk_ids)) {
      ++skipped_;
      continue;
    }
    changed_.insert(entry.node_id);
    view_.versions[entry.node_id].push_back(
        version_view(link, std::move(entry.chunk_ids), std::move(*meta), std::move(*key), *generation, true));
  }
}

// A decision from the links just added wins over the trash of the current view, which finish has
// not yet replaced.
bool ContentApplier::trashed_now(const core::Id16& id) const {
  if (const auto found = trashed_.find(id); found != trashed_.end()) return found->second;
  return find_trashed(view_.trash, id) != nullptr;
}

// Reports the skipped parts in one message and then chooses how to rebuild.
Touched ContentApplier::finish(Io& io) {
  if (skipped_ > 0) {
    io.err("Let op: " + std::to_string(skipped_) +
           " onderdeel/onderdelen van deze map konden niet worden gelezen en zijn overgeslagen.");
  }
  const std::size_t held = view_.nodes.size() + view_.trash.size();
  // The changed-only path works from existing nodes and dereferences the tree index, so it needs
  // both.
  bool whole = rebuild_ == Rebuild::Whole || held == 0 || !view_.tree_index;
  // With 10 nodes held, 5 changed ones still take the partial path and 6 rebuild the whole view.
  if (rebuild_ == Rebuild::Auto && changed_.size() > held / 2) whole = true;
  return whole ? rebuild_whole() : rebuild_changed();
}

// Makes all nodes from the version lists into local containers. The view keeps its old content
// until the end, so that old and new can be compared for the touched ids.
Touched ContentApplier::rebuild_whole() {
  struct Appended {
    core::Id16 id;
    std::uint64_t created = 0;
    bool trashed = false;
  };
  std::map<core::Id16, NodeView> nodes;
  std::vector<NodeView> trash;
  std::vector<Appended> appended;
  std::optional<std::pair<std::uint64_t, core::Id16>> root_order;
  // The map runs in ascending id order, which leaves the trash sorted for find_trashed and lets
  // each live node be added at the end.
  for (const auto& [id, list] : view_.versions) {
    auto node = node_view(id, list);
    if (!node) continue;
    const std::uint64_t created = list.front().seq;
    const bool trashed = trashed_now(id);
    if (node->appended) appended.push_back({id, created, trashed});
    if (trashed) {
      trash.push_back(std::move(*node));
      continue;
    }
    // The earliest creation wins: a candidate created at seq 3 beats one from seq 5, and equal
    // seqs fall back to the lower id.
    if (is_root_candidate(*node) && (!root_order || std::pair{created, id} < *root_order)) root_order = {created, id};
    nodes.emplace_hint(nodes.end(), id, std::move(*node));
  }
  std::optional<core::Id16> root;
  if (root_order) root = root_order->second;

  auto index = std::make_shared<TreeIndex>();
  if (!appended.empty()) {
    index->regular.emplace();
    for (const auto& [id, node] : nodes) {
      if (!node.appended) ++(*index->regular)[node.meta->parent_id][node.meta->name];
    }
  }
  for (const auto& entry : appended) {
    NodeView& node = entry.trashed ? *find_trashed(trash, entry.id) : nodes.at(entry.id);
    // The stated parent is recorded before the node may be moved to the root below. That way a
    // later partial rebuild can find the file when its own folder changes.
    index->appended.emplace(entry.id, node.meta->parent_id);
    index->appended_under[node.meta->parent_id].insert(entry.id);
    if (root) {
      bool keeps = false;
      // A parent that is missing, trashed, a mount, a file or itself appended cannot hold the
      // file, and neither can an absent parent. In each of these cases the root takes it.
      if (node.meta->parent_id) {
        const auto parent = nodes.find(*node.meta->parent_id);
        keeps = parent != nodes.end() && is_plain_folder(parent->second);
      }
      if (!keeps && node.meta->parent_id != root) node.meta.edit().parent_id = root;
    }
    // Grouped by the parent after any move, because names have to be unique where the files are
    // shown.
    if (!entry.trashed) index->placed_under[node.meta->parent_id].emplace(entry.created, entry.id);
  }
  // Naming waits until each appended file has its final parent. Each group is sorted by creation
  // seq and id, so the same links give the same names on each rebuild.
  if (root) {
    for (const auto& [parent, group] : index->placed_under) {
      ParentNamer namer(regular_names(*index, parent));
      for (const auto& [created, id] : group) {
        NodeView& node = nodes.at(id);
        auto name = namer.claim(node.meta->name, node.timestamp_ms);
        if (name != node.meta->name) node.meta.edit().name = std::move(name);
      }
    }
  }

  Touched touched;
  // Finds a node in the old view, live nodes first. An id that is nowhere gives a null pointer,
  // which same_place treats as a change when the new view has the node.
  const auto before = [&](const core::Id16& id) -> std::pair<const NodeView*, bool> {
    if (const auto live = view_.nodes.find(id); live != view_.nodes.end()) return {&live->second, false};
    return {find_trashed(view_.trash, id), true};
  };
  for (const auto& [id, node] : nodes) {
    const auto [old, old_trashed] = before(id);
    if (!same_place(old, old_trashed, &node, false)) touched.insert(id);
  }
  for (const auto& node : trash) {
    const auto [old, old_trashed] = before(node.id);
    if (!same_place(old, old_trashed, &node, true)) touched.insert(node.id);
  }
  // Ids that the old view held and neither new container does must be reported too, or callers
  // would miss the removal.
  const auto gone = [&](const core::Id16& id) { return !nodes.contains(id) && find_trashed(trash, id) == nullptr; };
  for (const auto& [id, node] : view_.nodes) {
    if (gone(id)) touched.insert(id);
  }
  for (const auto& node : view_.trash) {
    if (gone(node.id)) touched.insert(node.id);
  }
  // A new root touches both the old and the new one, even when neither node has changed itself.
  if (view_.root_node != root) {
    if (view_.root_node) touched.insert(*view_.root_node);
    if (root) touched.insert(*root);
  }

  // From here on the old nodes are gone, so the touched set must be complete before this line.
  view_.nodes = std::move(nodes);
  view_.trash = std::move(trash);
  view_.root_node = root;
  index->nodes = view_.nodes.size();
  index->trash = view_.trash.size();
  index->root = root;
  view_.tree_index = std::move(index);
  return touched;
}

// Makes only the changed nodes again, together with the appended files whose place or name depends
// on them. The work is gathered in `next`, then the index is brought up to date, parents are named
// again, and the view is written last. When the root would change it hands over to rebuild_whole.
Touched ContentApplier::rebuild_changed() {
  TreeIndex& index = *view_.tree_index;
  // One node whose view is made again: where the view has it now, and what it becomes.
  struct Next {
    // Points into the view's nodes or trash, so it is valid only until those are written at the
    // end.
    const NodeView* old = nullptr;
    bool old_trashed = false;
    std::optional<NodeView> view;
    bool trashed = false;
    std::uint64_t created = 0;
  };
  std::map<core::Id16, Next> next;
  const auto locate = [&](const core::Id16& id, Next& out) {
    if (const auto live = view_.nodes.find(id); live != view_.nodes.end()) {
      out.old = &live->second;
    } else if (const NodeView* trashed = find_trashed(view_.trash, id)) {
      out.old = trashed;
      out.old_trashed = true;
    }
  };
  const auto versions_of = [&](const core::Id16& id) -> const std::vector<VersionView>* {
    const auto list = view_.versions.find(id);
    return list == view_.versions.end() || list->second.empty() ? nullptr : &list->second;
  };
  for (const auto& id : changed_) {
    Next made;
    locate(id, made);
    // Without versions the view stays empty, and the node is then taken out of the live nodes at
    // the end.
    if (const auto* list = versions_of(id)) {
      made.view = node_view(id, *list);
      made.created = list->front().seq;
    }
    made.trashed = trashed_now(id);
    next.emplace(id, std::move(made));
  }
  // A node's live view once the changes are in.
  const auto live_now = [&](const core::Id16& id) -> const NodeView* {
    // A node in `next` hides the one in the view, so a folder trashed by these links already
    // counts as not live.
    if (const auto found = next.find(id); found != next.end()) {
      return found->second.view && !found->second.trashed ? &*found->second.view : nullptr;
    }
    const auto live = view_.nodes.find(id);
    return live == view_.nodes.end() ? nullptr : &live->second;
  };
  const auto created_of = [&](const core::Id16& id) {
    const auto* list = versions_of(id);
    return list == nullptr ? std::uint64_t{0} : list->front().seq;
  };

  // The root stays unless it no longer qualifies or a changed node comes before it; only changed nodes can
  // newly qualify. Anything else moves the appended files of the whole unit: rebuild it whole.
  std::optional<core::Id16> root = view_.root_node;
  if (root) {
    const NodeView* current = live_now(*root);
    if (current == nullptr || !is_root_candidate(*current)) return rebuild_whole();
  }
  for (const auto& [id, made] : next) {
    if (!made.view || made.trashed || !is_root_candidate(*made.view)) continue;
    if (!root || std::pair{made.created, id} < std::pair{created_of(*root), *root}) root = id;
  }
  // The last point where rebuild_whole can take over, because neither the view nor its index has
  // been altered yet. Below, the index is edited in place.
  if (root != view_.root_node) return rebuild_whole();

  // Appended files to place again: the changed ones, and those whose stated parent became or stopped being a
  // live plain folder.
  std::set<core::Id16> replace;
  for (const auto& [id, made] : next) {
    if (made.view && made.view->appended) replace.insert(id);
    // Compares the folder before and after the change. If a folder with appended files goes to the
    // trash, its files must move to the root; when it comes back, they return to it.
    const bool plain_before = made.old != nullptr && !made.old_trashed && is_plain_folder(*made.old);
    const bool plain_after = made.view && !made.trashed && is_plain_folder(*made.view);
    if (plain_before == plain_after) continue;
    if (const auto children = index.appended_under.find(id); children != index.appended_under.end()) {
      replace.insert(children->second.begin(), children->second.end());
    }
  }
  std::map<core::Id16, ParentId> stated_parent;
  for (const auto& id : replace) {
    auto found = next.find(id);
    // This file has no change of its own but its folder does. The copy gets its stated parent and
    // name back, since the shown ones may be the root and a conflict name from an earlier rebuild.
    if (found == next.end()) {
      Next made;
      locate(id, made);
      if (made.old == nullptr) continue;
      made.view = *made.old;
      made.trashed = made.old_trashed;
      made.created = created_of(id);
      const auto* list = versions_of(id);
      if (list == nullptr) continue;
      const core::NodeMeta& stated = *list->back().meta;
      if (made.view->meta->parent_id != stated.parent_id || made.view->meta->name != stated.name) {
        core::NodeMeta& meta = made.view->meta.edit();
        meta.parent_id = stated.parent_id;
        meta.name = stated.name;
      }
      found = next.emplace(id, std::move(made)).first;
    }
    auto& made = found->second;
    if (!made.view || !made.view->appended) continue;
    const ParentId parent = made.view->meta->parent_id;
    // Recorded before the move below, because the index needs the stated parent and not the shown
    // one.
    stated_parent.emplace(id, parent);
    if (!root) continue;
    const NodeView* folder = parent ? live_now(*parent) : nullptr;
    if ((folder == nullptr || !is_plain_folder(*folder)) && parent != root) made.view->meta.edit().parent_id = root;
  }

  // The index follows; the parents a live node left or entered are named again.
  if (!index.regular && !(index.appended.empty() && stated_parent.empty())) {
    index.regular.emplace();
    // Counts the old nodes on purpose: the loop over `next` below takes out each old entry and
    // adds its new form, so the counts must start from the state before the change.
    for (const auto& [id, node] : view_.nodes) {
      if (!node.appended) ++(*index.regular)[node.meta->parent_id][node.meta->name];
    }
  }
  // Looks up the stated parent in the index itself, because the old node may carry the root as its
  // parent.
  const auto drop_appended = [&](const core::Id16& id) {
    const auto stated = index.appended.find(id);
    if (stated == index.appended.end()) return;
    const auto under = index.appended_under.find(stated->second);
    if (under != index.appended_under.end() && under->second.erase(id) == 1 && under->second.empty()) {
      index.appended_under.erase(under);
    }
    index.appended.erase(stated);
  };
  // The pair can be found again because add puts new versions at the end, which leaves the first
  // seq of the list unchanged.
  const auto drop_placed = [&](const ParentId& parent, const core::Id16& id) {
    const auto group = index.placed_under.find(parent);
    if (group != index.placed_under.end() && group->second.erase({created_of(id), id}) == 1 && group->second.empty()) {
      index.placed_under.erase(group);
    }
  };
  const auto drop_regular = [&](const NodeView& node) {
    const auto names = index.regular->find(node.meta->parent_id);
    if (names == index.regular->end()) return;
    const auto held = names->second.find(node.meta->name);
    // The name is freed only when its last holder leaves: with two regular nodes of one name, the
    // first removal just lowers the count to 1.
    if (held == names->second.end() || --held->second != 0) return;
    names->second.erase(held);
    if (names->second.empty()) index.regular->erase(names);
  };
  // Parents whose set of live names may have changed. Both the parent a node left and the one it
  // entered belong here, as leaving can free a name and entering can take one.
  std::set<ParentId> dirty;
  for (const auto& [id, made] : next) {
    if (const NodeView* old = made.old) {
      if (old->appended) {
        drop_appended(id);
        if (!made.old_trashed) drop_placed(old->meta->parent_id, id);
      } else if (!made.old_trashed && index.regular) {
        drop_regular(*old);
      }
      if (!made.old_trashed) dirty.insert(old->meta->parent_id);
    }
    if (!made.view) continue;
    const NodeView& node = *made.view;
    if (node.appended) {
      // An appended node in `next` has an entry here: both the changed ones and those brought in
      // by their folder went through `replace`.
      const auto stated = stated_parent.at(id);
      index.appended.emplace(id, stated);
      index.appended_under[stated].insert(id);
      if (!made.trashed) index.placed_under[node.meta->parent_id].emplace(made.created, id);
    } else if (!made.trashed && index.regular) {
      ++(*index.regular)[node.meta->parent_id][node.meta->name];
    }
    if (!made.trashed) dirty.insert(node.meta->parent_id);
  }

  if (root) {
    for (const auto& parent : dirty) {
      const auto group = index.placed_under.find(parent);
      if (group == index.placed_under.end()) continue;
      ParentNamer namer(regular_names(index, parent));
      // Walks the whole group and not just the changed files, because one freed or taken name can
      // shift those named after it.
      for (const auto& [created, id] : group->second) {
        // These nodes already carry their stated name, either fresh from node_view or restored
        // above.
        if (auto found = next.find(id); found != next.end()) {
          NodeView& placed = *found->second.view;
          auto name = namer.claim(placed.meta->name, placed.timestamp_ms);
          if (name != placed.meta->name) placed.meta.edit().name = std::move(name);
          continue;
        }
        const NodeView& old = view_.nodes.at(id);
        // Starts from the stated name of the latest version, not the shown one. If the regular
        // "a.txt" has gone, a file shown under a conflict name can become "a.txt" again.
        auto name = namer.claim(versions_of(id)->back().meta->name, old.timestamp_ms);
        // An unchanged name needs no new node, which keeps the file out of `next` and out of the
        // touched ids.
        if (name == old.meta->name) continue;
        Next made;
        made.old = &old;
        made.view = old;
        made.view->meta.edit().name = std::move(name);
        made.created = created;
        next.emplace(id, std::move(made));
      }
    }
  }

  // Must run before the view is written, since the old pointers are read here for the last time.
  Touched touched;
  bool trash_moves = false;
  for (const auto& [id, made] : next) {
    if (!same_place(made.old, made.old_trashed, made.view ? &*made.view : nullptr, made.trashed)) touched.insert(id);
    const bool was_trashed = made.old != nullptr && made.old_trashed;
    const bool is_trashed = made.view && made.trashed;
    if (was_trashed != is_trashed) trash_moves = true;
  }

  // Into the view: the live nodes by key, the trash merged in id order when its members changed.
  if (trash_moves) {
    std::vector<NodeView> trash;
    trash.reserve(view_.trash.size() + next.size());
    auto incoming = next.begin();
    // Moves over the trashed nodes of `next` with ids below the bound; a null bound takes all that
    // remain. Together with the loop below this is a merge of two sorted sequences.
    const auto take_incoming_before = [&](const core::Id16* bound) {
      for (; incoming != next.end() && (bound == nullptr || incoming->first < *bound); ++incoming) {
        if (incoming->second.view && incoming->second.trashed) trash.push_back(std::move(*incoming->second.view));
      }
    };
    for (auto& node : view_.trash) {
      take_incoming_before(&node.id);
      // The old form is dropped. If the node is still trashed, its new form comes from `next`
      // instead, at the same place in the order.
      if (next.contains(node.id)) continue;
      trash.push_back(std::move(node));
    }
    take_incoming_before(nullptr);
    view_.trash = std::move(trash);
  } else {
    // No node entered or left the trash, so each trashed one already has its slot and is replaced
    // there without shifting the others.
    for (auto& [id, made] : next) {
      if (made.view && made.trashed) *find_trashed(view_.trash, id) = std::move(*made.view);
    }
  }
  for (auto& [id, made] : next) {
    if (made.view && !made.trashed) {
      view_.nodes.insert_or_assign(id, std::move(*made.view));
    } else {
      // Covers nodes that went to the trash and those without a view; erasing an id that is not
      // live does nothing.
      view_.nodes.erase(id);
    }
  }
  // The index was edited in place, so its sizes and root have to follow the view before the next
  // links are applied.
  index.nodes = view_.nodes.size();
  index.trash = view_.trash.size();
  index.root = root;
  return touched;
}

// Runs one applier from start to finish; the applier prepares the index, so it is created before
// the links are added.
Touched apply_content_links(FolderView& view, std::span<const Link> links, Io& io, Rebuild rebuild) {
  ContentApplier applier(view, rebuild);
  applier.add(links);
  return applier.finish(io);
}

// Builds a view from nothing. As the new view holds no nodes, finish takes the whole rebuild.
BuiltView build_view_touched(const core::Id16& folder, core::FolderState state, core::FolderKeyRing ring,
                             std::span<const Link> links, api::FolderInfo info, Io& io) {
  FolderView view(folder, std::move(state), std::move(ring), std::move(info));
  auto touched = apply_content_links(view, links, io);
  ChainFacts facts;
  // Only the first link is read as genesis. If its payload is absent or does not decode, no owner
  // is added here and the build still goes on.
  if (!links.empty() && links.front().payload) {
    auto genesis = core::GenesisPayload::decode(*links.front().payload);
    if (genesis) facts.owners.push_back(genesis->owner_keys.user);
  }
  // Runs after the genesis step, so an owner found there is already in the list when the facts of
  // the links are added.
  add_chain_facts(facts, links);
  view.owners = std::move(facts.owners);
  view.authors = std::move(facts.authors);
  // Looks at all links, so a single one of this kind is enough, whatever came after it.
  view.ever_shared = std::ranges::any_of(links, [](const Link& link) { return link.change.change.kind == 2; });
  return BuiltView{std::move(view), std::move(touched)};
}

}  // namespace kestrove::client::chain
