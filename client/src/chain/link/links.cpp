/*
 * Decides whether share links are still usable and keeps them in step with the keys they hand out.
 * Listing links first tidies them: stale links are revoked and their access is closed off, then
 * live file links wrapped under another key generation are wrapped again. Closing off a file link
 * runs through a rekey and a commit, which in turn wraps the file's remaining links anew. The
 * steps share one cached view per unit and ask for it again after a step that may have replaced
 * it. An error ends a step at once and leaves the server changes made before it in place; only
 * restoring owner copies carries on.
 */
#include "kestrove/client/chain/link/links.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "kestrove/client/chain/blocks/blocks.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/core/link.h"
#include "kestrove/core/node.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client::chain {
namespace link {

// The expiry moment itself is no longer live: at 12:00:00 a link with expires_at 12:00:00 fails
// here and is stale below. The expired flag counts even when no time is given.
bool is_live(const api::LinkInfo& link, UtcTime now) {
  return !link.revoked && !link.expired && (!link.expires_at || *link.expires_at > now);
}

// For links that are not revoked this is the exact opposite of is_live; a revoked link is neither.
// Keep the two in step, or a link could be both re-wrapped and retired.
bool is_stale(const api::LinkInfo& link, UtcTime now) {
  return !link.revoked && (link.expired || (link.expires_at && *link.expires_at <= now));
}

bool is_folder_link(const api::LinkInfo& link) { return link.kind == "folder"; }

// A link of another kind without a node is neither a folder link nor a file link. Callers
// dereference node_id on the strength of this check.
bool is_file_link(const api::LinkInfo& link) { return link.kind != "folder" && link.node_id.has_value(); }

// Counts the steps utf8::next takes, not bytes, so a two-byte "é" adds one to the length.
ClientResult<void> check_link_password(std::string_view password) {
  std::size_t count = 0;
  for (std::string_view rest = password; !rest.empty(); ++count) rest.remove_prefix(core::utf8::next(rest).length);
  if (count < kLinkPasswordMinimum) return std::unexpected(ClientError::refused(Refusal::PasswordTooShort, password_text(kLinkPasswordMinimum)));
  return {};
}

ClientResult<void> check_expiry(UtcTime expiry, UtcTime now) {
  // A date of today is accepted: the link lives to the end of that day.
  const bool from_today = std::chrono::floor<std::chrono::days>(expiry) >= std::chrono::floor<std::chrono::days>(now);
  // The lower bound compares whole days, the upper one exact moments: now + kLongestLife itself is
  // accepted, one tick later is refused.
  if (!from_today || expiry > now + kLongestLife) {
    return std::unexpected(ClientError::refused(Refusal::BadExpiry, std::string(kBadExpiry)));
  }
  return {};
}

// Reads the last entry of the node's version list. A node with no versions gives nullopt, and
// refresh_links then passes over its links.
std::optional<std::uint32_t> current_wrap_generation(const FolderView& view, const core::Id16& node) {
  const auto found = view.versions.find(node);
  if (found == view.versions.end() || found->second.empty()) return std::nullopt;
  return found->second.back().wrap_generation;
}

// Asks for the links of one owned unit after another and stops at the first match, so the cost
// grows with the number of units owned.
ClientResult<std::pair<core::Id16, api::LinkInfo>> find_link_in(api::FolderApi& api,
                                                                 const std::vector<api::FolderSummary>& units,
                                                                 const core::Id16& me, const core::Id16& link_id) {
  for (const auto& unit : units) {
    if (unit.owner_id != me) continue;
    auto listed = api.links(unit.folder_id);
    if (!listed) {
      const auto* refused = listed.error().server();
      // A unit that is refused or gone counts as not holding the link. Any other failure ends the
      // search, as the link could be in the unit that was not read and "unknown link" would then
      // be wrong.
      if (refused != nullptr && (refused->code == "forbidden" || refused->code == "not_found")) continue;
      return std::unexpected(ClientError::from(listed.error()));
    }
    for (auto& found : *listed) {
      if (found.link_id == link_id) return std::pair{unit.folder_id, std::move(found)};
    }
  }
  return std::unexpected(ClientError::refused(Refusal::NoSuchItem, "Link " + link_id.to_uuid_text() + std::string(kSuffixUnknownLink)));
}

// The link's keys join as a member with the Viewer role.
ClientResult<membership::Prepared> create_link_payload(const FolderView& view, const Unlocked& unlocked,
                                                      const core::AccountPublicKeys& pseudo_keys,
                                                      std::uint64_t time_ms, core::RandomSource& random) {
  return membership::add_member_payload(view, unlocked, pseudo_keys, core::Role::Viewer, time_ms, random);
}

ClientResult<std::vector<api::LinkInfo>> link_list(Steps& steps, const core::Id16& unit) {
  if (auto owner = steps.require_owner(unit); !owner) return std::unexpected(owner.error());
  auto tidied = steps.tidy_links(unit);
  if (!tidied) return std::unexpected(tidied.error());
  // False means the unit has no links at all, which saves the second request.
  if (!*tidied) return std::vector<api::LinkInfo>{};
  // Listed only after tidying, which may have revoked or re-wrapped entries of the earlier
  // listing.
  auto listed = steps.context().api.links(unit);
  if (!listed) return std::unexpected(ClientError::from(listed.error()));
  return *std::move(listed);
}

}  // namespace link

