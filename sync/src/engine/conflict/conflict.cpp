// The decision procedure of one batch: processing order, the delete pre-pass and folder deletes, then every other
// operation by kind in processing order.
#include "engine/conflict/conflict.h"

#include <algorithm>
#include <numeric>

#include "engine/conflict/conflict_batch.h"
#include "kestrove/core/node.h"
#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

namespace kestrove::sync::engine::conflict {
namespace {

using outbox::OpKind;

// Limits walks up parent chains, so a chain that loops back on itself still ends. A walk that
// reaches the limit counts as having found nothing.
constexpr std::uint32_t kMaxWalk = 1024;
constexpr std::string_view kFileChanged = "Een ander heeft dit bestand intussen gewijzigd; het is niet verwijderd.";
constexpr std::string_view kFolderChanged =
    "Een ander heeft intussen iets in deze map gewijzigd; de map is niet verwijderd.";
constexpr std::string_view kRenamedElsewhere = "Een ander heeft dit bestand intussen hernoemd of verplaatst.";

// Stored names are bytes; lossy decoding gives a text to show and compare even when they are not
// valid UTF-8.
std::string text_of(const std::string& bytes) { return core::utf8::decode_lossy(bytes); }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Processing order: op_id order, except that an operation whose parent is placed by another operation of the
// batch comes after it (depth-first post-order; a cycle does not hold anything back).
std::vector<std::size_t> processing_order(const std::vector<OutboxRow>& ops,
                                          const std::map<core::Id16, std::size_t>& placing) {
  enum : std::uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<std::uint8_t> state(ops.size(), kUnvisited);
  std::vector<std::size_t> order;
  order.reserve(ops.size());
  std::vector<std::size_t> stack;
  // Example: operation 0 puts a file in folder X and operation 1 creates X. Starting at 0, the
  // loop finds that 1 places X and pushes it, so 1 finishes first and the order is 1, 0. When the
  // loop later starts at 1, it is already done and is just popped.
  for (std::size_t start = 0; start < ops.size(); ++start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const auto top = stack.back();
      if (state[top] == kDone) {
        stack.pop_back();
        continue;
      }
      state[top] = kInProgress;
      const auto& parent = ops[top].parent_id;
      if (parent) {
        const auto placer = placing.find(*parent);
        // Only an unvisited placer is pushed. One in progress is waiting lower on the stack, so
        // pushing it again would loop forever on a cycle; the current operation is finished
        // without it instead.
        if (placer != placing.end() && placer->second != top && state[placer->second] == kUnvisited) {
          stack.push_back(placer->second);
          continue;
        }
      }
      state[top] = kDone;
      order.push_back(top);
      stack.pop_back();
    }
  }
  return order;
}

// Decides one batch, once. Operations are addressed by their index in ops, and decided_,
// effective_ and anchors_ run parallel to it. Deletes of live nodes are settled first, because
// they free names and decide which folders remain; the rest follow in processing order, each
// seeing what earlier decisions left in batch_ and the remap. A later decision can still overturn
// an earlier one, so results are collected at the end.
class Resolver {
 public:
  Resolver(const FolderView& view, const std::vector<OutboxRow>& ops, Remap& remap, std::string_view device,
           std::string_view date, const std::optional<ResolveContext>& context)
      : ops_(ops),
        batch_(view, ops, remap, device, date, context),
        creators_(creators(ops)),
        decided_(ops.size()),
        effective_(ops.size()) {
    for (std::size_t i = 0; i < ops.size(); ++i) effective_[i] = ops[i].node_id;
    // Anchors are computed before anything is decided, from the view and the remap as they come
    // in; folder_deletes depends on them.
    compute_anchors();
  }

  Resolved run() {
    const auto order = processing_order(ops_, placers(ops_));
    // With no nodes in the view there is nothing live to delete, so each delete falls through to
    // delete_not_live in the main loop.
    if (!batch_.view.nodes.empty()) {
      delete_prepass();
      folder_deletes();
    }
    for (const auto i : order) {
      if (decided_[i]) continue;
      decided_[i] = decide(i);
      // Applied after deciding, because the decision itself may have remapped the node: a created
      // folder that merged into an existing one reports the existing id.
      effective_[i] = batch_.remap.apply(ops_[i].node_id);
    }
    Resolved out;
    // A separate pass, since delete_not_live may turn decisions already made into Drop and clear
    // their successor flags.
    for (const auto i : order) {
      out.resolutions.emplace_back(ops_[i].op_id, *decided_[i]);
      if (batch_.successor[i]) out.successors.insert(ops_[i].op_id);
      out.effective[ops_[i].op_id] = effective_[i];
    }
    return out;
  }

