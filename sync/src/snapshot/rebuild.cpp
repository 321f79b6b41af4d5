#include "kestrove/sync/snapshot/rebuild.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/append.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/sync/snapshot/snapshot.h"
#include "kestrove/sync/store/tables/pins.h"

namespace kestrove::sync::snapshot {

namespace tables = store::tables;

namespace {

using engine::Level;

std::optional<client::chain::Checkpoint> none_after(const engine::EventSink& events, std::string_view warning) {
  engine::emit(events, Level::Warning, warning);
  return std::nullopt;
}

// Opening the versions is most of a rebuild's cost: a key unwrap and a metadata decryption per version. The rows
// are independent, so a unit with many versions opens them on a few threads, each over its own contiguous range
// of `rows`, writing only its own slots of the result; which thread opened a slot changes nothing in it. A thread
// that cannot be started leaves its range to the calling thread.
constexpr std::size_t kVersionsPerThread = 1024;
constexpr std::size_t kMostOpenThreads = 4;

std::vector<std::optional<OpenedVersion>> open_all(const core::FolderKeyRing& ring, const core::Id16& unit,
                                                   const std::vector<const tables::VersionRow*>& rows) {
  std::vector<std::optional<OpenedVersion>> out(rows.size());
  const auto open_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = open_version(ring, unit, *rows[i]);
  };
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t wanted = std::max<std::size_t>(1, rows.size() / kVersionsPerThread);
  const std::size_t parts = std::min({kMostOpenThreads, hardware, wanted});
  const std::size_t per_part = (rows.size() + parts - 1) / parts;
  std::vector<std::thread> helpers;
  std::vector<std::pair<std::size_t, std::size_t>> left;  // ranges no thread took
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t begin = std::min(rows.size(), part * per_part);
    const std::size_t end = std::min(rows.size(), begin + per_part);
    if (begin == end) continue;
    try {
      helpers.emplace_back(open_range, begin, end);
    } catch (const std::system_error&) {
      left.emplace_back(begin, end);
    }
  }
  open_range(0, std::min(rows.size(), per_part));
  for (const auto& [begin, end] : left) open_range(begin, end);
  for (auto& helper : helpers) helper.join();
  return out;
}

}  // namespace

Result<std::optional<Rows>> read_rows(store::Store& store, const core::Id16& unit,
                                      std::optional<tables::LinkHashes> hashes) {
  return store.with_read([&](store::Connection& connection) -> Result<std::optional<Rows>> {
    auto folder = tables::get_folder(connection, unit);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->has_value() || (*folder)->known_seq == 0 || (*folder)->snapshot.empty()) return std::nullopt;
    Rows rows;
    rows.folder = std::move(**folder);
    if (!hashes) {
      auto read = tables::link_hashes(connection, unit, rows.folder.known_seq);
      if (!read) return std::unexpected(read.error());
      hashes = std::move(*read);
    }
    rows.link_hashes = std::move(hashes->hashes);
    // Complete hashes are exactly the links 1 to the known_seq they were read for; the count ties that to ours.
    rows.complete = hashes->complete && rows.link_hashes.size() == rows.folder.known_seq;
    auto nodes = tables::nodes_in_folder(connection, unit);
    if (!nodes) return std::unexpected(nodes.error());
    rows.nodes = std::move(*nodes);
    for (const auto& node : rows.nodes) {
      auto versions = tables::versions_of(connection, unit, node.node_id);
      if (!versions) return std::unexpected(versions.error());
      rows.versions.emplace(node.node_id, std::move(*versions));
    }
    return rows;
  });
}

std::optional<OpenedVersion> open_version(const core::FolderKeyRing& ring, const core::Id16& unit,
                                          const tables::VersionRow& row) {
  if (row.corrupt && !row.content_corrupt) return std::nullopt;
  std::optional<core::NodeKey> key;
  std::uint32_t generation = 0;
  if (row.appended) {
    if (row.wrapped_node_key.size() != core::append::kAppendedNodeKeySize) return std::nullopt;
    auto peeked = core::hpke::peek_hpke_generation(row.wrapped_node_key);
    if (!peeked) return std::nullopt;
    auto opened = core::append::open_appended_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!opened) return std::nullopt;
    key.emplace(std::move(*opened));
    generation = *peeked;
  } else {
    auto unwrapped = core::node::unwrap_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!unwrapped) return std::nullopt;
    generation = unwrapped->first;
    key.emplace(std::move(unwrapped->second));
  }
  auto meta = core::node::open_node_meta(*key, unit, row.node_id, row.seq, row.meta_blob);
  if (!meta) return std::nullopt;  // the key wipes itself as it goes
  return OpenedVersion{std::move(*key), generation, std::move(*meta)};
}

