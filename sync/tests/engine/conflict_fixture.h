// A small server tree for the conflict and push-plan tests: a unit with a root folder, nodes added by id with
// their versions, trash entries and outbox rows built field by field.
#pragma once

#include <string>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/random.h"
#include "kestrove/test/ids.h"

#include "store/model/outbox_row.h"

namespace kestrove::sync::engine::test {

using client::chain::FolderView;
using client::chain::NodeView;
using client::chain::VersionView;
using outbox::OpKind;
using outbox::OutboxRow;

// Builds the two inputs of a conflict test: the server view and the queued outbox rows. A Tree
// starts with its root folder and fills one FolderView; its add, trash and version calls return
// the tree, so they chain. A row starts in op and passes by value through placed, based or
// content, which set a few fields and hand it back. A hash is one byte repeated, so two items have
// equal content exactly when their fill bytes are equal.
inline outbox::Hash32 hash_of(std::uint8_t fill) {
  outbox::Hash32 out{};
  out.fill(fill);
  return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline const core::Id16 kUnit = kestrove::test::id(0xA0);
inline const core::Id16 kRoot = kestrove::test::id(1);
inline const core::Id16 kMe = kestrove::test::id(0xE0);
inline const core::Id16 kMyWriter = kestrove::test::id(0xE1);
inline const core::Id16 kOther = kestrove::test::id(0xF0);
inline const core::Id16 kOtherWriter = kestrove::test::id(0xF1);

// The tests fill this by position, so the field order is part of its use: a new field belongs at
// the end, with a default.
struct TreeNode {
  core::Id16 id;
  std::optional<core::Id16> parent;
  std::string name;
  std::uint8_t kind = core::NodeMeta::kKindFile;
  std::uint64_t version = 1;
  outbox::Hash32 hash{};
  std::optional<core::Id16> mount;
};

struct Tree {
  FolderView view{kUnit, core::FolderState{}, core::FolderKeyRing::create(kUnit, core::system_random()),
                  client::api::FolderInfo{}};

  Tree() {
    view.root_node = kRoot;
    add(TreeNode{kRoot, std::nullopt, "Root", core::NodeMeta::kKindFolder});
  }

  static NodeView node_view(const TreeNode& n) {
    NodeView out;
    out.id = n.id;
    out.meta.edit().kind = n.kind;
    out.meta.edit().name = n.name;
    out.meta.edit().parent_id = n.parent;
    out.meta.edit().content_hash = n.hash;
    out.version = n.version;
    out.mount = n.mount;
    return out;
  }

  // A live node; with no version of its own yet, one version at its version number by another device.
  Tree& add(const TreeNode& n) {
    view.nodes[n.id] = node_view(n);
    // A node that already has versions gets none here. A test can therefore write a history with
    // its own authors first, and adding a node again replaces the live entry only.
    if (!view.versions.contains(n.id)) version(n, n.version, kOther, kOtherWriter);
    return *this;
  }
  Tree& folder(const core::Id16& id, const core::Id16& parent, std::string name, std::uint64_t v = 1) {
    return add(TreeNode{id, parent, std::move(name), core::NodeMeta::kKindFolder, v});
  }
  Tree& file(const core::Id16& id, const core::Id16& parent, std::string name, std::uint8_t hash,
             std::uint64_t v = 1) {
    return add(TreeNode{id, parent, std::move(name), core::NodeMeta::kKindFile, v, hash_of(hash)});
  }
  // Leaves the live nodes alone and, unlike add, appends a version on every call, even when the
  // node has a history.
  Tree& trash(const TreeNode& n) {
    view.trash.push_back(node_view(n));
    version(n, n.version, kOther, kOtherWriter);
    return *this;
  }
  // One version of the node as it stood at `seq`.
  Tree& version(const TreeNode& n, std::uint64_t seq, const core::Id16& author, const core::Id16& writer) {
    VersionView v;
    v.seq = seq;
    v.author = author;
    v.author_writer = writer;
    v.meta.edit().kind = n.kind;
    v.meta.edit().name = n.name;
    v.meta.edit().parent_id = n.parent;
    v.meta.edit().content_hash = n.hash;
    // Appended in call order without sorting, so callers add versions from old to new.
    view.versions[n.id].push_back(std::move(v));
    return *this;
  }
};

inline OutboxRow op(std::int64_t op_id, OpKind kind, const core::Id16& node) {
  // A mount's row is made as a folder create and gets its real kind on the next line, so make is
  // never handed CreateMount.
  auto row = OutboxRow::make(kUnit, node, kind == OpKind::CreateMount ? OpKind::CreateFolder : kind, 0);
  row.kind = kind;
  row.op_id = op_id;
  return row;
}

inline OutboxRow placed(OutboxRow row, const core::Id16& parent, std::string_view name) {
  row.parent_id = parent;
  row.name = bytes(name);
  return row;
}

inline OutboxRow based(OutboxRow row, std::uint64_t base, std::optional<std::uint8_t> content = std::nullopt) {
  row.base_version = base;
  // Without a content byte the row keeps the hash it had.
  if (content) row.content_hash = hash_of(*content);
  return row;
}

inline OutboxRow content(OutboxRow row, std::uint8_t hash) {
  row.content_hash = hash_of(hash);
  return row;
}

}  // namespace kestrove::sync::engine::test
