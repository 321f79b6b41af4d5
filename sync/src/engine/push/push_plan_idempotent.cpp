/*
 * Decides whether a queued operation's effect already stands in the folder view, and which result
 * it then gets. idempotent binds its arguments into a Check and picks one test by the row's kind;
 * no value means the view does not show the effect. The tests compare content, placement or
 * version numbers, with ids translated through the remap where they may have changed. Modify,
 * rename and remove report through land, which may add a rebase from the base version to the
 * landed one.
 */
#include "engine/push/push_plan_idempotent.h"

#include <vector>

#include "kestrove/core/node.h"
#include "kestrove/core/utf8.h"

namespace kestrove::sync::engine::push {
namespace {

using conflict::NodeView;
using outbox::OpKind;
using outbox::OutboxRow;

struct Check {
  const conflict::FolderView& view;
  const conflict::Remap& remap;
  const OutboxRow& row;
  const core::Id16& user;
  const core::Id16& writer;

  const std::vector<client::chain::VersionView>* versions(const core::Id16& id) const {
    const auto it = view.versions.find(id);
    return it == view.versions.end() ? nullptr : &it->second;
  }

  bool own(const client::chain::VersionView& v) const { return v.author == user && v.author_writer == writer; }
  // With base version 5, version 5 itself does not count and 6 does; a row without a base accepts
  // every version.
  bool above_base(std::uint64_t seq) const { return !row.base_version || seq > *row.base_version; }

  bool placement_match(const core::NodeMeta& meta) const {
    if (!row.name || std::string_view(reinterpret_cast<const char*>(row.name->data()), row.name->size()) != meta.name) {
      return false;
    }
    // Both parents go through the remap, so an old id and the id it maps to compare equal. A
    // parent on one side only is no match.
    if (meta.parent_id && row.parent_id) return remap.apply(*meta.parent_id) == remap.apply(*row.parent_id);
    return !meta.parent_id && !row.parent_id;
  }

  // A move's mark has landed only on a version that names the same place.
  bool mark_match(const core::NodeMeta& meta) const {
    if (!row.extra) return true;
    const auto wanted = core::node::extra::moved_to(*row.extra);
    return !wanted || core::node::extra::moved_to(meta.extra) == wanted;
  }

  // The greatest version number of `node` below `v`.
  std::optional<std::uint64_t> version_before(const core::Id16& node, std::uint64_t v) const {
    std::optional<std::uint64_t> out;
    if (const auto* list = versions(node)) {
      for (const auto& version : *list) {
        if (version.seq < v && (!out || version.seq > *out)) out = version.seq;
      }
    }
    return out;
  }

  Landed land(const core::Id16& c, std::uint64_t v, const std::optional<outbox::Hash32>& hint) const {
    Landed out{model::OpResult{model::OpResult::Done{{row.folder_id, c}, v}}, outbox::OpState::Done, std::nullopt};
    // A rebase needs the base to be the version just before v: with versions 3, 5 and 8, landing
    // at 8 on base 5 gives one from 5 to 8, on base 3 none. Testing base_version first keeps two
    // empty values from matching.
    if (row.base_version && version_before(c, v) == row.base_version) {
      out.rebase = Rebase{c, *row.base_version, v, hint};
    }
    return out;
  }

  std::optional<Landed> create() const {
    const auto it = view.nodes.find(row.node_id);
    if (it == view.nodes.end()) return std::nullopt;
    const auto& n = it->second;
    // Only a file is tested for content; a folder or mount needs just its id live and its
    // placement equal.
    if (row.kind == OpKind::CreateFile && (!row.content_hash || *row.content_hash != n.meta->content_hash)) {
      return std::nullopt;
    }
    if (!placement_match(n.meta)) return std::nullopt;
    return Landed{model::OpResult{model::OpResult::Done{{row.folder_id, row.node_id}, n.version}},
                  outbox::OpState::Done, std::nullopt};
  }

