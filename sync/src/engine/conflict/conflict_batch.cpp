/*
 * Works out per operation what happens to a local change when the server's tree has moved on, and
 * keeps the names and ids handed out so far, so that later operations see what earlier ones took.
 * modify_at() first sends the node id through the remap, then looks for the node among the batch's
 * creations, the live nodes and the recreated ids, and only then hands out a new id or name. Name
 * questions go through occupants(), which joins the view's nodes with the batch's claims.
 * Decisions depend on what earlier ones stored, so operations have to be decided in order.
 */
#include "engine/conflict/conflict_batch.h"

#include <array>
#include <cstring>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

#include "store/tables/remaps.h"

namespace kestrove::sync::engine::conflict {
namespace {

// Bounds the climb in depth(): parent links come from the view, and a cycle among them would
// otherwise keep the loop going forever.
constexpr std::uint32_t kMaxBatchWalk = 1024;
constexpr std::uint32_t kMaxConflictNames = 100000;

}  // namespace

core::Id16 Remap::apply(const core::Id16& id) const { return store::tables::remap_end(map, id); }

std::string_view label(const Resolution& resolution) {
  // The order has to match the alternatives of Resolution, because index() picks the text:
  // Recreate is the sixth alternative, so index 5 gives "recreate". A new alternative needs its
  // label at the same position.
  static constexpr std::array<std::string_view, 7> kLabels = {
      "apply", "apply_merged", "conflict_copy", "remote_wins", "merge_into", "recreate", "drop"};
  return kLabels[resolution.index()];
}

std::string_view drop_reason(outbox::OpKind kind) {
  switch (kind) {
    case outbox::OpKind::Rename:
      return "Dit onderdeel bestaat niet meer op de server; de hernoeming is vervallen.";
    case outbox::OpKind::Delete:
      return "Dit onderdeel was al verwijderd.";
    case outbox::OpKind::Restore:
      return "Dit onderdeel staat niet meer in de prullenbak of is definitief opgeruimd.";
    // These kinds share the text below the switch, which says that the same content was already
    // there. Listing them instead of using a default lets a compiler warn when a new kind is
    // added.
    case outbox::OpKind::CreateFile:
    case outbox::OpKind::CreateFolder:
    case outbox::OpKind::Modify:
    case outbox::OpKind::CreateMount:
      break;
  }
  return "Dezelfde inhoud stond er al.";
}

namespace {
// A later operation on the same node overwrites the earlier index. With a create at index 0 and a
// restore of that node at index 3, creators() gives 0 and placers() gives 3.
std::map<core::Id16, std::size_t> index_kinds(const std::vector<OutboxRow>& ops, bool with_restore) {
  std::map<core::Id16, std::size_t> out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto kind = ops[i].kind;
    if (kind == outbox::OpKind::CreateFile || kind == outbox::OpKind::CreateFolder ||
        kind == outbox::OpKind::CreateMount || (with_restore && kind == outbox::OpKind::Restore)) {
      out[ops[i].node_id] = i;
    }
  }
  return out;
}
}  // namespace

std::map<core::Id16, std::size_t> creators(const std::vector<OutboxRow>& ops) { return index_kinds(ops, false); }
std::map<core::Id16, std::size_t> placers(const std::vector<OutboxRow>& ops) { return index_kinds(ops, true); }

// A mount also has the folder kind, but nothing is placed inside it, so it does not count as
// plain.
bool is_plain_folder(const NodeView& node) {
  return node.meta->kind == core::NodeMeta::kKindFolder && !node.mount.has_value();
}

std::optional<core::Id16> placement(const FolderView& view, const Remap& remap, const std::set<core::Id16>& keep,
                                    const std::set<core::Id16>& root_set, const std::optional<core::Id16>& parent) {
  if (!parent) return std::nullopt;
  const auto p = remap.apply(*parent);
  // Checked before the live lookup, since a folder made in this batch is not in the view yet and
  // would otherwise send its items to the root.
  if (keep.contains(p)) return p;
  if (root_set.contains(p)) return view.root_node;
  const auto it = view.nodes.find(p);
  if (it != view.nodes.end() && is_plain_folder(it->second)) return p;
  return view.root_node;
}

