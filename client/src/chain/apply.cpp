#include "kestrove/client/chain/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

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

bool chunks_match(const core::NodeMeta& meta, const std::vector<core::BlockId>& ids) {
  if (meta.chunks.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (meta.chunks[i].block_id != ids[i]) return false;
  }
  return true;
}

bool is_plain_folder(const NodeView& view) {
  return view.meta.kind == core::NodeMeta::kKindFolder && !view.mount && !view.appended;
}

// "%d-%m-%Y" of the UTC day of `ms`, or "" when that day is past what the calendar type holds.
std::string date_of(std::uint64_t ms) {
  using namespace std::chrono;
  constexpr std::uint64_t kMsPerDay = 86'400'000;
  const std::uint64_t day = ms / kMsPerDay;
  // Beyond the year 9999 the four-digit pattern no longer describes the date.
  constexpr std::uint64_t kLastDay = 2'932'896;  // 9999-12-31
  if (day > kLastDay) return {};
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
    if (previous == UINT64_MAX || item.seq != previous + 1) return refuse();
    if (change->change.seq != item.seq) return refuse();
    if (change->change.folder != folder) return refuse();
    const auto hash = core::chain::change_hash(*change);
    if (!std::ranges::equal(hash, item.hash)) return refuse();
    links.push_back(Link{item.payload, std::move(*change), item.seq, hash});
    previous = item.seq;
  }
  return links;
}

std::map<core::Id16, ContentApplier::Placement> ContentApplier::placement_of(const FolderView& view) {
  std::map<core::Id16, Placement> out;
  for (const auto& [id, node] : view.nodes) out[id] = Placement{node.meta.parent_id, node.meta.name, node.version, false};
  for (const auto& node : view.trash) out[node.id] = Placement{node.meta.parent_id, node.meta.name, node.version, true};
  return out;
}

ContentApplier::ContentApplier(FolderView& view) : view_(view), before_(placement_of(view)), old_root_(view.root_node) {
  for (const auto& node : view.trash) trash_set_.insert(node.id);
}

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
    const auto unreadable = [&] {
      ++skipped_;
      view_.unreadable[entry.node_id].push_back(UnreadableVersion{link.seq, change.user, change.writer});
    };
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
    if (meta->kind == core::NodeMeta::kKindFile && !chunks_match(*meta, entry.chunk_ids)) {
      unreadable();
      continue;
    }
    trash_set_.erase(entry.node_id);
    view_.trashed_at.erase(entry.node_id);
    view_.versions[entry.node_id].push_back(version_view(link, std::move(entry.chunk_ids), std::move(*meta),
                                                         std::move(key->second), key->first, false));
  }
  for (const auto& id : payload->trashed) {
    const auto found = view_.versions.find(id);
    if (found == view_.versions.end() || found->second.empty()) continue;
    trash_set_.insert(id);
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
    const auto existing = view_.versions.find(entry.node_id);
    if ((existing != view_.versions.end() && !existing->second.empty()) || entry.seq != link.seq ||
        entry.wrapped_node_key.size() != core::append::kAppendedNodeKeySize) {
      ++skipped_;
      continue;
    }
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
    if (!meta || !core::node::verify_chunks(*meta) || meta->kind != core::NodeMeta::kKindFile ||
        !chunks_match(*meta, entry.chunk_ids)) {
      ++skipped_;
      continue;
    }
    view_.versions[entry.node_id].push_back(
        version_view(link, std::move(entry.chunk_ids), std::move(*meta), std::move(*key), *generation, true));
  }
}

