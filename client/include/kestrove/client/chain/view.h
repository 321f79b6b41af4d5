// A unit's tree as the chain loader leaves it: one FolderView per unit at one verified anchor, holding the
// replayed chain state, the opened key ring, every readable version of every node, the current form of each node
// (NodeView), what did not open, the owner history, the chain's authors, the trash and the root folder.
//
// Views are plain values with one owner; shared are only the node key and the immutable metadata (SharedMeta),
// which versions and node views hold through shared handles (their counts are safe to change from any thread; the
// key is wiped when the last holder lets go). A file's chunk ids are read from its metadata (ChunkIds holds a list
// of its own only where it differs). A FolderView holds a key ring: move-only. Names written by others are
// outside input: they are shown through name() (sanitised) and never turned into a path here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain {

using Hash32 = core::Hash32;
using SharedNodeKey = std::shared_ptr<const core::NodeKey>;

// One verified link of a unit's chain: its decoded signed change, the payload as the server sent it (none when
// it sent none), its position and its change hash.
struct Link {
  std::optional<core::Bytes> payload;
  core::SignedChange change;
  std::uint64_t seq = 0;
  Hash32 hash{};

  friend bool operator==(const Link&, const Link&) = default;
};

// A node's metadata as a view holds it: immutable and shared, so that a node's current form and the version it
// comes from hold one copy. Reads go through * and ->; edit() gives a copy of its own first when the metadata is
// shared (copy on write), so a change never shows in another holder. Empty metadata when none was set. Compared
// by value.
class SharedMeta {
 public:
  SharedMeta() = default;
  SharedMeta(core::NodeMeta meta);  // NOLINT: metadata is held as it is given
  SharedMeta& operator=(core::NodeMeta meta);

  const core::NodeMeta& operator*() const { return meta_ ? *meta_ : empty(); }
  const core::NodeMeta* operator->() const { return &**this; }
  operator const core::NodeMeta&() const { return **this; }  // NOLINT: reads as the metadata it holds
  // The metadata to change, held by this handle alone.
  core::NodeMeta& edit();

  friend bool operator==(const SharedMeta& a, const SharedMeta& b) { return *a == *b; }
  friend bool operator==(const SharedMeta& a, const core::NodeMeta& b) { return *a == b; }

 private:
  static const core::NodeMeta& empty();
  std::shared_ptr<core::NodeMeta> meta_;
};

// The chunk ids a version or a node holds beside its metadata. A file's ids are its metadata's chunk list (the
// applier refuses a file whose ids differ), so a list of its own is kept only where it differs from the
// metadata's when it is set (a folder's, a stored row's that does not match); otherwise the ids are read from the
// metadata and cost one empty pointer. Copies hold copies of their own.
class ChunkIds {
 public:
  ChunkIds() = default;
  ChunkIds(const ChunkIds& other);
  ChunkIds& operator=(const ChunkIds& other);
  ChunkIds(ChunkIds&&) noexcept = default;
  ChunkIds& operator=(ChunkIds&&) noexcept = default;
  ~ChunkIds() = default;

  // Holds `ids` as the ids beside `meta`.
  void set(const core::NodeMeta& meta, std::vector<core::BlockId> ids);
  // The ids beside `meta`: the list of its own, or else the metadata's chunk list.
  std::vector<core::BlockId> of(const core::NodeMeta& meta) const;
  // Whether a list of its own is held.
  bool own() const { return own_ != nullptr; }

 private:
  std::unique_ptr<const std::vector<core::BlockId>> own_;
};

// One readable version of one node.
struct VersionView {
  SharedMeta meta;
  SharedNodeKey key;
  // The ids beside `meta`; set with set_chunk_ids once the metadata is set, and change a file's chunk list only
  // through a new version.
  ChunkIds chunk_list;
  std::uint64_t seq = 0;
  std::uint64_t timestamp_ms = 0;
  core::Id16 author;
  core::Id16 author_writer;
  // The generation under which the key was delivered: the ring generation of its wrapping, or, appended, the
  // generation its sealed form names.
  std::uint32_t wrap_generation = 0;
  bool appended = false;

  // The version's chunk ids, in the order of its chunks.
  std::vector<core::BlockId> chunk_ids() const { return chunk_list.of(*meta); }
  void set_chunk_ids(std::vector<core::BlockId> ids) { chunk_list.set(*meta, std::move(ids)); }
  // BLAKE3 of the node key's 32 bytes (zeros without a key); node_view compares keys by it.
  Hash32 key_digest() const;