  std::optional<Landed> modify() const {
    if (!row.content_hash) return std::nullopt;
    const auto r = remap.apply(row.node_id);
    std::vector<core::Id16> candidates;
    if (row.effective_node_id && *row.effective_node_id != r) candidates.push_back(*row.effective_node_id);
    candidates.push_back(r);
    for (const auto& c : candidates) {
      const NodeView* n = nullptr;
      if (const auto it = view.nodes.find(c); it != view.nodes.end()) n = &it->second;
      if (n == nullptr) n = conflict::newest_trash(view, c);
      if (n == nullptr) continue;
      // For the row's own node the present state is enough, whoever wrote it; otherwise a version
      // by this user and writer is needed.
      if (c == row.node_id && n->meta->content_hash == *row.content_hash && placement_match(n->meta)) {
        return land(c, n->version, row.content_hash);
      }
      std::optional<std::uint64_t> q;
      if (const auto* list = versions(c)) {
        for (const auto& v : *list) {
          // Finds the edit even under later versions: with base 4 and this content written by this
          // writer at 5 and 7, q becomes 7.
          if (own(v) && above_base(v.seq) && v.meta->content_hash == *row.content_hash && (!q || v.seq > *q)) q = v.seq;
        }
      }
      if (!q) continue;
      // The content stands on a node other than the row's own: with successor 0 that is a conflict
      // copy, otherwise the edit is done on that node.
      if (c != row.node_id && row.successor == 0) {
        return Landed{model::OpResult{model::OpResult::ConflictCopy{
                          {row.folder_id, row.node_id}, {row.folder_id, c}, core::utf8::decode_lossy(n->meta->name), *q}},
                      outbox::OpState::Conflict, std::nullopt};
      }
      return land(c, *q, row.content_hash);
    }
    return std::nullopt;
  }

  std::optional<Landed> rename() const {
    const auto r = remap.apply(row.node_id);
    const auto it = view.nodes.find(r);
    if (it == view.nodes.end()) return std::nullopt;
    const auto* list = versions(r);
    std::optional<std::uint64_t> v;
    if (placement_match(it->second.meta) && mark_match(it->second.meta)) {
      v = it->second.version;
    } else if (list != nullptr) {
      // The present place or mark differs, but an own version above the base that had the wanted
      // ones still counts; the newest is taken.
      for (const auto& version : *list) {
        if (own(version) && above_base(version.seq) && placement_match(version.meta) && mark_match(version.meta) &&
            (!v || version.seq > *v)) {
          v = version.seq;
        }
      }
    }
    if (!v) return std::nullopt;
    auto out = land(r, *v, std::nullopt);
    if (!out.rebase) return out;
    // A rename moves later edits and deletes on only when the content at both versions is the same; later
    // renames always.
    const client::chain::VersionView* at_base = nullptr;
    const client::chain::VersionView* at_v = nullptr;
    // list is not null here: a rebase exists only if version_before found the base version in this
    // same list.
    for (const auto& version : *list) {
      if (at_base == nullptr && version.seq == *row.base_version) at_base = &version;
      if (at_v == nullptr && version.seq == *v) at_v = &version;
    }
    // A version missing from the list is treated like changed content.
    if (at_base == nullptr || at_v == nullptr || at_base->meta->content_hash != at_v->meta->content_hash) {
      out.rebase->renames_only = true;
    }
    return out;
  }

  std::optional<Landed> remove() const {
    const auto r = remap.apply(row.node_id);
    // A live node means the delete does not stand, even if the trash also holds an entry of it.
    if (view.nodes.contains(r)) return std::nullopt;
    const auto* entry = conflict::newest_trash(view, r);
    if (entry == nullptr) return std::nullopt;
    return land(r, entry->version, std::nullopt);
  }

  std::optional<Landed> restore() const {
    const auto r = remap.apply(row.node_id);
    const auto it = view.nodes.find(r);
    if (it == view.nodes.end()) return std::nullopt;
    // With base 7, a node live at 7 does not count as restored, one at 8 does; without a base,
    // being live is enough.
    if (row.base_version && it->second.version <= *row.base_version) return std::nullopt;
    return Landed{model::OpResult{model::OpResult::Done{{row.folder_id, r}, it->second.version}},
                  outbox::OpState::Done, std::nullopt};
  }
};

}  // namespace

std::optional<Landed> idempotent(const conflict::FolderView& view, const conflict::Remap& remap,
                                 const outbox::OutboxRow& row, const core::Id16& user, const core::Id16& writer) {
  const Check check{view, remap, row, user, writer};
  switch (row.kind) {
    case OpKind::CreateFile:
    case OpKind::CreateFolder:
    case OpKind::CreateMount:
      return check.create();
    case OpKind::Modify:
      return check.modify();
    case OpKind::Rename:
      return check.rename();
    case OpKind::Delete:
      return check.remove();
    case OpKind::Restore:
      return check.restore();
  }
  // Reached only by a kind value outside the cases above.
  return std::nullopt;
}

}  // namespace kestrove::sync::engine::push