 private:
  const NodeView* live(const core::Id16& id) const { return batch_.live(id); }

  // An anchor is the nearest live folder that an operation needs to keep existing. It is found by
  // climbing from the parent through folders the batch itself creates: a file in new folder F2,
  // itself created under live folder F1, is anchored at F1. Operations without a start, or whose
  // chain ends at an unknown parent, get no anchor.
  void compute_anchors() {
    anchors_.resize(ops_.size());
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const auto& op = ops_[i];
      std::optional<core::Id16> start;
      switch (op.kind) {
        case OpKind::CreateFile:
        case OpKind::CreateFolder:
        case OpKind::Rename:
        case OpKind::CreateMount:
          start = op.parent_id;
          break;
        case OpKind::Modify:
          // A modify of a live node needs no anchor here. When its node is gone, the content would
          // have to land under the parent again, so that parent matters.
          if (live(batch_.remap.apply(op.node_id)) == nullptr) start = op.parent_id;
          break;
        // A delete needs no folder to survive, so it never holds back the delete of the folder
        // around it.
        case OpKind::Delete:
          break;
        case OpKind::Restore:
          // A restore goes back to where the trashed node was, so the parent comes from the trash
          // entry and not from the operation.
          if (const auto* entry = newest_trash(batch_.view, batch_.remap.apply(op.node_id))) {
            start = entry->meta->parent_id;
          }
          break;
      }
      for (std::uint32_t step = 0; start && step < kMaxWalk; ++step) {
        const auto mapped = batch_.remap.apply(*start);
        if (live(mapped) != nullptr) {
          anchors_[i] = mapped;
          break;
        }
        const auto creator = creators_.find(*start);
        if (creator == creators_.end()) break;
        start = ops_[creator->second].parent_id;
      }
    }
  }

  // A delete passes when the node is still at the version it was based on, or when the batch
  // accepts the versions after the base as this side's own. Without a base version, the second
  // test decides.
  bool passes_first_test(std::size_t i, const core::Id16& r, const NodeView& n) const {
    const auto& op = ops_[i];
    if (op.base_version && *op.base_version == n.version) return true;
    return batch_.only_mine_since_base(op, r, n.version);
  }

  // Carries the user's name for the item and the server's. An operation without a name reports the
  // server's name for both.
  RemoteWins refused(std::string_view reason, std::size_t i, const NodeView& n) const {
    const auto server = text_of(n.meta->name);
    return RemoteWins{std::string(reason), ops_[i].name ? lossy(*ops_[i].name) : server, server};
  }