core::Id16 recreated_id(const core::Id16& unit, const core::Id16& node, std::int64_t op_id) {
  std::array<std::uint8_t, 40> material{};
  std::memcpy(material.data(), unit.bytes.data(), 16);
  std::memcpy(material.data() + 16, node.bytes.data(), 16);
  auto op = static_cast<std::uint64_t>(op_id);
  // The shifts fix the byte order as little-endian on every platform: operation 258 gives the
  // bytes 2, 1 and six zeros. Equal input thus gives the same id in every round, which modify_at()
  // relies on to recognise a node it made earlier.
  for (std::size_t i = 0; i < 8; ++i) material[32 + i] = static_cast<std::uint8_t>(op >> (8 * i));
  std::array<std::uint8_t, 32> out{};
  core::crypto::blake3_derive_key("kestrove-sync conflict recreate v1", material, out);
  core::Id16 id;
  std::memcpy(id.bytes.data(), out.data(), 16);
  // Sets the UUID's version and variant bits and keeps the rest of the digest: 0xA7 in byte 6
  // becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// The result points into the view's trash list, so it is valid only as long as the view is.
const NodeView* newest_trash(const FolderView& view, const core::Id16& node) {
  const NodeView* kept = nullptr;
  for (const auto& entry : view.trash) {
    if (entry.id == node && (kept == nullptr || entry.version >= kept->version)) kept = &entry;
  }
  return kept;
}

bool restores_plain_folder(const FolderView& view, const core::Id16& node) {
  const auto* entry = newest_trash(view, node);
  return entry != nullptr && is_plain_folder(*entry);
}

bool known(const FolderView& view, const core::Id16& node) {
  return view.nodes.contains(node) || newest_trash(view, node) != nullptr;
}

std::string lossy(const std::vector<std::uint8_t>& bytes) {
  return core::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Batch::Batch(const FolderView& view_in, const std::vector<OutboxRow>& ops, Remap& remap_in,
             std::string_view device, std::string_view date, const std::optional<ResolveContext>& context_in)
    : view(view_in),
      remap(remap_in),
      device_label(device),
      date_label(date),
      context(context_in),
      touched(ops.size()),
      successor(ops.size(), false) {}

const std::vector<core::Id16>* Batch::children_of(const core::Id16& parent) const {
  if (!children_) {
    auto& index = children_.emplace();
    for (const auto& [id, node] : view.nodes) {
      const auto& of = node.meta->parent_id;
      // A node that names itself as parent is left out, so nobody walking down the children meets
      // it below itself.
      if (of && *of != id) index[*of].push_back(id);
    }
  }
  const auto it = children_->find(parent);
  return it == children_->end() ? nullptr : &it->second;
}

const std::vector<core::Id16>* Batch::named(const core::Id16& parent, const std::string& key) const {
  auto slot = name_index_.find(parent);
  if (slot == name_index_.end()) {
    // The entry is stored even when the parent has no children, so the next lookup there ends at
    // once.
    slot = name_index_.emplace(parent, std::map<std::string, std::vector<core::Id16>>{}).first;
    if (const auto* kids = children_of(parent)) {
      for (const auto& id : *kids) slot->second[names::name_key(view.nodes.at(id).meta->name)].push_back(id);
    }
  }
  const auto it = slot->second.find(key);
  return it == slot->second.end() ? nullptr : &it->second;
}

const NodeView* Batch::live(const core::Id16& id) const {
  const auto it = view.nodes.find(id);
  return it == view.nodes.end() ? nullptr : &it->second;
}

std::optional<core::Id16> Batch::place(const std::optional<core::Id16>& parent) const {
  return placement(view, remap, created_folders, deleted_folders, parent);
}

void Batch::claim(const core::Id16& parent, std::string_view name, const Claim& claim) {
  std::pair<core::Id16, std::string> key{parent, names::name_key(name)};
  const auto old = claims.find(key);
  // Takes the key away from the previous holder's list first. Otherwise a later unclaim() of that
  // holder would erase the claim that now belongs to another node.
  if (old != claims.end() && old->second.node) {
    const auto keys = claim_keys_.find(*old->second.node);
    if (keys != claim_keys_.end()) keys->second.erase(key);
  }
  // Has to come before the next statement, which moves the key away.
  if (claim.node) claim_keys_[*claim.node].insert(key);
  claims[std::move(key)] = claim;
}

void Batch::unclaim(const core::Id16& node) {
  const auto keys = claim_keys_.find(node);
  if (keys == claim_keys_.end()) return;
  for (const auto& key : keys->second) claims.erase(key);
  claim_keys_.erase(keys);
}

// Vacated nodes are skipped only on the view's side: a node that gave up its old name can still
// hold a new one through a claim. A claim without a node cannot be excepted, so it counts for
// everyone.
std::vector<Occupant> Batch::occupants(const core::Id16& parent, const std::string& key,
                                       const std::optional<core::Id16>& excepted) const {
  std::vector<Occupant> out;
  std::pair<core::Id16, std::string> slot{parent, key};
  if (const auto* ids = named(parent, key)) {
    for (const auto& id : *ids) {
      if ((excepted && *excepted == id) || vacated.contains(id)) continue;
      const auto& node = view.nodes.at(id);
      out.push_back(Occupant{id, node.meta->kind == core::NodeMeta::kKindFolder, is_plain_folder(node),
                             node.meta->content_hash});
    }
  }
  if (const auto it = claims.find(slot); it != claims.end()) {
    if (!(excepted && it->second.node && *it->second.node == *excepted)) out.push_back(it->second);
  }
  return out;
}

bool Batch::is_free(const core::Id16& parent, std::string_view name,
                    const std::optional<core::Id16>& excepted) const {
  return occupants(parent, names::name_key(name), excepted).empty();
}

Resolution Batch::conflict_copy(const core::Id16& parent, std::string_view name, const core::Id16& node,
                                bool folder, const std::optional<Hash32>& content_hash) {
  std::string candidate;
  for (std::uint32_t n = 1; n <= kMaxConflictNames; ++n) {
    candidate = client::chain::conflict_name(name, device_label, date_label, n);
    if (is_free(parent, candidate, std::nullopt)) break;
  }
  // Claiming at once makes the name taken for the rest of the batch: a second copy of the same
  // name finds number 1 in use and goes on to number 2.
  claim(parent, candidate, Claim{node, folder, folder, content_hash});
  return ConflictCopy{candidate};
}

// Answers true only when the history proves it. With base 5 and server version 8, versions 6 to 8
// must all carry this account and this writer; a version 7 from another writer of the same account
// already gives false.
bool Batch::only_mine_since_base(const OutboxRow& op, const core::Id16& node, std::uint64_t server_version) const {
  if (!context || !op.base_version) return false;
  // An operation of a move between units carries the source's state onto an item this device may have changed
  // since: such a change is an edit of its own, never an earlier state of what the move brings.
  if (context->moved_ops.contains(op.op_id)) return false;
  const auto base = *op.base_version;
  // A base version counts only for the node it was taken from, so an operation remapped to another
  // id cannot use it.
  if (op.node_id != node || base >= server_version) return false;
  const auto versions = view.versions.find(node);
  if (versions == view.versions.end()) return false;
  bool has_base = false;
  bool has_server = false;
  for (const auto& version : versions->second) {
    has_base = has_base || version.seq == base;
    has_server = has_server || version.seq == server_version;
    if (version.seq > base && (version.author != context->account || version.author_writer != context->writer)) {
      return false;
    }
  }
  // Without both ends in the list, the history does not cover the whole span and proves nothing.
  if (!has_base || !has_server) return false;
  // Changes that did not open on this device still name their authors.
  if (const auto others = view.unreadable.find(node); others != view.unreadable.end()) {
    for (const auto& change : others->second) {
      if (change.seq > base && (change.author != context->account || change.author_writer != context->writer)) {
        return false;
      }
    }
  }
  return true;
}

// Counts parent links: a file in a folder directly under the root has depth 2, the root and a node
// that is not live have 0. A parent that is not live still counts as one step and ends the climb.
std::uint32_t Batch::depth(const core::Id16& node) const {
  const auto* start = live(node);
  if (start == nullptr || !start->meta->parent_id) return 0;
  std::uint32_t d = 0;
  core::Id16 p = *start->meta->parent_id;
  while (d < kMaxBatchWalk) {
    ++d;
    const auto* at = live(p);
    if (at == nullptr || !at->meta->parent_id) return d;
    p = *at->meta->parent_id;
  }
  return kMaxBatchWalk;
}

void Batch::touch(std::size_t index, const core::Id16& node, const std::optional<core::Id16>& parent) {
  touched[index] = Touched{node, parent};
  // Without a parent, an earlier placement of the node stays as it was.
  if (parent) placed_under[node] = *parent;
}

void Batch::drop_created(const std::set<core::Id16>& nodes) {
  // Removes the entries that lead directly to a dropped node, so the old id no longer continues as
  // something that will not exist.
  std::erase_if(remap.map, [&](const auto& entry) { return nodes.contains(entry.second); });
  for (const auto& node : nodes) {
    created.erase(node);
    created_folders.erase(node);
    placed_under.erase(node);
    unclaim(node);
  }
}

// Decides an edit of file content. A node created in this batch takes the edit as is; a live node
// is compared by version and then by content; a node that is gone is recreated, unless its content
// already stands under that name.
Resolution Batch::modify_at(const OutboxRow& op, std::size_t index, std::uint32_t depth) {
  const auto r = remap.apply(op.node_id);
  if (created.contains(r)) {
    touched[index] = Touched{r, std::nullopt};
    return Apply{};
  }
  const auto rid = recreated_id(op.folder_id, r, op.op_id);
  // The derived id already exists, so the edit goes on there instead of creating a second node.
  // The remap must be set before the recursive call, which starts by applying it and then derives
  // the next id from this one. The depth check ends a long chain of such ids with Drop.
  const auto continue_on_recreated = [&]() -> Resolution {
    remap.set(r, rid);
    successor[index] = op.successor != 0;
    if (depth > 63) return Drop{};
    return modify_at(op, index, depth + 1);
  };
  if (const auto* n = live(r)) {
    touched[index] = Touched{r, std::nullopt};
    if (op.base_version && *op.base_version == n->version) return Apply{};
    if (op.content_hash && *op.content_hash == n->meta->content_hash) return Drop{};
    // The fallbacks guarantee a target even for a node without a parent in a view without a root.
    auto target = place(n->meta->parent_id);
    if (!target) target = view.root_node;
    if (!target) target = r;
    // An unchanged content hash means that the server's newer versions left the content alone, for
    // instance a rename, so the edit can go on top with the server's current name and folder. The
    // same holds when the newer content came from this device.
    if ((op.base_content_hash && *op.base_content_hash == n->meta->content_hash) ||
        only_mine_since_base(op, r, n->version)) {
      return ApplyMerged{std::vector<std::uint8_t>(n->meta->name.begin(), n->meta->name.end()), *target};
    }
    if (known(view, rid)) return continue_on_recreated();
    // Both sides changed the content: the live node keeps its name and the edit becomes a new file
    // beside it. Through the remap and created, later edits of the old id in this batch land on
    // the copy.
    remap.set(r, rid);
    created[rid] = index;
    touch(index, rid, target);
    successor[index] = false;
    return conflict_copy(*target, core::utf8::decode_lossy(n->meta->name), rid, false, op.content_hash);
  }
  if (known(view, rid)) return continue_on_recreated();
  const auto p = place(op.parent_id);
  // No folder to place it in, so there is no name to check or claim.
  if (!p) {
    remap.set(r, rid);
    created[rid] = index;
    touched[index] = Touched{rid, std::nullopt};
    successor[index] = true;
    return Recreate{};
  }
  const auto name = op.name ? lossy(*op.name) : std::string();
  const auto occupied = occupants(*p, names::name_key(name), std::nullopt);
  // The check keeps two absent hashes from comparing as equal and dropping the edit.
  if (op.content_hash) {
    for (const auto& occupant : occupied) {
      if (!occupant.is_folder && occupant.content_hash == op.content_hash) return Drop{};
    }
  }
  // Set only after the check for equal content, so a dropped edit leaves no remap to an id that
  // nobody creates.
  remap.set(r, rid);
  created[rid] = index;
  touch(index, rid, p);
  successor[index] = true;
  if (!occupied.empty()) return conflict_copy(*p, name, rid, false, op.content_hash);
  claim(*p, name, Claim{rid, false, false, op.content_hash});
  return Recreate{};
}

}  // namespace kestrove::sync::engine::conflict