  // The snapshot rebuild's constructor: stores the arguments.
  static VersionView make(std::uint64_t seq, std::uint64_t timestamp_ms, core::NodeMeta meta, SharedNodeKey key,
                          std::uint32_t wrap_generation, std::vector<core::BlockId> chunk_ids, bool appended,
                          const core::Id16& author, const core::Id16& author_writer);
};

// The version read from `link`: seq, time and authors from the link, the key moved into a new shared handle.
VersionView version_view(const Link& link, std::vector<core::BlockId> chunk_ids, core::NodeMeta meta,
                         core::NodeKey key, std::uint32_t wrap_generation, bool appended);

// The current form of one node, from its latest readable version.
struct NodeView {
  // The latest version's, shared with it; placement of appended files may change parent_id and name (then the
  // node holds a copy of its own).
  SharedMeta meta;
  SharedNodeKey key;
  // The latest version's ids beside `meta` (as VersionView::chunk_list).
  ChunkIds chunk_list;
  core::Id16 id;
  std::uint64_t version = 0;
  std::uint64_t timestamp_ms = 0;
  // The lowest wrap generation among the versions whose key equals the latest version's key.
  std::uint32_t key_generation = 0;
  // For a folder: the unit mounted at it; none for other kinds, no mount, or an extra field that does not parse.
  std::optional<core::Id16> mount;
  bool appended = false;

  // The node's chunk ids, in the order of its chunks.
  std::vector<core::BlockId> chunk_ids() const { return chunk_list.of(*meta); }
  void set_chunk_ids(std::vector<core::BlockId> ids) { chunk_list.set(*meta, std::move(ids)); }
  // The name for display: UTF-8 with invalid sequences as U+FFFD, then io::sanitize.
  std::string name() const;
};

// Nothing for an empty list; otherwise the view of the list's last version.
std::optional<NodeView> node_view(const core::Id16& id, const std::vector<VersionView>& versions);

// A version that did not open: the link that carried it and who wrote it.
struct UnreadableVersion {
  std::uint64_t seq = 0;
  core::Id16 author;
  core::Id16 author_writer;

  friend bool operator==(const UnreadableVersion&, const UnreadableVersion&) = default;
};

// What the applier (apply.h) derives from a view's nodes to apply later links without going over every node: the
// appended nodes by parent and the names regular nodes hold. Private to the applier.
struct TreeIndex;

// Invariants: a node id is in at most one of `nodes` and `trash`; every node of both has a non-empty list in
// `versions` and was built from it; `root_node`, when set, names a member of `nodes`.
struct FolderView {
  FolderView(const core::Id16& folder, core::FolderState chain_state, core::FolderKeyRing key_ring,
             api::FolderInfo folder_info);
  FolderView(FolderView&&) noexcept = default;
  FolderView& operator=(FolderView&&) noexcept = default;

  core::FolderState state;
  core::FolderKeyRing ring;
  std::map<core::Id16, NodeView> nodes;
  std::vector<NodeView> trash;  // ascending node id
  std::map<core::Id16, std::vector<VersionView>> versions;
  std::map<core::Id16, std::vector<UnreadableVersion>> unreadable;
  api::FolderInfo info;
  std::vector<core::Id16> owners;  // genesis owner first
  std::set<core::Id16> authors;
  std::set<std::pair<core::Id16, std::uint64_t>> purged;
  std::map<core::Id16, std::uint64_t> trashed_at;
  core::Id16 folder_id;
  std::optional<core::Id16> root_node;
  bool ever_shared = false;
  // Not part of the view's value: set and kept up by the applier alone, made again when absent or when it no
  // longer matches the view's sizes and root. Moves with the view.
  std::shared_ptr<TreeIndex> tree_index;

  // The root folder's NodeView::name, or "(naamloos)".
  std::string name() const;
};

// The unit's name for messages: the root's NodeView::name when the root is set and live, else none.
std::optional<std::string> unit_name(const FolderView& view);

// The name under which an item comes back from the trash: `name` when free, else "name (hersteld)", then
// "name (hersteld 2)", "name (hersteld 3)", …, the first that `is_free` accepts.
// Requires: `is_free` accepts some candidate.
std::string restored_name(std::string_view name, const std::function<bool(std::string_view)>& is_free);

// The name of a conflict copy: "stem (conflict van a, b).ext", with ", n" added for n of 2 or more.
std::string conflict_name(std::string_view name, std::string_view a, std::string_view b, std::uint32_t n);

}  // namespace kestrove::client::chain