  // Runs before creates and renames are decided, so a name freed by a delete is available to them
  // whatever the op_id order. Deletes of nodes that are not live stay undecided here.
  void delete_prepass() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].kind != OpKind::Delete) continue;
      const auto r = batch_.remap.apply(ops_[i].node_id);
      const auto* n = live(r);
      if (n == nullptr) continue;
      delete_ops_[r] = i;
      effective_[i] = r;
      batch_.touched[i] = Touched{r, std::nullopt};
      // A plain folder's delete depends on everything inside it, so it waits until the other
      // deletes have been decided.
      if (is_plain_folder(*n)) {
        folder_deletes_.emplace_back(i, r);
        continue;
      }
      if (passes_first_test(i, r, *n)) {
        batch_.vacated.insert(r);
        batch_.deleted.insert(r);
        decided_[i] = Apply{};
      } else {
        decided_[i] = refused(kFileChanged, i, *n);
      }
    }
  }

  // A folder delete passes when the folder passes its own version test, each descendant has a
  // delete that was accepted, and no operation is anchored inside. One surviving file is enough to
  // keep the folder, and then its whole content is kept with it.
  void folder_deletes() {
    std::vector<std::pair<std::size_t, std::uint32_t>> depths;
    for (std::size_t k = 0; k < folder_deletes_.size(); ++k) {
      depths.emplace_back(k, batch_.depth(folder_deletes_[k].second));
    }
    // Deepest first, so a folder at depth 3 is decided before its parent at depth 2 asks for the
    // result. The stable sort keeps folders of equal depth in operation order.
    std::stable_sort(depths.begin(), depths.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [k, unused_depth] : depths) {
      const auto [i, folder] = folder_deletes_[k];
      const auto* n = live(folder);
      if (n == nullptr) continue;
      const auto descendants = descendants_of(folder);
      bool passed = passes_first_test(i, folder, *n);
      for (std::size_t d = 0; passed && d < descendants.size(); ++d) {
        const auto entry = delete_ops_.find(descendants[d]);
        if (entry == delete_ops_.end() || !decided_[entry->second] ||
            !(std::holds_alternative<Apply>(*decided_[entry->second]) ||
              std::holds_alternative<Drop>(*decided_[entry->second]))) {
          passed = false;
        }
      }
      // Covers what the batch still puts here: deleting folder F while also creating a file in it
      // refuses the delete, though all of F's present content may be deleted.
      if (passed && anchor_inside(folder)) passed = false;
      if (passed) {
        batch_.vacated.insert(folder);
        batch_.deleted.insert(folder);
        batch_.deleted_folders.insert(folder);
        decided_[i] = Apply{};
        continue;
      }
      decided_[i] = refused(kFolderChanged, i, *n);
      // Deletes inside the folder may already have been accepted, including those of subfolders.
      // They are taken back and their nodes removed from the vacated and deleted sets; otherwise
      // the folder would stay but lose its content, and later operations would count those names
      // as free.
      for (const auto& d : descendants) {
        const auto entry = delete_ops_.find(d);
        if (entry == delete_ops_.end()) continue;
        batch_.vacated.erase(d);
        batch_.deleted.erase(d);
        batch_.deleted_folders.erase(d);
        decided_[entry->second] = refused(kFolderChanged, entry->second, batch_.view.nodes.at(d));
      }
    }
  }

  // Collects nodes at all levels below the folder, without the folder itself. The seen set starts
  // with the folder, so a loop among parents neither repeats a node nor runs on.
  std::vector<core::Id16> descendants_of(const core::Id16& folder) const {
    std::vector<core::Id16> out;
    std::set<core::Id16> seen{folder};
    std::vector<core::Id16> stack{folder};
    while (!stack.empty()) {
      const auto id = stack.back();
      stack.pop_back();
      const auto* kids = batch_.children_of(id);
      if (kids == nullptr) continue;
      for (const auto& child : *kids) {
        if (!seen.insert(child).second) continue;
        out.push_back(child);
        stack.push_back(child);
      }
    }
    return out;
  }

  // Climbs from each anchor through live parents; an anchor equal to the folder counts as inside.
  bool anchor_inside(const core::Id16& folder) const {
    for (const auto& anchor : anchors_) {
      if (!anchor) continue;
      core::Id16 current = *anchor;
      for (std::uint32_t step = 0; step < kMaxWalk; ++step) {
        if (current == folder) return true;
        const auto* n = live(current);
        if (n == nullptr || !n->meta->parent_id) break;
        current = *n->meta->parent_id;
      }
    }
    return false;
  }

  Resolution decide(std::size_t i) {
    switch (ops_[i].kind) {
      case OpKind::CreateFile:
        return create_file(i);
      case OpKind::CreateFolder:
      case OpKind::CreateMount:
        return create_folder(i);
      case OpKind::Modify:
        return batch_.modify_at(ops_[i], i, 0);
      case OpKind::Rename:
        return rename(i);
      case OpKind::Delete:
        // Deletes of live nodes were settled in the pre-pass, so what arrives here has a target
        // that is not live in the view.
        return delete_not_live(i);
      case OpKind::Restore:
        return restore(i);
    }
    return Drop{};
  }

  // A create whose node already exists is new content for it: a modify based on the node's earliest version.
  Resolution derived_modify(std::size_t i) {
    auto modify = ops_[i];
    modify.kind = OpKind::Modify;
    modify.base_version.reset();
    modify.base_content_hash.reset();
    // With versions 3, 5 and 9 known, the base becomes 3 together with its content hash. When no
    // version is known, both bases stay empty.
    if (const auto versions = batch_.view.versions.find(modify.node_id); versions != batch_.view.versions.end()) {
      const client::chain::VersionView* earliest = nullptr;
      for (const auto& version : versions->second) {
        if (earliest == nullptr || version.seq < earliest->seq) earliest = &version;
      }
      if (earliest != nullptr) {
        modify.base_version = earliest->seq;
        modify.base_content_hash = earliest->meta->content_hash;
      }
    }
    return batch_.modify_at(modify, i, 0);
  }

  // A node already known, live or in the trash, is never created again: the same content needs
  // nothing, other content becomes a modify. For a new node the name decides: a free name is
  // claimed, a file of equal content makes the create superfluous, and anything else in the way
  // leads to a conflict copy.
  Resolution create_file(std::size_t i) {
    const auto& op = ops_[i];
    const NodeView* existing = live(op.node_id);
    if (existing == nullptr) existing = newest_trash(batch_.view, op.node_id);
    if (existing != nullptr) {
      if (!op.content_hash || *op.content_hash == existing->meta->content_hash) return Drop{};
      return derived_modify(i);
    }
    // Without a place there is no set of names to check against, so the create goes ahead as it
    // is.
    const auto p = batch_.place(op.parent_id);
    if (!p) {
      batch_.created[op.node_id] = i;
      return Apply{};
    }
    batch_.touch(i, op.node_id, p);
    const auto name = op.name ? lossy(*op.name) : std::string();
    const auto occupied = batch_.occupants(*p, names::name_key(name), std::nullopt);
    // A move's create never stands in for another node of the same name and content: that node may be the moved
    // item's own earlier place, which the move that took it out of this unit deletes once its create landed.
    // Leaning on it would let both moves delete the content; the create lands as a copy instead.
    const bool moving = batch_.context && batch_.context->moved_ops.contains(op.op_id);
    if (op.content_hash && !moving) {
      for (const auto& occupant : occupied) {
        if (!occupant.is_folder && occupant.content_hash == op.content_hash) return Drop{};
      }
    }
    batch_.created[op.node_id] = i;
    if (!occupied.empty()) return batch_.conflict_copy(*p, name, op.node_id, false, op.content_hash);
    batch_.claim(*p, name, Claim{op.node_id, false, false, op.content_hash});
    return Apply{};
  }

  // Two plain folders of the same name become one: if the new folder is A and B already holds the
  // name, A is remapped to B and the result is MergeInto B. Mounts do not merge; a taken name
  // gives them a conflict copy.
  Resolution create_folder(std::size_t i) {
    const auto& op = ops_[i];
    const bool plain = op.kind == OpKind::CreateFolder;
    if (known(batch_.view, op.node_id)) return Drop{};
    const auto p = batch_.place(op.parent_id);
    if (!p) {
      batch_.created[op.node_id] = i;
      batch_.created_folders.insert(op.node_id);
      return Apply{};
    }
    batch_.touch(i, op.node_id, p);
    const auto name = op.name ? lossy(*op.name) : std::string();
    const auto occupied = batch_.occupants(*p, names::name_key(name), std::nullopt);
    if (plain) {
      for (const auto& occupant : occupied) {
        // Merging needs a node id to point at, so an occupant without one is passed over.
        if (occupant.plain_folder && occupant.node) {
          batch_.remap.set(op.node_id, *occupant.node);
          batch_.successor[i] = true;
          return MergeInto{*occupant.node};
        }
      }
    }
    batch_.created[op.node_id] = i;
    batch_.created_folders.insert(op.node_id);
    if (!occupied.empty()) return batch_.conflict_copy(*p, name, op.node_id, plain, std::nullopt);
    batch_.claim(*p, name, Claim{op.node_id, true, plain, std::nullopt});
    return Apply{};
  }

  // A parent that cannot be placed falls back to the unit's root. Without a known root the node
  // itself is returned, which the ancestor walk in rename refuses at its first step for a plain
  // folder.
  core::Id16 target_of(std::size_t i, const core::Id16& r) const {
    auto target = batch_.place(ops_[i].parent_id);
    if (!target) target = batch_.view.root_node;
    return target ? *target : r;
  }

  Resolution rename(std::size_t i) {
    const auto& op = ops_[i];
    const auto r = batch_.remap.apply(op.node_id);
    const auto name = op.name ? lossy(*op.name) : std::string();
    const auto key = names::name_key(name);
    // A node created or restored earlier in the batch has no live version to compare, so only its
    // new name and place matter. Its old claim is released before the lookup and replaced by the
    // new one.
    if (batch_.created.contains(r)) {
      const auto target = target_of(i, r);
      batch_.touch(i, r, target);
      const bool folder = batch_.created_folders.contains(r);
      batch_.unclaim(r);
      if (!batch_.occupants(target, key, r).empty()) return batch_.conflict_copy(target, name, r, folder, std::nullopt);
      batch_.claim(target, name, Claim{r, folder, folder, std::nullopt});
      return Apply{};
    }
    if (batch_.deleted.contains(r)) return Drop{};
    const auto* n = live(r);
    if (n == nullptr) return Drop{};
    const bool unchanged = op.base_version && *op.base_version == n->version;
    // A move's mark says the item went elsewhere as it was at the base; changed since, it stays (and so does
    // the item: the move's delete meets the same change).
    if (!unchanged && op.extra && core::node::extra::moved_to(*op.extra)) {
      return RemoteWins{std::string(kRenamedElsewhere), name, text_of(n->meta->name)};
    }
    if (!unchanged) {
      // A newer version need not be a rename. With base 4 and the node now at 6, version 4's name
      // and parent are compared with the present ones; if both match, only something else changed
      // and the rename may still go on top. If version 4 is not in the list, only the own-changes
      // test can let it through.
      bool same_place = false;
      if (op.base_version) {
        if (const auto versions = batch_.view.versions.find(r); versions != batch_.view.versions.end()) {
          for (const auto& version : versions->second) {
            if (version.seq != *op.base_version) continue;
            same_place = version.meta->name == n->meta->name && version.meta->parent_id == n->meta->parent_id;
            break;
          }
        }
      }
      if (!same_place && !batch_.only_mine_since_base(op, r, n->version)) {
        return RemoteWins{std::string(kRenamedElsewhere), name, text_of(n->meta->name)};
      }
    }
    const auto target = target_of(i, r);
    batch_.touch(i, r, target);
    const bool plain = is_plain_folder(*n);
    // The server's tree may have changed so that the target now lies inside the folder being
    // moved: A goes into B while B has been moved under A. Applying that would cut both off from
    // the root, so it is refused.
    if (plain) {
      core::Id16 current = target;
      for (std::uint32_t step = 0; step < kMaxWalk; ++step) {
        if (current == r) return RemoteWins{std::string(kRenamedElsewhere), name, text_of(n->meta->name)};
        const auto* at = live(current);
        if (at == nullptr || !at->meta->parent_id) break;
        current = *at->meta->parent_id;
      }
    }
    const auto occupied = batch_.occupants(target, key, r);
    if (occupied.empty()) {
      batch_.vacated.insert(r);
      batch_.claim(target, name,
                   Claim{r, n->meta->kind == core::NodeMeta::kKindFolder, plain, n->meta->content_hash});
      if (unchanged) return Apply{};
      // The node has moved past the base version, so the result spells out the name and parent to
      // write on top of the newer version.
      return ApplyMerged{bytes_of(name), target};
    }
    if (plain) {
      for (const auto& occupant : occupied) {
        if (occupant.plain_folder && occupant.node) {
          // The renamed folder gives way to the one holding the name. The remap sends later
          // operations that use its id to that folder, and its old name is vacated.
          batch_.remap.set(r, *occupant.node);
          batch_.vacated.insert(r);
          batch_.successor[i] = true;
          return MergeInto{*occupant.node};
        }
      }
    }
    batch_.vacated.insert(r);
    return batch_.conflict_copy(target, name, r, plain, n->meta->content_hash);
  }

  // Nothing is left to do when the node is already back, or when its newest trash entry is missing
  // or purged. The name is chosen against the names free in the target folder, so a restore does
  // not land on an occupied one.
  Resolution restore(std::size_t i) {
    const auto r = batch_.remap.apply(ops_[i].node_id);
    if (live(r) != nullptr || batch_.created.contains(r)) return Drop{};
    const auto* entry = newest_trash(batch_.view, r);
    if (entry == nullptr || batch_.view.purged.contains({r, entry->version})) return Drop{};
    const auto p = batch_.place(entry->meta->parent_id);
    if (!p) return Apply{};
    batch_.touch(i, r, p);
    const auto name = client::chain::restored_name(
        text_of(entry->meta->name), [&](std::string_view candidate) { return batch_.is_free(*p, candidate, std::nullopt); });
    batch_.claim(*p, name,
                 Claim{r, entry->meta->kind == core::NodeMeta::kKindFolder, is_plain_folder(*entry),
                       entry->meta->content_hash});
    if (restores_plain_folder(batch_.view, r)) batch_.created_folders.insert(r);
    // A plain Apply fits only when the node returns under its old name and parent; a changed name
    // or a remapped parent has to be passed along.
    if (name == entry->meta->name && entry->meta->parent_id == p) return Apply{};
    return ApplyMerged{bytes_of(name), *p};
  }

  // A delete whose target is not live: a node the batch creates takes everything the batch does inside it along.
  Resolution delete_not_live(std::size_t i) {
    const auto r = batch_.remap.apply(ops_[i].node_id);
    // Neither live nor created by this batch, so there is nothing to remove.
    if (!batch_.created.contains(r)) return Drop{};
    std::set<core::Id16> subtree{r};
    // placed_under is ordered by node id, not by depth, so a grandchild may be met before its
    // parent has joined the subtree. The passes repeat until one adds nothing. Only nodes the
    // batch created join; a live node moved in here is kept out.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [node, parent] : batch_.placed_under) {
        if (subtree.contains(parent) && batch_.created.contains(node) && subtree.insert(node).second) grew = true;
      }
    }
    // Creating A, adding file B inside it and then deleting A leaves three Drops. A rename that
    // moved a live node into A is dropped too, so that node stays where it was. Operations still
    // undecided are left for their own turn.
    for (std::size_t j = 0; j < ops_.size(); ++j) {
      if (!decided_[j] || std::holds_alternative<Drop>(*decided_[j])) continue;
      bool inside = false;
      if (const auto* merge = std::get_if<MergeInto>(&*decided_[j])) inside = subtree.contains(merge->folder);
      if (const auto& t = batch_.touched[j]; !inside && t) {
        if (subtree.contains(t->node)) {
          inside = true;
        } else if (t->parent) {
          // The present placement is looked up, not the parent recorded with the touch, so the
          // test follows where the node was last put.
          const auto placed = batch_.placed_under.find(t->node);
          inside = placed != batch_.placed_under.end() && subtree.contains(placed->second);
        }
      }
      if (inside) {
        decided_[j] = Drop{};
        batch_.successor[j] = false;
      }
    }
    // Runs after the loop above, which still needs created and placed_under for its tests.
    batch_.drop_created(subtree);
    return Drop{};
  }

  const std::vector<OutboxRow>& ops_;
  Batch batch_;
  std::map<core::Id16, std::size_t> creators_;
  // Empty until decided. run skips filled entries, and folder_deletes takes an empty one inside a
  // folder as a reason to refuse.
  std::vector<std::optional<Resolution>> decided_;
  std::vector<core::Id16> effective_;
  std::vector<std::optional<core::Id16>> anchors_;
  // Keyed by the remapped node id and filled with live targets only; with two deletes of one node,
  // the later index stays.
  std::map<core::Id16, std::size_t> delete_ops_;
  std::vector<std::pair<std::size_t, core::Id16>> folder_deletes_;
};

}  // namespace

Resolved resolve_batch(const FolderView& view, const std::vector<OutboxRow>& ops, Remap& remap,
                       std::string_view device_label, std::string_view date_label,
                       const std::optional<ResolveContext>& context) {
  // Indices in the resolver follow op_id order whatever order the caller passes. The sorted copy
  // has to outlive the resolver, which keeps a reference to it.
  std::vector<OutboxRow> ordered(ops);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const OutboxRow& a, const OutboxRow& b) { return a.op_id < b.op_id; });
  Resolver resolver(view, ordered, remap, device_label, date_label, context);
  return resolver.run();
}

}  // namespace kestrove::sync::engine::conflict