namespace {

ClientResult<std::vector<api::LinkInfo>> links_of(api::FolderApi& api, const core::Id16& unit) {
  auto listed = api.links(unit);
  if (!listed) return std::unexpected(ClientError::from(listed.error()));
  return *std::move(listed);
}

}  // namespace

ClientResult<core::LinkOwnerCopy> Steps::open_copy(const core::Id16& unit, const api::LinkInfo& link) {
  auto opened = core::link::open_link_owner_copy(unlocked_.account, unlocked_.user_id, unit, link.link_id, link.owner_copy);
  if (!opened) {
    return std::unexpected(ClientError::integrity("De eigenaarskopie van link " + link.link_id.to_uuid_text() +
                                                  " opent niet met jouw sleutel."));
  }
  return *std::move(opened);
}

// Retiring comes first: it may rotate and rekey, and the refresh then compares the remaining links
// with the view as it is after that. The empty id list means that only stale links are retired.
ClientResult<bool> Steps::tidy_links(const core::Id16& unit) {
  auto listed = links_of(context_.api, unit);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return false;
  if (auto retired = retire_links(unit, {}, /*always_rotate=*/false); !retired) return std::unexpected(retired.error());
  auto renewed = refresh_links(unit, std::nullopt, /*outdated_only=*/true);
  if (!renewed) return std::unexpected(renewed.error());
  return true;
}

// Works in two passes: select the links, then wrap and send them one by one. After a failure the
// links already sent stay updated; a new run with outdated_only skips those whose generation
// matches.
ClientResult<std::vector<core::Id16>> Steps::refresh_links(const core::Id16& unit, std::optional<core::Id16> node,
                                                           bool outdated_only) {
  const UtcTime at = now();
  auto listed = links_of(context_.api, unit);
  if (!listed) return std::unexpected(listed.error());
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());

  // Holds its own link, key handle and generation, so the sending pass no longer reads the view.
  struct Work {
    api::LinkInfo link;
    SharedNodeKey key;
    std::uint32_t generation = 0;
  };
  std::vector<Work> work;
  const FolderView& v = cached->get();
  for (const auto& entry : *listed) {
    if (!link::is_live(entry, at) || !link::is_file_link(entry)) continue;
    if (node && *node != *entry.node_id) continue;
    const auto found = v.nodes.find(*entry.node_id);
    if (found == v.nodes.end()) continue;
    const auto generation = link::current_wrap_generation(v, *entry.node_id);
    if (!generation) continue;
    // With the newest version at generation 3, a link at 3 is skipped, while one at 2, or one that
    // names no generation, is wrapped again.
    if (outdated_only && entry.key_generation && *entry.key_generation == *generation) continue;
    work.push_back(Work{entry, found->second.key, *generation});
  }

  std::vector<core::Id16> renewed;
  for (const auto& item : work) {
    auto copy = open_copy(unit, item.link);
    if (!copy) return std::unexpected(copy.error());
    // The wrap key comes out of the owner's copy and is used again, so the link keeps its wrap key
    // while the blob gets the current node key.
    auto wrapped = core::link::wrap_for_link_with(item.key->key.view(), core::link::kKindFileNodeKey, copy->wrap_key,
                                            item.link.link_id, context_.random);
    if (!wrapped) return std::unexpected(ClientError::from(wrapped.error()));
    api::LinkUpdate update;
    update.link_blob = *std::move(wrapped);
    update.key_generation = item.generation;
    if (auto sent = context_.api.update_link(unit, item.link.link_id, update); !sent) {
      return std::unexpected(ClientError::from(sent.error()));
    }
    renewed.push_back(item.link.link_id);
  }
  return renewed;
}

