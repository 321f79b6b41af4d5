#include "engine/pull/write_loaded.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/membership.h"

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/pins.h"
#include "engine/core/status.h"
#include "snapshot/snapshot.h"
#include "store/tables/bulk.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/marks.h"
#include "store/tables/mounts.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

// The decoded entries are the payload's own copy: their bytes move into the map rather than being copied again.
void add_entries(LinkEntries& out, const client::chain::Link& link, std::vector<core::ContentEntry>& entries,
                 bool appended) {
  for (auto& entry : entries) {
    LinkEntry made;
    made.wrapped_node_key = std::move(entry.wrapped_node_key);
    made.metadata = std::move(entry.meta_blob);
    made.chunk_ids = std::move(entry.chunk_ids);
    made.node_id = entry.node_id;
    made.author = link.change.change.user;
    made.author_writer = link.change.change.writer;
    made.timestamp_ms = link.change.change.time;
    made.appended = appended;
    out.insert_or_assign(std::pair{entry.node_id, link.seq}, std::move(made));
  }
}

// The view's versions of one node, looked up by seq: the last version with a seq, none when there is none. A view
// lists a node's versions in chain order, so a sorted list is searched by halving; one out of order is scanned.
class VersionIndex {
 public:
  explicit VersionIndex(const std::vector<client::chain::VersionView>& versions)
      : versions_(versions), sorted_(std::is_sorted(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
          return a.seq < b.seq;
        })) {}

  const client::chain::VersionView* at(std::uint64_t seq) const {
    if (sorted_) {
      const auto after = std::upper_bound(versions_.begin(), versions_.end(), seq,
                                          [](std::uint64_t wanted, const auto& version) { return wanted < version.seq; });
      if (after == versions_.begin() || std::prev(after)->seq != seq) return nullptr;
      return &*std::prev(after);
    }
    const client::chain::VersionView* found = nullptr;
    for (const auto& version : versions_) {
      if (version.seq == seq) found = &version;
    }
    return found;
  }

 private:
  const std::vector<client::chain::VersionView>& versions_;
  bool sorted_;
};

}  // namespace

namespace {

// The entries of one link with its payload, added to `out` (a later entry with the same key replaces one before).
void add_link_entries(LinkEntries& out, const client::chain::Link& link) {
  const auto kind = link.change.change.kind;
  if (kind == core::kChangeContent) {
    auto payload = core::ContentPayload::decode(*link.payload);
    if (payload) add_entries(out, link, payload->entries, false);
  } else if (kind == core::kChangeAppend) {
    auto payload = core::AppendPayload::decode(*link.payload);
    if (payload) add_entries(out, link, payload->entries, true);
  }
}

}  // namespace

LinkEntries entries_of(std::span<const client::chain::Link> links) {
  LinkEntries out;
  for (const auto& link : links) {
    if (link.payload) add_link_entries(out, link);
  }
  return out;
}

