/*
 * Builds the in-memory picture of a folder: versions of each node, the current view of a node, and
 * the names shown for them. A link with its decrypted metadata and key becomes a VersionView, and
 * node_view condenses a list of those into one NodeView based on the last. Metadata and keys are
 * shared between views to avoid copies, with a private copy made on edit. The closing functions
 * devise names for restored and conflicting files.
 */
#include "kestrove/client/chain/view.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrove/client/io.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client::chain {
namespace {

Hash32 digest_of(const core::NodeKey& key) { return core::crypto::blake3(key.key.view()); }

// UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) { return core::utf8::decode_lossy(bytes); }

}  // namespace

SharedMeta::SharedMeta(core::NodeMeta meta) : meta_(std::make_shared<core::NodeMeta>(std::move(meta))) {}

// Points this handle at a new object instead of overwriting the old one, so other handles keep the
// metadata they had.
SharedMeta& SharedMeta::operator=(core::NodeMeta meta) {
  meta_ = std::make_shared<core::NodeMeta>(std::move(meta));
  return *this;
}

// Copy on write: with two handles on the same metadata the count is 2, so the caller gets a fresh
// copy to change and the other handle sees no difference.
core::NodeMeta& SharedMeta::edit() {
  // A count of one is this handle alone: no other holder can start sharing it meanwhile except through it.
  if (!meta_ || meta_.use_count() != 1) meta_ = std::make_shared<core::NodeMeta>(**this);
  return *meta_;
}

const core::NodeMeta& SharedMeta::empty() {
  static const core::NodeMeta kEmpty;
  return kEmpty;
}

// The list is owned through a unique_ptr, so a copy has to duplicate it. Null stays null, which
// means the ids follow from the metadata.
ChunkIds::ChunkIds(const ChunkIds& other)
    : own_(other.own_ ? std::make_unique<const std::vector<core::BlockId>>(*other.own_) : nullptr) {}

ChunkIds& ChunkIds::operator=(const ChunkIds& other) {
  // The copy is complete before anything is replaced, so a failed allocation leaves this object
  // intact.
  if (this != &other) *this = ChunkIds(other);
  return *this;
}

// Stores a list only when it differs from the block ids in the metadata, order included. A null
// list therefore has meaning only beside that same metadata, which must also be the one handed to
// "of".
void ChunkIds::set(const core::NodeMeta& meta, std::vector<core::BlockId> ids) {
  const bool derived = std::ranges::equal(meta.chunks, ids, {}, &core::ChunkEntry::block_id);
  own_ = derived ? nullptr : std::make_unique<const std::vector<core::BlockId>>(std::move(ids));
}

std::vector<core::BlockId> ChunkIds::of(const core::NodeMeta& meta) const {
  if (own_) return *own_;
  std::vector<core::BlockId> ids;
  ids.reserve(meta.chunks.size());
  for (const auto& chunk : meta.chunks) ids.push_back(chunk.block_id);
  return ids;
}

Hash32 VersionView::key_digest() const { return key ? digest_of(*key) : Hash32{}; }

VersionView VersionView::make(std::uint64_t seq, std::uint64_t timestamp_ms, core::NodeMeta meta, SharedNodeKey key,
                              std::uint32_t wrap_generation, std::vector<core::BlockId> chunk_ids, bool appended,
                              const core::Id16& author, const core::Id16& author_writer) {
  VersionView version;
  version.meta = std::move(meta);
  version.key = std::move(key);
  // Set after the metadata, because ChunkIds::set judges the ids against the chunks found there.
  version.set_chunk_ids(std::move(chunk_ids));
  version.seq = seq;
  version.timestamp_ms = timestamp_ms;
  version.author = author;
  version.author_writer = author_writer;
  version.wrap_generation = wrap_generation;
  version.appended = appended;
  return version;
}