Touched ContentApplier::finish(Io& io) {
  if (skipped_ > 0) {
    io.err("Let op: " + std::to_string(skipped_) +
           " onderdeel/onderdelen van deze map konden niet worden gelezen en zijn overgeslagen.");
  }

  std::map<core::Id16, NodeView> nodes;
  std::vector<NodeView> trash;
  std::map<core::Id16, std::uint64_t> created;
  for (const auto& [id, list] : view_.versions) {
    auto node = node_view(id, list);
    if (!node) continue;
    created[id] = list.front().seq;
    if (trash_set_.contains(id)) {
      trash.push_back(std::move(*node));
    } else {
      nodes.emplace(id, std::move(*node));
    }
  }
  const auto order = [&](const core::Id16& id) { return std::make_pair(created.at(id), id); };

  std::optional<core::Id16> root;
  for (const auto& [id, node] : nodes) {
    if (node.meta.kind != core::NodeMeta::kKindFolder || node.meta.parent_id || node.mount || node.appended) continue;
    if (!root || order(id) < order(*root)) root = id;
  }

  if (root) {
    const auto place = [&](NodeView& node) {
      if (!node.appended) return;
      if (node.meta.parent_id) {
        const auto parent = nodes.find(*node.meta.parent_id);
        if (parent != nodes.end() && is_plain_folder(parent->second)) return;
      }
      node.meta.parent_id = root;
    };
    for (auto& [id, node] : nodes) place(node);
    for (auto& node : trash) place(node);

    using Slot = std::pair<std::optional<core::Id16>, std::string>;
    std::set<Slot> regular;
    std::vector<core::Id16> in_order;
    in_order.reserve(nodes.size());
    for (const auto& [id, node] : nodes) {
      in_order.push_back(id);
      if (!node.appended) regular.emplace(node.meta.parent_id, node.meta.name);
    }
    std::ranges::sort(in_order, [&](const core::Id16& a, const core::Id16& b) { return order(a) < order(b); });
    std::set<Slot> claimed;
    const auto taken = [&](const Slot& slot) { return claimed.contains(slot) || regular.contains(slot); };
    for (const auto& id : in_order) {
      NodeView& node = nodes.at(id);
      Slot slot{node.meta.parent_id, node.meta.name};
      if (node.appended && taken(slot)) {
        const std::string stated = lossy_utf8(node.meta.name);
        const std::string date = date_of(node.timestamp_ms);
        // Each candidate is either free or claimed by one of finitely many views, so this ends.
        for (std::uint32_t n = 1;; ++n) {
          slot.second = conflict_name(stated, kAppendedBy, date, n);
          if (!taken(slot)) break;
        }
        node.meta.name = slot.second;
      }
      claimed.insert(std::move(slot));
    }
  }

  view_.nodes = std::move(nodes);
  view_.trash = std::move(trash);
  view_.root_node = root;

  Touched touched;
  const auto after = placement_of(view_);
  for (const auto& [id, place] : before_) {
    const auto found = after.find(id);
    if (found == after.end() || !(found->second == place)) touched.insert(id);
  }
  for (const auto& [id, place] : after) {
    if (!before_.contains(id)) touched.insert(id);
  }
  if (old_root_ != root) {
    if (old_root_) touched.insert(*old_root_);
    if (root) touched.insert(*root);
  }
  return touched;
}

Touched apply_content_links(FolderView& view, std::span<const Link> links, Io& io) {
  ContentApplier applier(view);
  applier.add(links);
  return applier.finish(io);
}

BuiltView build_view_touched(const core::Id16& folder, core::FolderState state, core::FolderKeyRing ring,
                             std::span<const Link> links, api::FolderInfo info, Io& io) {
  FolderView view(folder, std::move(state), std::move(ring), std::move(info));
  auto touched = apply_content_links(view, links, io);
  ChainFacts facts;
  if (!links.empty() && links.front().payload) {
    auto genesis = core::GenesisPayload::decode(*links.front().payload);
    if (genesis) facts.owners.push_back(genesis->owner_keys.user);
  }
  add_chain_facts(facts, links);
  view.owners = std::move(facts.owners);
  view.authors = std::move(facts.authors);
  view.ever_shared = std::ranges::any_of(links, [](const Link& link) { return link.change.change.kind == 2; });
  return BuiltView{std::move(view), std::move(touched)};
}

}  // namespace kestrove::client::chain