// Revokes on the server first, then signs the removals, rotates if needed and rekeys the files
// last. Someone who is not the owner can only cause the rotation, and only with always_rotate;
// link_ids then play no part.
ClientResult<void> Steps::retire_links(const core::Id16& unit, const std::vector<core::Id16>& link_ids,
                                       bool always_rotate) {
  auto owner = is_owner(unit);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) {
    if (!always_rotate) return {};
    auto rotated = rotate_now(unit);
    if (!rotated) return std::unexpected(rotated.error());
    return {};
  }

  const UtcTime at = now();
  auto listed = links_of(context_.api, unit);
  if (!listed) return std::unexpected(listed.error());
  std::vector<api::LinkInfo> kept;
  for (auto& entry : *listed) {
    const bool named = std::ranges::find(link_ids, entry.link_id) != link_ids.end();
    if (named || link::is_stale(entry, at)) kept.push_back(std::move(entry));
  }
  for (const auto& entry : kept) {
    // A named link that is already revoked skips only this call. It stays in the list, so
    // repeating a retirement that broke off halfway still signs its removal or rekeys its file.
    if (entry.revoked) continue;
    if (auto revoked = context_.api.revoke_link(unit, entry.link_id); !revoked) {
      return std::unexpected(ClientError::from(revoked.error()));
    }
  }

  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  std::vector<pseudo::Retired> removals;
  for (const auto& entry : kept) {
    if (link::is_folder_link(entry)) removals.push_back(pseudo::Retired{entry.link_id, "link"});
  }
  // Revoked pseudo members are included without being named, which picks up revocations made
  // outside this call.
  for (const auto& member : cached->get().info.pseudo_members) {
    if (member.revoked) removals.push_back(pseudo::Retired{member.id, member.kind});
  }
  auto signed_plan = sign_plan(unit, {}, removals);
  if (!signed_plan) return std::unexpected(signed_plan.error());

  bool rotated = false;
  if (*signed_plan || always_rotate) {
    if (auto head = rotate_now(unit); !head) return std::unexpected(head.error());
    rotated = true;
  }

  // A set, so three retired links to one file lead to one rekey.
  std::set<core::Id16> exposed;
  for (const auto& entry : kept) {
    if (link::is_file_link(entry)) exposed.insert(*entry.node_id);
  }
  // Retiring only file links may have signed nothing and so rotated nothing. The view is asked for
  // again to see whether a rotation is due, and that rotation goes before the rekeys.
  if (!rotated && !exposed.empty()) {
    auto current = view(unit);
    if (!current) return std::unexpected(current.error());
    if (current->get().info.rotation_required) {
      if (auto head = rotate_now(unit); !head) return std::unexpected(head.error());
    }
  }
  // A file link's blob wraps the node key itself, so each file it reached is rekeyed as well.
  for (const auto& node : exposed) {
    if (auto rekeyed = rekey_node(unit, node); !rekeyed) return rekeyed;
  }
  return {};
}

// A node that is missing or is not a file counts as done, and is settled before writer rights are
// asked for. The lookup is repeated after require_writer, so that no iterator from the earlier
// view is used.
ClientResult<void> Steps::rekey_node(const core::Id16& unit, const core::Id16& node) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  {
    const auto found = cached->get().nodes.find(node);
    if (found == cached->get().nodes.end() || found->second.meta->kind != core::NodeMeta::kKindFile) return {};
  }
  if (auto writer = require_writer(unit); !writer) return writer;
  auto current = view(unit);
  if (!current) return std::unexpected(current.error());
  const auto found = current->get().nodes.find(node);
  if (found == current->get().nodes.end()) return {};
  const NodeView& target = found->second;

  // Takes over what is needed from the current version now: target points into the view, which
  // commit takes out of the cache.
  PendingEntry entry;
  entry.meta = target.meta;
  entry.chunk_ids = target.chunk_ids();
  entry.key = target.key;
  entry.node_id = node;
  entry.wrap_generation = target.key_generation;
  entry.rekey = target.appended;
  if (auto rekeyed = blocks::rekey_entry(context_.api, unit, entry, context_.random); !rekeyed) {
    return std::unexpected(rekeyed.error());
  }
  std::vector<PendingEntry> entries;
  entries.push_back(std::move(entry));
  if (auto committed = commit(unit, std::move(entries)); !committed) return std::unexpected(committed.error());
  // Runs after commit has reloaded the view, so the file's remaining live links are wrapped with
  // the key as it now is. outdated_only is off, so none is skipped on its generation.
  auto renewed = refresh_links(unit, node, /*outdated_only=*/false);
  if (!renewed) return std::unexpected(renewed.error());
  return {};
}

ClientResult<core::ChainAnchor> Steps::commit(const core::Id16& unit, std::vector<PendingEntry> entries) {
  if (auto writer = require_writer(unit); !writer) return std::unexpected(writer.error());
  auto taken = take_view(unit);
  if (!taken) return std::unexpected(taken.error());
  auto head = commit::commit(context_, *taken, unlocked_, std::move(entries), {});
  // Put back before the result is looked at; otherwise a failed commit would leave the unit
  // without its cached view.
  views_.insert_or_assign(unit, std::move(*taken));
  if (!head) return std::unexpected(head.error());
  // A failed reload is returned as an error even though the commit itself went through.
  if (auto reloaded = load(unit); !reloaded) return std::unexpected(reloaded.error());
  return *head;
}

// Tries every copy and returns how many failed: with three copies and the second refused, the
// third is still sent and the result is 1. An empty list gives 0.
std::size_t Steps::restore_owner_copies(const core::Id16& unit, const std::vector<OwnerCopyRestore>& copies) {
  std::size_t failed = 0;
  for (const auto& copy : copies) {
    api::LinkUpdate update;
    update.owner_copy = copy.owner_copy;
    if (auto sent = context_.api.update_link(unit, copy.link_id, update); !sent) {
      ++failed;
      const std::string id = copy.link_id.to_uuid_text();
      context_.io.err("De eigenaarskopie van link " + id + " kon niet worden teruggezet; `kestrove link show " + id +
                      "` werkt dan pas weer na een geslaagde overdracht.");
    }
  }
  return failed;
}

}  // namespace kestrove::client::chain
