/*
 * Builds the node row to store for a unit by merging a chain view with what the database already
 * holds. entries_of decodes the content and append payloads of a run of links into a map keyed by
 * node id and link seq, and node_row looks a view up there by its id and version, so a version has
 * to equal the seq of the link that made it. Nothing is written here: node_row only reads through
 * the connection and hands the finished row back.
 */
#include "kestrove/sync/engine/write_loaded.h"

#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

void add_entries(LinkEntries& out, const client::chain::Link& link, std::span<const core::ContentEntry> entries,
                 bool appended) {
  for (const auto& entry : entries) {
    LinkEntry made;
    made.wrapped_node_key.assign(entry.wrapped_node_key.begin(), entry.wrapped_node_key.end());
    made.metadata.assign(entry.meta_blob.begin(), entry.meta_blob.end());
    made.chunk_ids = entry.chunk_ids;
    made.node_id = entry.node_id;
    made.author = link.change.change.user;
    made.author_writer = link.change.change.writer;
    made.timestamp_ms = link.change.change.time;
    made.appended = appended;
    // A node listed twice in one payload keeps its last entry; the same node in a link with
    // another seq gets its own.
    out.insert_or_assign(std::pair{entry.node_id, link.seq}, std::move(made));
  }
}

}  // namespace

LinkEntries entries_of(std::span<const client::chain::Link> links) {
  LinkEntries out;
  for (const auto& link : links) {
    // Links without a payload, of another kind or with an undecodable payload add nothing and
    // raise no error, so callers must expect gaps in the map.
    if (!link.payload) continue;
    const auto kind = link.change.change.kind;
    if (kind == core::kChangeContent) {
      auto payload = core::ContentPayload::decode(*link.payload);
      if (payload) add_entries(out, link, payload->entries, false);
    } else if (kind == core::kChangeAppend) {
      auto payload = core::AppendPayload::decode(*link.payload);
      if (payload) add_entries(out, link, payload->entries, true);
    }
  }
  return out;
}

Result<tables::NodeRow> node_row(store::Connection& connection, const core::Id16& unit,
                                 const client::chain::NodeView& view, bool trashed, bool corrupt,
                                 std::uint32_t wrap_generation, const LinkEntries* entries) {
  auto stored = tables::get_node(connection, unit, view.id);
  if (!stored) return std::unexpected(stored.error());
  auto version = tables::get_version(connection, unit, view.id, view.version);
  if (!version) return std::unexpected(version.error());

  tables::NodeRow row;
  row.folder_id = unit;
  row.node_id = view.id;
  row.version = view.version;
  row.parent_id = view.meta.parent_id;
  row.name.assign(view.meta.name.begin(), view.meta.name.end());
  row.kind = view.meta.kind;
  row.size = view.meta.size;
  row.modified_ms = static_cast<std::int64_t>(view.meta.modified_ms);
  row.content_hash = view.meta.content_hash;
  row.flags = view.meta.flags;
  row.chunk_size = view.meta.chunk_size;
  row.chunks.reserve(view.meta.chunks.size());
  for (const auto& chunk : view.meta.chunks) row.chunks.push_back({chunk.block_id, chunk.length});
  row.extra.assign(view.meta.extra.begin(), view.meta.extra.end());
  row.mount = view.mount;
  row.key_generation = view.key_generation;
  row.appended = view.appended;
  row.timestamp_ms = static_cast<std::int64_t>(view.timestamp_ms);
  row.wrap_generation = wrap_generation;
  const LinkEntry* entry = nullptr;
  if (entries != nullptr) {
    const auto found = entries->find(std::pair{view.id, view.version});
    if (found != entries->end()) entry = &found->second;
  }
  // The link's own key wins, then the one stored for this exact version, then that of the node's
  // current row, which may belong to another version. With none of them the key stays empty.
  if (entry != nullptr) {
    row.wrapped_node_key = entry->wrapped_node_key;
  } else if (version->has_value()) {
    row.wrapped_node_key = (*version)->wrapped_node_key;
  } else if (stored->has_value()) {
    row.wrapped_node_key = (*stored)->wrapped_node_key;
  }
  row.trashed = trashed;
  // A version once stored as corrupt stays so, even when the caller passes false.
  row.corrupt = corrupt || (version->has_value() && (*version)->corrupt);
  if (stored->has_value()) {
    const auto& old = **stored;
    // The view has no policy or materialized state, so both must be carried over or an update
    // would reset them.
    row.policy = old.policy;
    row.materialized = old.materialized;
    const bool same_place = old.parent_id == row.parent_id && old.name == row.name;
    // Holds the version that last changed the name or parent. With 4 stored and a view at version
    // 7, an unchanged place keeps 4 and a rename or move gives 7; a stored 0 counts as unset and
    // also gives 7.
    row.meta_version = old.meta_version != 0 && same_place ? old.meta_version : view.version;
  } else {
    row.meta_version = view.version;
  }
  return row;
}

}  // namespace kestrove::sync::engine