Result<std::optional<client::chain::Checkpoint>> view_from_rows(store::Store& store, const core::Id16& unit,
                                                                const core::AccountSecret& account,
                                                                const core::Id16& user_id, const client::PinMap& pins,
                                                                const engine::EventSink& events,
                                                                std::optional<tables::LinkHashes> hashes) {
  using Out = std::optional<client::chain::Checkpoint>;
  auto read = read_rows(store, unit, std::move(hashes));
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return Out{};
  Rows& rows = **read;
  if (!rows.complete) return none_after(events, "schakelhashes onvolledig; de eenheid wordt volledig herladen");
  auto decoded = decode(rows.folder.snapshot);
  if (!decoded) return none_after(events, "momentopname onleesbaar; de eenheid wordt volledig herladen");
  const auto& state = decoded->state;
  const auto head = rows.link_hashes.find(rows.folder.known_seq);
  if (state.folder_id != unit || state.anchor_seq != rows.folder.known_seq ||
      state.anchor_hash != rows.folder.known_hash || head == rows.link_hashes.end() ||
      head->second != rows.folder.known_hash) {
    return none_after(events, "momentopname past niet op de bekende kop; volledig herladen");
  }
  auto info = client::api::parse_folder_info(rows.folder.info_json);
  if (!info) return none_after(events, "mapgegevens onleesbaar; de eenheid wordt volledig herladen");
  auto ring = open_ring(unit, state.generation, rows.folder.my_grant, rows.folder.ring_blob, account, user_id, pins);
  if (!ring) return none_after(events, "de sleutelring opent niet uit de rijen; volledig herladen");

  client::chain::FolderView view(unit, std::move(decoded->state), std::move(*ring), std::move(*info));
  view.owners = std::move(decoded->owners);
  view.authors = std::move(decoded->authors);
  view.purged = std::move(decoded->purged);
  view.root_node = decoded->root_node;
  view.ever_shared = decoded->ever_shared;

  // Every version row in node order, opened at once (on a few threads when there are many).
  std::vector<const tables::VersionRow*> all;
  for (const auto& node : rows.nodes) {
    for (const auto& version : rows.versions[node.node_id]) all.push_back(&version);
  }
  auto opens = open_all(view.ring, unit, all);

  std::uint64_t skipped = 0;
  std::size_t next = 0;
  for (const auto& node : rows.nodes) {
    std::vector<client::chain::VersionView> opened;
    auto& stored = rows.versions[node.node_id];
    opened.reserve(stored.size());
    for (auto& version : stored) {
      auto& open = opens[next++];
      if (!open) {
        if (!version.corrupt) ++skipped;
        view.unreadable[node.node_id].push_back({version.seq, version.author, version.author_writer});
        continue;
      }
      // A node keeps its key from version to version, mostly: equal keys share one copy.
      client::chain::SharedNodeKey key;
      if (!opened.empty() && core::secure_equal(opened.back().key->key.data(), open->key.key.data(), 32)) {
        key = opened.back().key;
      } else {
        key = std::make_shared<const core::NodeKey>(std::move(open->key));
      }
      opened.push_back(client::chain::VersionView::make(
          version.seq, static_cast<std::uint64_t>(version.timestamp_ms), std::move(open->meta), std::move(key),
          open->generation, std::move(version.chunk_ids), version.appended, version.author, version.author_writer));
      open.reset();  // the key and metadata were moved out; its wiping husk goes now
    }
    auto built = client::chain::node_view(node.node_id, opened);
    if (!built) {
      ++skipped;
      continue;
    }
    built->meta.name.assign(node.name.begin(), node.name.end());
    built->meta.parent_id = node.parent_id;
    built->version = node.version;
    view.versions.insert_or_assign(node.node_id, std::move(opened));
    if (node.trashed) {
      view.trash.push_back(std::move(*built));
    } else {
      view.nodes.insert_or_assign(node.node_id, std::move(*built));
    }
  }
  if (skipped != 0) {
    const engine::Field fields[] = {{"skipped", std::to_string(skipped)}};
    engine::emit(events, Level::Warning, "versies uit de rijen openden niet", fields);
  }
  return Out{client::chain::Checkpoint{std::move(view), std::move(rows.link_hashes)}};
}

}  // namespace kestrove::sync::snapshot