VersionView version_view(const Link& link, std::vector<core::BlockId> chunk_ids, core::NodeMeta meta,
                         core::NodeKey key, std::uint32_t wrap_generation, bool appended) {
  auto shared = std::make_shared<const core::NodeKey>(std::move(key));
  const auto& change = link.change.change;
  return VersionView::make(link.seq, change.time, std::move(meta), std::move(shared), wrap_generation,
                           std::move(chunk_ids), appended, change.user, change.writer);
}

std::string NodeView::name() const { return io::sanitize(lossy_utf8(meta->name)); }

// Versions must be ordered oldest to newest, since the last one supplies the current state. An
// empty list gives no view.
std::optional<NodeView> node_view(const core::Id16& id, const std::vector<VersionView>& versions) {
  if (versions.empty()) return std::nullopt;
  const VersionView& last = versions.back();
  NodeView view;
  view.meta = last.meta;
  view.key = last.key;
  view.chunk_list = last.chunk_list;  // beside the same metadata
  view.id = id;
  view.version = last.seq;
  view.timestamp_ms = last.timestamp_ms;
  view.appended = last.appended;
  view.key_generation = last.wrap_generation;
  const Hash32 last_digest = last.key_digest();
  // Looks for the lowest wrap generation under which the current key was already in use. If
  // generations 1, 2 and 3 occur and the last version shares its key with 2 but not with 1, the
  // result is 2.
  for (const auto& version : versions) {
    if (version.wrap_generation >= view.key_generation) continue;
    // Comparing pointers first saves a hash when versions share one key object; the digest catches
    // equal keys held in separate objects.
    if (version.key == last.key || version.key_digest() == last_digest) {
      view.key_generation = version.wrap_generation;
    }
  }
  if (view.meta->kind == core::NodeMeta::kKindFolder) {
    auto target = core::node::extra::mount_target(view.meta->extra);
    if (target) view.mount = *target;
  }
  return view;
}

FolderView::FolderView(const core::Id16& folder, core::FolderState chain_state, core::FolderKeyRing key_ring,
                       api::FolderInfo folder_info)
    : state(std::move(chain_state)), ring(std::move(key_ring)), info(std::move(folder_info)), folder_id(folder) {}

// Empty when there is no root node or the root is not among the loaded nodes; FolderView::name
// then shows a placeholder.
std::optional<std::string> unit_name(const FolderView& view) {
  if (!view.root_node) return std::nullopt;
  const auto found = view.nodes.find(*view.root_node);
  if (found == view.nodes.end()) return std::nullopt;
  return found->second.name();
}

std::string FolderView::name() const {
  auto name = unit_name(*this);
  return name ? std::move(*name) : std::string("(naamloos)");
}

// Tries "a.txt", "a.txt (hersteld)", "a.txt (hersteld 2)" and so on; the suffix follows the
// extension. The loop ends only once is_free accepts a candidate.
std::string restored_name(std::string_view name, const std::function<bool(std::string_view)>& is_free) {
  std::string candidate(name);
  if (is_free(candidate)) return candidate;
  candidate = std::string(name) + " (hersteld)";
  for (std::uint64_t n = 2; !is_free(candidate); ++n) {
    candidate = std::string(name) + " (hersteld " + std::to_string(n) + ")";
  }
  return candidate;
}

// Puts the suffix before the extension: "plan.txt" with "x", "y" and 2 gives "plan (conflict van
// x, y, 2).txt". For n of 0 or 1 the number is left out.
std::string conflict_name(std::string_view name, std::string_view a, std::string_view b, std::uint32_t n) {
  std::string_view stem = name;
  std::string_view extension;
  const auto dot = name.rfind('.');
  // A dot in first position does not start an extension, so ".profile" is all stem. The last dot
  // decides, so "a.tar.gz" splits into "a.tar" and ".gz".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string out(stem);
  out += " (conflict van ";
  out += a;
  out += ", ";
  out += b;
  if (n >= 2) {
    out += ", ";
    out += std::to_string(n);
  }
  out += ")";
  out += extension;
  return out;
}

}  // namespace kestrove::client::chain