namespace {

// The node row for `view` beside the stored node row and the stored version row of its version (null: none).
// `written_key`, when not null, is the wrapped key this write puts for the view's version: it comes first.
tables::NodeRow row_beside(const core::Id16& unit, const client::chain::NodeView& view, bool trashed, bool corrupt,
                           std::uint32_t wrap_generation, const std::vector<std::uint8_t>* written_key,
                           const tables::NodeRow* stored, const tables::VersionRow* version) {
  tables::NodeRow row;
  row.folder_id = unit;
  row.node_id = view.id;
  row.version = view.version;
  row.parent_id = view.meta->parent_id;
  row.name.assign(view.meta->name.begin(), view.meta->name.end());
  row.kind = view.meta->kind;
  row.size = view.meta->size;
  row.modified_ms = static_cast<std::int64_t>(view.meta->modified_ms);
  row.content_hash = view.meta->content_hash;
  row.flags = view.meta->flags;
  row.chunk_size = view.meta->chunk_size;
  row.chunks.reserve(view.meta->chunks.size());
  for (const auto& chunk : view.meta->chunks) row.chunks.push_back({chunk.block_id, chunk.length});
  row.extra.assign(view.meta->extra.begin(), view.meta->extra.end());
  row.mount = view.mount;
  row.key_generation = view.key_generation;
  row.appended = view.appended;
  row.timestamp_ms = static_cast<std::int64_t>(view.timestamp_ms);
  row.wrap_generation = wrap_generation;
  if (written_key != nullptr) {
    row.wrapped_node_key = *written_key;
  } else if (version != nullptr) {
    row.wrapped_node_key = version->wrapped_node_key;
  } else if (stored != nullptr) {
    row.wrapped_node_key = stored->wrapped_node_key;
  }
  row.trashed = trashed;
  row.corrupt = corrupt || (version != nullptr && version->corrupt);
  if (stored != nullptr) {
    row.policy = stored->policy;
    row.materialized = stored->materialized;
    const bool same_place = stored->parent_id == row.parent_id && stored->name == row.name;
    row.meta_version = stored->meta_version != 0 && same_place ? stored->meta_version : view.version;
  } else {
    row.meta_version = view.version;
  }
  return row;
}

// As node_row, with the wrapped key this write puts for the view's version given directly (null: none).
Result<tables::NodeRow> node_row_with(store::Connection& connection, const core::Id16& unit,
                                      const client::chain::NodeView& view, bool trashed, bool corrupt,
                                      std::uint32_t wrap_generation, const std::vector<std::uint8_t>* written_key) {
  auto stored = tables::get_node(connection, unit, view.id);
  if (!stored) return std::unexpected(stored.error());
  auto version = tables::get_version(connection, unit, view.id, view.version);
  if (!version) return std::unexpected(version.error());
  return row_beside(unit, view, trashed, corrupt, wrap_generation, written_key,
                    stored->has_value() ? &**stored : nullptr, version->has_value() ? &**version : nullptr);
}

}  // namespace

Result<tables::NodeRow> node_row(store::Connection& connection, const core::Id16& unit,
                                 const client::chain::NodeView& view, bool trashed, bool corrupt,
                                 std::uint32_t wrap_generation, const LinkEntries* entries) {
  const std::vector<std::uint8_t>* written_key = nullptr;
  if (entries != nullptr) {
    const auto found = entries->find(std::pair{view.id, view.version});
    if (found != entries->end()) written_key = &found->second.wrapped_node_key;
  }
  return node_row_with(connection, unit, view, trashed, corrupt, wrap_generation, written_key);
}

namespace {

model::FolderStatus busy() { return model::FolderStatus::paused(model::PauseReason::Busy); }

// The re-checks; a status when one fails, none when the write may go on.
Result<std::optional<model::FolderStatus>> recheck(store::WriteTx& tx, std::int64_t now_ms, const WriteInput& input,
                                                   const client::PinMap& pins, const EventSink& events,
                                                   tables::FolderRow& row_out) {
  using Out = std::optional<model::FolderStatus>;
  const auto fail = [&](std::string_view message, model::FolderStatus status) -> Out {
    emit(events, Level::Warning, message);
    return status;
  };
  auto held = tables::holds_lease(tx, input.unit, input.holder, now_ms);
  if (!held) return std::unexpected(held.error());
  if (!*held) return fail("lease verloren tijdens het laden; niets geschreven", busy());
  auto stored = tables::get_folder(tx, input.unit);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::unexpected(SyncError::not_found());
  row_out = std::move(**stored);
  const auto& row = row_out;
  if (input.at_start) {
    if (row.status != input.at_start->code || row.status_detail != input.at_start->detail) {
      return fail("de toestand veranderde tijdens het laden; niets geschreven", busy());
    }
    auto highest = tables::max_tamper_id(tx, input.unit);
    if (!highest) return std::unexpected(highest.error());
    if (static_cast<std::int64_t>(*highest) != input.at_start->highest_tamper_id) {
      return fail("nieuwe knoeimelding tijdens unblock; niets opgeheven", status_of(row));
    }
  } else {
    if (row.tamper) return fail("knoeimelding tijdens het laden; niets geschreven", status_of(row));
    if (std::holds_alternative<model::FolderStatus::Blocked>(column_status(row).value)) {
      return fail("de eenheid is intussen geblokkeerd; niets geschreven", busy());
    }
  }
  if (row.known_seq != input.known_seq) return fail("bekende kop intussen veranderd; niets geschreven", busy());
  for (const auto& [user, pin] : pins) {
    auto now = tables::get_pin(tx, user);
    if (!now) return std::unexpected(now.error());
    const auto then = input.pins_at_start.find(user);
    const bool had = then != input.pins_at_start.end();
    const bool has = now->has_value();
    if (had != has || (had && then->second.account_public_keys != (*now)->account_public_keys)) {
      return fail("een pin is intussen door een ander proces gezet; niets geschreven", busy());
    }
  }
  return Out{};
}

// The node's view and whether it is in the trash; none when the view holds neither.
std::optional<std::pair<const client::chain::NodeView*, bool>> find_node(const client::chain::FolderView& view,
                                                                         const core::Id16& node) {
  if (const auto live = view.nodes.find(node); live != view.nodes.end()) return std::pair{&live->second, false};
  // The trash is in ascending id order: looked up by halving, never scanned per node written.
  const auto trashed = std::lower_bound(view.trash.begin(), view.trash.end(), node,
                                        [](const client::chain::NodeView& held, const core::Id16& wanted) {
                                          return held.id < wanted;
                                        });
  if (trashed != view.trash.end() && trashed->id == node) return std::pair{&*trashed, true};
  return std::nullopt;
}

// The version row this write puts for (node, seq), none when it puts none.
const tables::VersionRow* prepared_version(const PreparedWrite& prepared, const core::Id16& node, std::uint64_t seq) {
  const auto at = std::lower_bound(prepared.versions.begin(), prepared.versions.end(), std::pair{node, seq},
                                   [](const tables::VersionRow& row, const std::pair<core::Id16, std::uint64_t>& key) {
                                     return std::pair{row.node_id, row.seq} < key;
                                   });
  if (at == prepared.versions.end() || at->node_id != node || at->seq != seq) return nullptr;
  return &*at;
}

// Whether the loaded chain gives this account (meta "user_id") a role that writes: owner or editor.
Result<bool> writes_in(store::Connection& connection, const client::chain::FolderView& view) {
  auto user_text = tables::get_meta(connection, kMetaUserId);
  if (!user_text) return std::unexpected(user_text.error());
  const auto user = *user_text ? core::Id16::parse_uuid_text(**user_text) : std::nullopt;
  if (!user) return false;
  const auto member = view.state.members.find(*user);
  return member != view.state.members.end() &&
         (member->second == core::Role::Owner || member->second == core::Role::Editor);
}

// Appends the version rows of one link's entries: node, seq, the entry's bytes, kind and authorship; the rest of
// each row is prepare's. A payload that does not decode adds nothing.
void add_version_rows(std::vector<tables::VersionRow>& rows, const client::chain::Link& link, const core::Id16& unit) {
  const auto add = [&](std::vector<core::ContentEntry>& entries, bool appended) {
    for (auto& entry : entries) {
      tables::VersionRow& row = rows.emplace_back();
      row.folder_id = unit;
      row.node_id = entry.node_id;
      row.seq = link.seq;
      row.meta_blob = std::move(entry.meta_blob);
      row.wrapped_node_key = std::move(entry.wrapped_node_key);
      row.chunk_ids = std::move(entry.chunk_ids);
      row.appended = appended;
      row.author = link.change.change.user;
      row.author_writer = link.change.change.writer;
      row.timestamp_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(
          link.change.change.time, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
  };
  if (!link.payload) return;
  const auto kind = link.change.change.kind;
  if (kind == core::kChangeContent) {
    auto payload = core::ContentPayload::decode(*link.payload);
    if (payload) add(payload->entries, false);
  } else if (kind == core::kChangeAppend) {
    auto payload = core::AppendPayload::decode(*link.payload);
    if (payload) add(payload->entries, true);
  }
}

// The rows in ascending (node, seq), one per key: of rows with the same key (appended in link order) the last is
// kept, as a later entry replaces an earlier one in entries_of.
void sort_version_rows(std::vector<tables::VersionRow>& rows) {
  // Sorted through a permutation of positions (the rows themselves are large): by key, and among equal keys by
  // position, so the last of them is the one kept.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tuple{rows[a].node_id, rows[a].seq, a} < std::tuple{rows[b].node_id, rows[b].seq, b};
  });
  // Position i takes the row at order[i], following each cycle of the permutation once.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    tables::VersionRow held = std::move(rows[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      rows[at] = std::move(rows[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    rows[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
  const auto same_key = [](const tables::VersionRow& a, const tables::VersionRow& b) {
    return a.node_id == b.node_id && a.seq == b.seq;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && same_key(rows[i], rows[i + 1])) continue;  // a later entry replaces it
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

// The rows the writing transaction stores, made from the load and its sorted version rows (the entries'
// metadata, chunk ids and wrapped keys; a node row takes its wrapped key from its version's row).
PreparedWrite prepare(const client::chain::Loaded& loaded, const core::Id16& unit, bool full,
                      std::vector<tables::VersionRow> rows) {
  const auto& view = loaded.view;
  PreparedWrite out;
  out.full = full;
  for (const auto& link : loaded.links) out.hashes.emplace(link.seq, link.hash);
  out.new_links = loaded.links.size();

  // The node rows to write, from the view.
  std::vector<core::Id16> to_write;
  if (full) {
    for (const auto& [node, _] : view.nodes) to_write.push_back(node);
    for (const auto& trashed : view.trash) to_write.push_back(trashed.id);
  } else {
    to_write.assign(loaded.touched.begin(), loaded.touched.end());
  }
  out.nodes.reserve(to_write.size());
  for (const auto& node : to_write) {
    const auto found = find_node(view, node);
    if (!found) continue;
    std::uint32_t wrap_generation = 0;
    if (const auto list = view.versions.find(node); list != view.versions.end() && !list->second.empty()) {
      wrap_generation = list->second.back().wrap_generation;
    }
    const auto& name = found->first->meta->name;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    std::optional<std::string> key = std::move(tables::name_key_of(bytes).key);
    if (*key == name) key.reset();
    out.nodes.push_back({found->first, found->second, wrap_generation, std::move(key)});
  }

  // 3. Versions. Every entry gives its bytes to its version row; a node row takes the wrapped key of its node's
  // current version from that row, so no entry is kept to the write.
  out.versions = std::move(rows);
  std::optional<core::Id16> indexed;  // the rows come grouped by node: one index per node
  std::optional<VersionIndex> index;
  for (auto& version : out.versions) {
    const auto& node = version.node_id;
    const auto seq = version.seq;
    if (indexed != node) {
      indexed = node;
      index.reset();
      if (const auto list = view.versions.find(node); list != view.versions.end()) index.emplace(list->second);
    }
    const client::chain::VersionView* opened = index ? index->at(seq) : nullptr;
    version.wrap_generation = opened != nullptr ? opened->wrap_generation : 0;
    version.purged = view.purged.contains({node, seq});
    version.corrupt = opened == nullptr;
    if (opened == nullptr) {
      out.corrupt.push_back({unit, node});
      const auto current = find_node(view, node);
      if (!current || current->first->version < seq) out.newest_unreadable.insert(node);
    }
  }

  // 9. The folders row's encoded parts.
  out.snapshot = snapshot::encode(view.state, view.root_node, view.ever_shared, view.owners, view.authors, view.purged);
  out.info_json = client::api::write_folder_info(view.info);
  return out;
}

}  // namespace

bool WriteCache::large(const PreparedWrite& prepared) {
  // A node row is a few hundred bytes with its index entries; a version row is mostly its sealed bytes.
  constexpr std::size_t kNodeRowBytes = 256;
  constexpr std::size_t kUsualBytes = std::size_t{kUsualKib} * 1024;
  std::size_t bytes = prepared.nodes.size() * kNodeRowBytes;
  for (const auto& version : prepared.versions) {
    bytes += version.meta_blob.size() + version.wrapped_node_key.size() + version.chunk_ids.size() * 32;
    if (bytes >= kUsualBytes) return true;
  }
  return bytes >= kUsualBytes;
}

WriteCache::WriteCache(store::Connection& connection, const PreparedWrite& prepared) : connection_(connection) {
  if (!large(prepared)) return;
  const std::string pragma = "PRAGMA cache_size = -" + std::to_string(kWriteCacheKib) + ";";
  shrunk_ = connection_.execute_batch(pragma.c_str()).has_value();
}

WriteCache::~WriteCache() {
  if (!shrunk_) return;
  const std::string pragma = "PRAGMA cache_size = -" + std::to_string(kUsualKib) + ";";
  (void)connection_.execute_batch(pragma.c_str());
}

PreparedWrite prepare_write(client::chain::Loaded& loaded, const core::Id16& unit, bool full) {
  // Each payload is decoded once and released: its entries' bytes move on into the rows, never held twice.
  // The rows made so far and the payloads not yet read hold the links' bytes once, with no map between them.
  std::vector<tables::VersionRow> rows;
  for (auto& link : loaded.links) {
    add_version_rows(rows, link, unit);
    link.payload.reset();
  }
  sort_version_rows(rows);
  return prepare(loaded, unit, full, std::move(rows));
}

Result<WriteOutcome> write_loaded(store::WriteTx& tx, std::int64_t now_ms, const WriteInput& input,
                                  const client::PinMap& pins, const client::chain::Loaded& loaded,
                                  const EventSink& events) {
  std::vector<tables::VersionRow> rows;
  for (const auto& link : loaded.links) add_version_rows(rows, link, input.unit);
  sort_version_rows(rows);
  auto prepared = prepare(loaded, input.unit, input.full, std::move(rows));
  return write_loaded(tx, now_ms, input, pins, loaded, prepared, events);
}

Result<WriteOutcome> write_loaded(store::WriteTx& tx, std::int64_t now_ms, const WriteInput& input,
                                  const client::PinMap& pins, const client::chain::Loaded& loaded,
                                  PreparedWrite& prepared, const EventSink& events) {
  tables::FolderRow row;
  auto checked = recheck(tx, now_ms, input, pins, events, row);
  if (!checked) return std::unexpected(checked.error());
  if (*checked) return WriteOutcome{std::move(**checked)};

  const auto& view = loaded.view;
  const auto& unit = input.unit;
  PullReport report;
  report.folder_id = unit;
  // The rows the unit held before this write. Of a kind it held none of (a first pull), a node's stored row is
  // known to be absent, and its version row to be the one this write puts: neither is looked up per node.
  auto held = tables::unit_rows_held(tx, unit);
  if (!held) return std::unexpected(held.error());

  // 1. Feed floor.
  std::uint64_t feed_floor = row.feed_floor;
  if (input.full) {
    auto cursor = tables::feed_cursor(tx);
    if (!cursor) return std::unexpected(cursor.error());
    feed_floor = *cursor;
    if (auto deleted = tables::delete_link_hashes(tx, unit); !deleted) return std::unexpected(deleted.error());
  }
  // 2. Link hashes.
  if (auto put = tables::put_link_hashes_bulk(tx, unit, prepared.hashes); !put) return std::unexpected(put.error());
  report.new_links = prepared.new_links;

  // 3. Versions.
  // A slice at a time, each slice's sealed bytes released once stored, so the pages the write fills take the
  // memory the rows before them held.
  constexpr std::size_t kVersionsPerPut = 16 * tables::kVersionsPerStatement;
  const std::span<tables::VersionRow> versions(prepared.versions);
  for (std::size_t at = 0; at < versions.size(); at += kVersionsPerPut) {
    const auto slice = versions.subspan(at, std::min(kVersionsPerPut, versions.size() - at));
    if (auto put = tables::put_versions(tx, slice); !put) return std::unexpected(put.error());
    for (auto& version : slice) {
      std::vector<std::uint8_t>().swap(version.meta_blob);
      std::vector<tables::Hash32>().swap(version.chunk_ids);
    }
  }
  report.corrupt = prepared.corrupt;
  const auto& newest_unreadable = prepared.newest_unreadable;
  // 4. Corruption found earlier and not yet reported.
  auto unreported = tables::take_unreported_corrupt(tx, unit);
  if (!unreported) return std::unexpected(unreported.error());
  for (const auto& node : *unreported) report.corrupt.push_back({unit, node});
  std::sort(report.corrupt.begin(), report.corrupt.end());
  report.corrupt.erase(std::unique(report.corrupt.begin(), report.corrupt.end()), report.corrupt.end());
  // 5. Purged versions.
  for (const auto& [node, seq] : view.purged) {
    if (auto marked = tables::mark_version_purged(tx, unit, node, seq); !marked) {
      return std::unexpected(marked.error());
    }
  }
  // 6. Nodes. A full write reads the unit's stored node rows in one pass rather than one look-up per node (none
  // is written before it is read: each node is written once); a write into a unit without node rows reads none.
  std::map<core::Id16, tables::NodeRow> stored_nodes;
  if (input.full && held->nodes) {
    auto listed = tables::nodes_in_folder(tx, unit);
    if (!listed) return std::unexpected(listed.error());
    for (auto& stored : *listed) {
      const auto id = stored.node_id;
      stored_nodes.emplace_hint(stored_nodes.end(), id, std::move(stored));
    }
  }
  std::set<core::Id16> changed_mounts;
  // The node rows go to the store a few at a time (each node is written once, so a row not yet written is never
  // read back before it is).
  constexpr std::size_t kNodesPerWrite = 32;
  std::vector<tables::NodeRow> pending;
  std::vector<tables::NameKey> pending_names;  // the name keys of the pending rows, made as they are written
  std::vector<const tables::NameKey*> pending_keys;
  pending.reserve(kNodesPerWrite);
  pending_names.reserve(kNodesPerWrite);  // never beyond: the pointers to them stay valid
  pending_keys.reserve(kNodesPerWrite);
  const auto flush = [&]() -> Result<void> {
    auto put = tables::upsert_nodes(tx, pending, pending_keys);
    pending.clear();
    pending_names.clear();
    pending_keys.clear();
    return put;
  };
  // So do their feed rows, in the nodes' order; the report's cursors are filled in as they are handed out.
  constexpr std::size_t kFeedRowsPerWrite = 200;
  std::vector<tables::FeedAppend> pending_feed;
  pending_feed.reserve(kFeedRowsPerWrite);
  const auto flush_feed = [&]() -> Result<void> {
    auto cursors = tables::append_feed_rows(tx, unit, pending_feed);
    if (!cursors) return std::unexpected(cursors.error());
    const std::size_t first = report.touched.size() - pending_feed.size();
    for (std::size_t i = 0; i < cursors->size(); ++i) report.touched[first + i].cursor = (*cursors)[i];
    pending_feed.clear();
    return {};
  };
  // Every node written reports one change: the room for them is taken once, not doubled along the way.
  report.touched.reserve(prepared.nodes.size());
  // The removal links of the trashed nodes, recorded after the loop.
  std::vector<std::pair<core::Id16, std::int64_t>> removals;
  for (auto& [node_view, trashed, wrap_generation, name_key] : prepared.nodes) {
    const auto& node = node_view->id;
    const bool corrupt = newest_unreadable.contains(node);
    Result<tables::NodeRow> made;
    const tables::NodeRow* stored = nullptr;
    // The wrapped key this write puts for the node's version, from its prepared version row.
    const tables::VersionRow* written = prepared_version(prepared, node, node_view->version);
    const std::vector<std::uint8_t>* written_key = written != nullptr ? &written->wrapped_node_key : nullptr;
    if (input.full || !held->nodes) {
      if (const auto found = stored_nodes.find(node); found != stored_nodes.end()) stored = &found->second;
      std::optional<tables::VersionRow> read;
      const tables::VersionRow* version = nullptr;
      if (held->versions) {
        auto got = tables::get_version(tx, unit, node, node_view->version);
        if (!got) return std::unexpected(got.error());
        read = std::move(*got);
        version = read ? &*read : nullptr;
      } else {
        version = written;
      }
      made = row_beside(unit, *node_view, trashed, corrupt, wrap_generation, written_key, stored, version);
    } else {
      made = node_row_with(tx, unit, *node_view, trashed, corrupt, wrap_generation, written_key);
    }
    if (!made) return std::unexpected(made.error());
    if (!trashed) {
      if (held->trash_removals) {
        if (auto cleared = tables::set_trash_removal(tx, unit, node, std::nullopt); !cleared) {
          return std::unexpected(cleared.error());
        }
      }
    } else if (const auto at = view.trashed_at.find(node); at != view.trashed_at.end()) {
      removals.emplace_back(node, static_cast<std::int64_t>(at->second));
    }
    if (made->mount) {
      std::optional<tables::NodeRow> read;
      if (!input.full && held->nodes) {
        auto old = tables::get_node(tx, unit, node);
        if (!old) return std::unexpected(old.error());
        read = std::move(*old);
        stored = read ? &*read : nullptr;
      }
      if (stored == nullptr || stored->trashed != made->trashed || stored->mount != made->mount) {
        changed_mounts.insert(*made->mount);
      }
    }
    const auto version = made->version;
    pending.push_back(std::move(*made));
    const auto& name = node_view->meta->name;
    pending_names.push_back({name, name_key ? std::move(*name_key) : name});
    pending_keys.push_back(&pending_names.back());
    if (pending.size() == kNodesPerWrite) {
      if (auto put = flush(); !put) return std::unexpected(put.error());
    }
    pending_feed.push_back({node, trashed ? tables::kFeedDeleted : tables::kFeedUpdated, version});
    report.touched.push_back(
        {{unit, node}, trashed ? ItemChange::Kind::Deleted : ItemChange::Kind::Updated, version, 0});
    if (pending_feed.size() == kFeedRowsPerWrite) {
      if (auto put = flush_feed(); !put) return std::unexpected(put.error());
    }
  }
  if (auto put = flush(); !put) return std::unexpected(put.error());
  if (auto put = flush_feed(); !put) return std::unexpected(put.error());
  if (auto set = tables::set_trash_removals(tx, unit, removals); !set) return std::unexpected(set.error());
  // 7. A full reload drops the nodes the chain no longer has. A unit that held no node rows before this write holds
  // only the ones just written from the view: nothing to drop, and its node ids are not read back.
  if (input.full && held->nodes) {
    // The view names the nodes to keep (live or in the trash), looked up by key: no set of them beside it.
    auto removed = tables::delete_nodes_not_kept(
        tx, unit, [&](const core::Id16& node) { return find_node(view, node).has_value(); });
    if (!removed) return std::unexpected(removed.error());
    if (!removed->empty()) {
      const Field fields[] = {{"removed", std::to_string(removed->size())}};
      emit(events, Level::Info, "knopen weg na volledig herladen", fields);
      for (const auto& node : *removed) {
        if (auto cursor = tables::append_feed(tx, unit, node, tables::kFeedDeleted, 0); !cursor) {
          return std::unexpected(cursor.error());
        }
      }
    }
  }
  // 8. Mount points whose target changed.
  for (const auto& mounted : changed_mounts) {
    auto points = tables::mount_points_of(tx, mounted);
    if (!points) return std::unexpected(points.error());
    if (points->empty()) continue;
    if (auto noted = tables::note_tree_changed(tx, mounted); !noted) return std::unexpected(noted.error());
  }
  // 9. The folders row.
  const bool first_pull = row.snapshot.empty();
  const auto ok = model::encode_status(model::FolderStatus::ok());
  tables::FolderRow next = row;
  next.known_seq = view.state.anchor_seq;
  next.known_hash = view.state.anchor_hash;
  next.snapshot = prepared.snapshot;
  next.ring_blob.assign(view.info.ring_blob.begin(), view.info.ring_blob.end());
  if (loaded.grant) next.my_grant.assign(loaded.grant->begin(), loaded.grant->end());
  next.info_json = prepared.info_json;
  next.status = ok.code;
  next.status_detail = ok.detail;
  next.last_pull_ms = now_ms;
  next.next_retry_ms = std::nullopt;
  if (!loaded.links.empty()) next.published_seq = view.state.anchor_seq;
  next.feed_floor = feed_floor;
  if (input.at_start) next.tamper = std::nullopt;
  if (next.pull_count < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ++next.pull_count;
  // A refused write marked the unit read-only; once the loaded chain shows this account writing again, the mark
  // goes (through the rights watch below, so the unit's items are listed as writable again).
  if (row.read_only) {
    auto writes = writes_in(tx.connection(), view);
    if (!writes) return std::unexpected(writes.error());
    if (*writes) {
      next.read_only = false;
      emit(events, Level::Info, "weer schrijfbaar; alleen-lezen opgeheven");
    }
  }
  if (input.full) {
    if (auto put = tables::upsert_folder(tx, next); !put) return std::unexpected(put.error());
    if (auto noted = tables::note_mounts_of(tx, unit); !noted) return std::unexpected(noted.error());
  } else {
    auto put = tables::with_rights(
        tx, unit, [&](store::WriteTx& inner) { return tables::upsert_folder(inner, next); }, read_only_rule());
    if (!put) return std::unexpected(put.error());
    if (first_pull) {
      if (auto noted = tables::note_mounts_of(tx, unit); !noted) return std::unexpected(noted.error());
    }
  }
  // 10. Pins.
  for (const auto& [user, pin] : pins) {
    auto made = pin_to_row(user, pin);
    const auto then = input.pins_at_start.find(user);
    if (then != input.pins_at_start.end() && then->second == made) continue;
    if (auto put = tables::put_pin(tx, made); !put) return std::unexpected(put.error());
  }
  // 11. The lease.
  if (!input.keep_lease) {
    if (auto released = release_for(tx, input.hold, unit, input.holder); !released) {
      return std::unexpected(released.error());
    }
  }
  return WriteOutcome{std::move(report)};
}

}  // namespace kestrove::sync::engine
