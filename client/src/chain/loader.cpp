#include "kestrove/client/chain/loader.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrove/client/chain/trust.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/clock.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/worker.h"

namespace kestrove::client::chain {
namespace {

ClientError integrity(std::string_view text) { return ClientError::integrity(std::string(text)); }

// The reply of one page of the links after `position`, at most `limit` of them, not yet read.
struct FetchedPage {
  std::uint64_t position = 0;
  std::uint32_t limit = 0;
  ClientResult<api::ChangesReply> reply;
};

FetchedPage fetch_page(ChainSource& source, const core::Id16& folder, std::uint64_t position, std::uint32_t limit) {
  return FetchedPage{position, limit, source.changes_unread(folder, position, limit)};
}

// A fetched page read into verified-shape links.
ClientResult<std::vector<Link>> read_page(const core::Id16& folder, FetchedPage fetched) {
  if (!fetched.reply) return std::unexpected(fetched.reply.error());
  const std::uint64_t position = fetched.position;
  const std::uint32_t limit = fetched.limit;
  auto items = read_change_items(std::move(*fetched.reply));
  if (!items) return std::unexpected(items.error());
  if (items->size() > limit) {
    return std::unexpected(integrity("De server gaf meer schakels dan gevraagd; er is niets gewijzigd."));
  }
  if (items->empty()) {
    return std::unexpected(integrity("De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd."));
  }
  return links_from_changes(folder, position, *items);
}

// Pages through the links after `after` up to `head_seq`, handing each page to `on_page` in chain order and
// keeping none of them. While `on_page` takes in one page, the next one is fetched on a thread of its own, and
// while it takes in the last one, `after_last` runs there (unless it is nullptr): the source sees one call at a
// time, each after the one before has returned, and the wait for the server overlaps the verifying; at most two
// pages are held. The fetched reply is read on the calling thread, after `on_page` returns: what the reading
// allocates (the parsed reply, the links) then comes from the calling thread's heap, where the page's memory,
// once freed, serves the views and rows the load builds next, not from a second heap of the fetching thread's
// that would stay at its high-water mark beside it. What is fetched after a page that `on_page` refused
// is dropped. The server's head is taken as it was before the first page: links it adds meanwhile are left to
// the next load, and a server that would page forever runs into the chain bound first.
template <class OnPage, class AfterLast>
ClientResult<void> fetch_chain(ChainSource& source, const core::Id16& folder, std::uint64_t after,
                               std::uint64_t head_seq, OnPage&& on_page, AfterLast&& after_last) {
  if (auto bound = check_chain_bound(head_seq); !bound) return bound;
  if (after >= head_seq) return {};
  const auto fetch_after = [&](std::uint64_t position) {
    return fetch_page(source, folder, position,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(head_seq - position, kPageLinks)));
  };
  auto page = read_page(folder, fetch_after(after));
  for (;;) {
    if (!page) return std::unexpected(page.error());
    const std::uint64_t next = page->back().seq;
    const bool last = next >= head_seq;
    if constexpr (std::is_null_pointer_v<std::remove_cvref_t<AfterLast>>) {
      if (last) return on_page(std::move(*page));
    }
    std::optional<FetchedPage> ahead;
    const auto work_ahead = [&] {
      if (!last) {
        ahead.emplace(fetch_after(next));
      } else if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<AfterLast>>) {
        after_last();
      }
    };
    core::Worker worker;
    try {
      worker = core::Worker("chain-ahead", work_ahead);
    } catch (const std::system_error&) {
      // No thread to be had: the work is done after this page is taken in.
    }
    auto done = on_page(std::move(*page));
    const bool worked = worker.joinable();
    if (worked) worker.join();
    if (!done) return done;
    if (!worked) work_ahead();
    if (last) return {};
    page = read_page(folder, std::move(*ahead));
  }
}

template <class OnPage>
ClientResult<void> fetch_chain(ChainSource& source, const core::Id16& folder, std::uint64_t after,
                               std::uint64_t head_seq, OnPage&& on_page) {
  return fetch_chain(source, folder, after, head_seq, std::forward<OnPage>(on_page), nullptr);
}

// The seqs of the heads the unit's devices published: the only link hashes the head checks look up.
std::set<std::uint64_t> head_seqs(std::span<const api::HeadEntry> heads) {
  std::set<std::uint64_t> seqs;
  for (const auto& entry : heads) {
    if (auto head = core::SignedHead::decode(entry.signed_head)) seqs.insert(head->seq);
  }
  return seqs;
}

ClientResult<void> publish_and_remember(ChainSource& source, Io& io, Unlocked& unlocked, const FolderView& view,
                                        PinMap pins, bool publish) {
  const core::ChainAnchor anchor{view.state.anchor_seq, view.state.anchor_hash};
  if (publish) {
    auto published = publish_head(source, unlocked, anchor, view.folder_id, now_ms());
    if (!published) {
      const auto* refused = published.error().get_if<ClientError::Server>();
      if (refused == nullptr || refused->code != "forbidden") return published;
      io.err("De server neemt de kop van dit apparaat voor " + view.name() +
             " niet aan (dit apparaat is daar ingetrokken); lezen kan gewoon.");
    }
  }
  unlocked.secrets.pins = std::move(pins);
  unlocked.secrets.known_heads[view.folder_id] = anchor;
  return {};
}

void rotation_hint(Io& io, const FolderView& view, const core::Id16& me) {
  if (view.state.owner != me || !view.info.rotation_required) return;
  for (const auto& member : view.info.members) {
    for (const auto& device : member.devices) {
      if (device.revoked && view.state.writers.contains(core::WriterId{member.user_id, device.writer_id})) {
        io.err("Er is een afgemeld apparaat dat nog schrijver is in " + view.name() +
               "; voer `kestrove share writers` uit (dat trekt het in en roteert).");
        return;
      }
    }
  }
  io.err("Er is toegang ingetrokken in " + view.name() + "; voer `kestrove share rotate <pad>` uit.");
}

// The versions the server purged, as a view keeps them.
using Purged = decltype(FolderView::purged);

ClientResult<Purged> fetch_purged(ChainSource& source, const core::Id16& folder) {
  auto rows = source.purged(folder);
  if (!rows) return std::unexpected(rows.error());
  Purged out;
  for (const auto& row : *rows) out.emplace(row.node_id, row.version);
  return out;
}

// Takes the server's purge listing into the view. It may name earlier versions only: the current version of a
// live item is what the chain says the item is now, and a listing that named it would make the item unreadable
// by the server's word alone. Such a listing is tampering, like a withheld link.
ClientResult<void> take_purged(FolderView& view, Purged purged) {
  for (const auto& [node, seq] : purged) {
    if (const auto it = view.nodes.find(node); it != view.nodes.end() && it->second.version == seq) {
      return std::unexpected(integrity("De server noemt de huidige versie van een onderdeel opgeruimd; er is niets gewijzigd."));
    }
  }
  view.purged = std::move(purged);
  return {};
}

// Whether the owner still needs the user's confirmation, from the pin copy.
ClientResult<bool> owner_needs_confirmation(const Unlocked& unlocked, const PinMap& pins,
                                            const core::AccountPublicKeys& owner_keys) {
  const auto& owner = owner_keys.user;
  const bool mine = owner == unlocked.user_id;
  auto checked = check_in(pins, owner, owner_keys, /*trust_new_key=*/false);
  if (!checked) {
    if (checked.error().kind() == ClientError::Kind::KeyChanged && unlocked.trust_new_key && !mine) return true;
    return std::unexpected(checked.error());
  }
  if (*checked) return true;  // not pinned
  return !mine && !pins.at(owner).confirmed;
}

// The tree side of a full load. The grant that opens the key ring may be the chain's last link, so content and
// append links are applied as soon as the best grant seen so far opens the server's ring blob, and those that
// arrive before that are held, up to a budget. Past the budget they are dropped, and the tree is built in a
// second pass over the chain once the load has chosen its grant; so is it when the load chooses another grant
// than the one that opened the ring early. Either way the tree is that of applying every content link in chain
// order with the chosen ring, and memory grows with the tree, not with the chain.
//
// States: holding (no view; content links kept in held_), applying (view_ and applier_ set; every content link
// goes to the applier as it comes; entered from holding by try_open), dropped (no view, nothing held; entered
// from holding by drop, left only by start_second_pass). finish_early ends holding and applying.
class TreeBuilder {
 public:
  TreeBuilder(const core::Id16& folder, const core::Id16& me, const core::AccountSecret& secret,
              const api::FolderInfo& info, std::size_t budget)
      : folder_(folder), me_(me), secret_(secret), info_(info), budget_(budget) {}

  // Takes the content and append links of one verified page, after the state and the grants took it in.
  void add(std::vector<Link>& page, const core::FolderState& state, const GrantSearch& grants,
           const MemberKeys& member_keys) {
    if (!view_ && !dropped_) try_open(state, grants, member_keys);
    for (auto& link : page) {
      const auto kind = link.change.change.kind;
      if (kind != core::kChangeContent && kind != core::kChangeAppend) continue;
      if (applier_) {
        applier_->add(std::span<const Link>(&link, 1));
      } else if (!dropped_) {
        held_bytes_ += sizeof(Link) + (link.payload ? link.payload->size() : 0);
        if (held_bytes_ > budget_) {
          drop();
        } else {
          held_.push_back(std::move(link));
        }
      }
    }
  }

  // The view once the load opened `ring` through `grant`: the one built early when it was built with that grant,
  // else one built from the held links when none was applied or dropped, else none (a second pass builds it).
  std::unique_ptr<FolderView> finish_early(const core::ShareGrant& grant, core::FolderKeyRing& ring,
                                           const core::FolderState& state, const api::FolderInfo& info) {
    if (view_) {
      if (!dropped_ && early_grant_ == grant.encode()) return take();
      applier_.reset();
      view_.reset();
      return nullptr;
    }
    if (dropped_) return nullptr;
    start(std::move(ring), state, info);
    applier_->add(held_);
    held_.clear();
    held_.shrink_to_fit();
    return take();
  }

  // The applier of the view last returned; its view must stay where it is until the applier's finish.
  ContentApplier& applier() { return *applier_; }

  // A view with no content yet, for the second pass, whose links go through applier().
  std::unique_ptr<FolderView> start_second_pass(core::FolderKeyRing ring, const core::FolderState& state,
                                                const api::FolderInfo& info) {
    start(std::move(ring), state, info);
    return take();
  }

 private:
  void try_open(const core::FolderState& state, const GrantSearch& grants, const MemberKeys& member_keys) {
    const auto& best = grants.best();
    if (!best) return;
    auto encoded = best->encode();
    if (encoded == tried_) return;
    tried_ = encoded;
    const auto sharer = member_keys.find(best->sharer);
    if (sharer == member_keys.end()) return;
    auto key = core::share::accept_grant(*best, secret_, me_, sharer->second);
    if (!key) return;
    auto ring = core::FolderKeyRing::open_ring(folder_, std::move(*key), info_.ring_blob);
    if (!ring) return;
    start(std::move(*ring), state, info_);
    early_grant_ = std::move(encoded);
    applier_->add(held_);
    held_.clear();
    held_.shrink_to_fit();
  }

  void start(core::FolderKeyRing ring, const core::FolderState& state, const api::FolderInfo& info) {
    applier_.reset();
    view_ = std::make_unique<FolderView>(folder_, state, std::move(ring), info);
    applier_.emplace(*view_);
  }

  void drop() {
    dropped_ = true;
    held_.clear();
    held_.shrink_to_fit();
  }

  // The applier stays with the view it refers to, which keeps its address inside the unique_ptr.
  std::unique_ptr<FolderView> take() { return std::move(view_); }

  core::Id16 folder_;
  core::Id16 me_;
  const core::AccountSecret& secret_;
  const api::FolderInfo& info_;
  std::size_t budget_;

  std::vector<Link> held_;
  std::size_t held_bytes_ = 0;
  bool dropped_ = false;
  core::Bytes tried_;
  core::Bytes early_grant_;
  std::unique_ptr<FolderView> view_;
  std::optional<ContentApplier> applier_;
};

// The second pass of a full load: the chain again, from the genesis to `last`, which must be the chain the first
// pass verified. The change hashes link it (each link names the hash of the one before, the first is the
// genesis seen before, the last is the head), and each payload sent must be the one its change names.
ClientResult<void> second_pass(ChainSource& source, const core::Id16& folder, const Hash32& genesis_hash,
                               const Link& last, ContentApplier& applier) {
  const auto differs = [] {
    return std::unexpected(integrity("De server gaf de keten de tweede keer anders; er is niets gewijzigd."));
  };
  Hash32 previous{};
  auto paged = fetch_chain(source, folder, 0, last.seq, [&](std::vector<Link> page) -> ClientResult<void> {
    for (const auto& link : page) {
      const bool linked = link.seq == 1 ? link.hash == genesis_hash : link.change.change.prev_hash == previous;
      if (!linked) return differs();
      if (link.payload && !core::state::check_payload_hash(link.change.change, *link.payload)) return differs();
      previous = link.hash;
    }
    applier.add(page);
    return {};
  });
  if (!paged) return paged;
  if (previous != last.hash) return differs();
  return {};
}

ClientResult<Loaded> load_full(ChainSource& source, Unlocked& unlocked, Io& io, const core::Id16& folder,
                               const Confirm& confirm, LoadOptions options) {
  auto heads = source.heads(folder);
  if (!heads) return std::unexpected(heads.error());
  auto info = source.folder(folder);
  if (!info) return std::unexpected(info.error());
  const std::uint64_t head_seq = info->head.seq;
  const auto wanted = head_seqs(*heads);
  const auto known = unlocked.secrets.known_heads.find(folder);
  const core::Id16 me = unlocked.user_id;
  const auto mine = unlocked.public_keys();

  // What paging keeps: the replayed state, the hashes the checks look up, the grant candidates, the chain's
  // users and facts, and the tree (with content links held only until the ring opens).
  std::optional<core::GenesisPayload> genesis;
  std::optional<core::FolderState> state;
  std::optional<Link> last;
  Hash32 genesis_hash{};
  LinkHashes hashes;
  std::optional<Hash32> known_hash;
  GrantSearch grants(folder, me);
  ChainUsers chain_users;
  ChainFacts facts;
  bool ever_shared = false;
  TreeBuilder tree(folder, me, unlocked.account, *info, options.held_content_bytes);
  std::vector<Link> kept;
  PinMap pins = unlocked.secrets.pins;
  MemberKeys listed;
  MemberKeys member_keys;
  UserSet changed;
  bool needs_confirmation = false;
  // Fetched while the last page is taken in.
  std::optional<ClientResult<Purged>> purged;

  // The rollback check comes first: until the page with the known head's link has been seen, a failure of the
  // key checks or the replay waits in `failed`, and the pages after it are only hashed.
  const bool known_head = known != unlocked.secrets.known_heads.end();
  std::optional<ClientError> failed;
  const auto verify_page = [&](std::vector<Link>& page) -> ClientResult<void> {
    std::span<const Link> rest(page);
    if (!genesis) {
      auto payload = read_genesis(&page.front());
      if (!payload) return std::unexpected(payload.error());
      genesis = std::move(*payload);
      const auto& owner_keys = genesis->owner_keys;
      auto listed_keys = server_keys(*info);
      if (!listed_keys) return std::unexpected(listed_keys.error());
      listed = std::move(*listed_keys);
      std::optional<std::string> owner_email;
      if (const auto pin = pins.find(owner_keys.user); pin != pins.end()) owner_email = pin->second.email;
      if (auto checked = check_listed_keys(listed, me, mine, owner_keys, owner_email); !checked) return checked;
      auto needs = owner_needs_confirmation(unlocked, pins, owner_keys);
      if (!needs) return std::unexpected(needs.error());
      needs_confirmation = *needs;
      auto changed_users = check_pins(unlocked, listed, pins);
      if (!changed_users) return std::unexpected(changed_users.error());
      changed = std::move(*changed_users);
      member_keys = lookup_from(listed, pins, changed, owner_keys, me, mine);
      auto first = replay_genesis(page.front());
      if (!first) return std::unexpected(first.error());
      state = std::move(*first);
      genesis_hash = page.front().hash;
      grants.offer_owner_grant(*info, owner_keys.user, genesis_hash);
      facts.owners.push_back(owner_keys.user);
      rest = rest.subspan(1);
    }
    auto replayed = replay_from(std::move(*state), rest, member_keys);
    if (!replayed) return std::unexpected(replayed.error());
    state = std::move(*replayed);
    grants.add(page);
    add_chain_users(chain_users, page);
    add_chain_facts(facts, page);
    for (auto& link : page) {
      if (wanted.contains(link.seq)) hashes[link.seq] = link.hash;
      if (link.change.change.kind == 2) ever_shared = true;
      if (options.keep_links) kept.push_back(link);
    }
    tree.add(page, *state, grants, member_keys);
    return {};
  };
  auto paged = fetch_chain(source, folder, 0, head_seq, [&](std::vector<Link> page) -> ClientResult<void> {
    if (known_head) {
      for (const auto& link : page) {
        if (link.seq == known->second.seq) known_hash = link.hash;
      }
    }
    const std::uint64_t end = page.back().seq;
    last = page.back();
    if (!failed) {
      if (auto verified = verify_page(page); !verified) failed = std::move(verified.error());
    }
    if (known_head && known->second.seq != 0 && known->second.seq <= end &&
        (!known_hash || *known_hash != known->second.hash)) {
      return std::unexpected(rollback_error(known->second.seq));
    }
    const bool rollback_settled = !known_head || (known->second.seq != 0 && known->second.seq <= end);
    if (failed && rollback_settled) return std::unexpected(*failed);
    return {};
  }, [&] { purged = fetch_purged(source, folder); });
  if (!paged) return std::unexpected(paged.error());
  if (auto head = check_unit_head(*info, last ? &*last : nullptr); !head) return std::unexpected(head.error());
  if (known_head && (known->second.seq == 0 || !known_hash || *known_hash != known->second.hash)) {
    return std::unexpected(rollback_error(known->second.seq));
  }
  if (failed) return std::unexpected(*failed);

  const auto& owner = genesis->owner_keys.user;
  if (!state->members.contains(me)) {
    return std::unexpected(ClientError::lost_membership(std::string(kNotMember)));
  }
  auto pseudo = pseudo_keys(*info);
  if (!pseudo) return std::unexpected(pseudo.error());
  const KnownKeys known_of = [&](const core::Id16& user) { return known_keys(unlocked, pins, changed, user); };
  if (auto checked = check_member_keys(*state, listed, *pseudo, known_of); !checked) return std::unexpected(checked.error());
  auto opened = open_ring(grants, *state, *info, me, unlocked.account, member_keys);
  if (!opened) return std::unexpected(opened.error());
  if (auto checked = check_heads_with(*heads, hashes, last->seq, *state, *info, member_keys, io); !checked) {
    return std::unexpected(checked.error());
  }

  auto built = tree.finish_early(opened->grant, opened->ring, *state, *info);
  if (!built) {
    built = tree.start_second_pass(std::move(opened->ring), *state, *info);
    if (auto again = second_pass(source, folder, genesis_hash, *last, tree.applier()); !again) {
      return std::unexpected(again.error());
    }
  }
  built->state = std::move(*state);
  built->info = std::move(*info);
  auto touched = tree.applier().finish(io);
  FolderView view = std::move(*built);
  view.owners = std::move(facts.owners);
  view.authors = std::move(facts.authors);
  view.ever_shared = ever_shared;
  if (!purged) purged = fetch_purged(source, folder);
  if (!*purged) return std::unexpected(purged->error());
  if (auto taken = take_purged(view, std::move(**purged)); !taken) return std::unexpected(std::move(taken.error()));

  const auto& sharer = opened->sharer;
  const auto& owner_keys = genesis->owner_keys;
  ClientResult<void> confirmed;
  if (sharer != owner && sharer != me) {
    confirmed = confirm_sharer(io, pins, sharer, member_keys, confirm);
    if (confirmed && needs_confirmation && !pins.contains(owner)) {
      Pins(pins).pin(owner, owner_keys, std::nullopt, /*confirmed=*/false);
    }
  } else if (!needs_confirmation) {
    // The owner is pinned as it should be: nothing to ask or pin.
  } else if (owner == me) {
    Pins(pins).pin(owner, owner_keys, std::nullopt, /*confirmed=*/true);
  } else if (sharer == me) {
    if (!pins.contains(owner)) Pins(pins).pin(owner, owner_keys, std::nullopt, /*confirmed=*/false);
  } else {
    confirmed = confirm_owner(io, owner, owner_keys, confirm);
    if (confirmed) Pins(pins).pin(owner, owner_keys, std::nullopt, /*confirmed=*/true);
  }
  if (!confirmed) return std::unexpected(std::move(confirmed.error()).with_unit_name(unit_name(view)));

  if (auto pinned = pin_chain_users(io, pins, chain_users, view.state, listed, *pseudo, owner, me, changed); !pinned) {
    return std::unexpected(pinned.error());
  }
  if (auto done = publish_and_remember(source, io, unlocked, view, std::move(pins), true); !done) {
    return std::unexpected(done.error());
  }
  rotation_hint(io, view, me);
  return Loaded{std::move(view), std::move(kept), opened->grant.encode(), std::move(touched)};
}

ClientResult<Loaded> load_incremental(Checkpoint checkpoint, ChainSource& source, Unlocked& unlocked, Io& io,
                                      const core::Id16& folder, const Confirm& confirm) {
  FolderView& view = checkpoint.view;
  auto& hashes = checkpoint.link_hashes;
  const core::ChainAnchor start{view.state.anchor_seq, view.state.anchor_hash};
  const auto at_start = hashes.find(start.seq);
  if (view.folder_id != folder || at_start == hashes.end() || at_start->second != start.hash) {
    return std::unexpected(integrity("Het vertrekpunt past niet bij deze map; laad de map volledig."));
  }
  if (view.owners.empty()) return std::unexpected(integrity("Het vertrekpunt noemt geen eigenaar; laad de map volledig."));
  const core::Id16 owner = view.owners.front();
  const core::Id16 me = unlocked.user_id;

  auto heads = source.heads(folder);
  if (!heads) return std::unexpected(heads.error());
  auto info = source.folder(folder);
  if (!info) return std::unexpected(info.error());
  auto server = info->head.anchor();
  if (!server) return std::unexpected(server.error());

  std::vector<Link> links;
  // Fetched while the last new page is taken in.
  std::optional<ClientResult<Purged>> purged;
  if (server->seq < start.seq) return std::unexpected(rollback_error(start.seq));
  if (server->seq == start.seq) {
    if (server->hash != start.hash) return std::unexpected(fork_error(me));
  } else {
    auto paged = fetch_chain(source, folder, start.seq, server->seq, [&](std::vector<Link> page) -> ClientResult<void> {
      if (links.empty() && page.front().change.change.prev_hash != start.hash) {
        return std::unexpected(fork_error(me));
      }
      std::ranges::move(page, std::back_inserter(links));
      return {};
    }, [&] { purged = fetch_purged(source, folder); });
    if (!paged) return std::unexpected(paged.error());
    if (links.back().hash != server->hash) {
      return std::unexpected(integrity("De kop die de server noemt past niet bij zijn keten; er is niets gewijzigd."));
    }
    for (const auto& link : links) hashes[link.seq] = link.hash;
  }

  if (const auto known = unlocked.secrets.known_heads.find(folder); known != unlocked.secrets.known_heads.end()) {
    const auto found = hashes.find(known->second.seq);
    if (known->second.seq == 0 || found == hashes.end() || found->second != known->second.hash) {
      return std::unexpected(rollback_error(known->second.seq));
    }
  }

  const auto mine = unlocked.public_keys();
  auto listed = server_keys(*info);
  if (!listed) return std::unexpected(listed.error());
  if (const auto found = listed->find(me); found != listed->end() && !(found->second == mine)) {
    return std::unexpected(ClientError::key_changed(std::nullopt, me));
  }
  PinMap pins = unlocked.secrets.pins;
  std::optional<core::AccountPublicKeys> owner_keys;
  if (owner == me) {
    owner_keys = mine;
  } else {
    owner_keys = pinned_keys(pins, owner);
    if (!owner_keys) return std::unexpected(integrity("De eigenaar van deze map is niet gepind; laad de map volledig."));
  }
  if (const auto found = listed->find(owner); found != listed->end() && !(found->second == *owner_keys)) {
    std::optional<std::string> email;
    if (const auto pin = pins.find(owner); pin != pins.end()) email = pin->second.email;
    return std::unexpected(ClientError::key_changed(email, owner));
  }
  auto changed = check_pins(unlocked, *listed, pins);
  if (!changed) return std::unexpected(changed.error());
  const auto member_keys = lookup_from(*listed, pins, *changed, *owner_keys, me, mine);

  const auto checkpoint_keys = view.state.member_keys;
  const auto checkpoint_writers = view.state.writers;
  auto state = replay_from(view.state, links, member_keys);
  if (!state) return std::unexpected(state.error());
  if (!state->members.contains(me)) {
    return std::unexpected(ClientError::lost_membership(std::string(kNotMember)));
  }
  auto pseudo = pseudo_keys(*info);
  if (!pseudo) return std::unexpected(pseudo.error());
  const KnownKeys known_of = [&](const core::Id16& user) { return known_keys(unlocked, pins, *changed, user); };
  if (auto checked = check_member_keys(*state, *listed, *pseudo, known_of); !checked) return std::unexpected(checked.error());

  std::optional<OpenedRing> opened;
  if (state->generation == view.state.generation) {
    if (!core::state::verify_ring_blob(*state, info->ring_blob)) {
      return std::unexpected(integrity("De server gaf een andere sleutelring dan de keten vastlegt; er is niets gewijzigd."));
    }
  } else {
    GrantSearch grants(folder, me);
    if (!links.empty()) grants.offer_owner_grant(*info, owner_keys->user, links.front().hash);
    grants.add(links);
    auto ring = open_ring(grants, *state, *info, me, unlocked.account, member_keys);
    if (!ring) return std::unexpected(ring.error());
    opened = std::move(*ring);
  }
  if (auto checked = check_heads_with(*heads, hashes, server->seq, *state, *info, member_keys, io); !checked) {
    return std::unexpected(checked.error());
  }

  if (opened) view.ring = std::move(opened->ring);
  view.state = std::move(*state);
  view.info = std::move(*info);
  auto touched = apply_content_links(view, links, io);
  if (std::ranges::any_of(links, [](const Link& link) { return link.change.change.kind == 2; })) view.ever_shared = true;
  ChainFacts facts{{owner}, {}};
  add_chain_facts(facts, links);
  view.owners.insert(view.owners.end(), facts.owners.begin() + 1, facts.owners.end());
  view.authors.insert(facts.authors.begin(), facts.authors.end());
  if (!purged) purged = fetch_purged(source, folder);
  if (!*purged) return std::unexpected(purged->error());
  if (auto taken = take_purged(view, std::move(**purged)); !taken) return std::unexpected(std::move(taken.error()));

  if (opened && opened->sharer != me) {
    if (auto confirmed = confirm_sharer(io, pins, opened->sharer, member_keys, confirm); !confirmed) {
      return std::unexpected(std::move(confirmed.error()).with_unit_name(unit_name(view)));
    }
  }
  // What the chain said of its users before these links, then what these links say.
  ChainUsers chain_users;
  chain_users.recorded = checkpoint_keys;
  chain_users.persons.insert(view.authors.begin(), view.authors.end());
  chain_users.persons.insert(view.owners.begin(), view.owners.end());
  for (const auto& [writer, entry] : checkpoint_writers) chain_users.persons.insert(writer.first);
  add_chain_users(chain_users, links);
  if (auto pinned = pin_chain_users(io, pins, chain_users, view.state, *listed, *pseudo, owner, me, *changed);
      !pinned) {
    return std::unexpected(pinned.error());
  }
  if (auto done = publish_and_remember(source, io, unlocked, view, std::move(pins), !links.empty()); !done) {
    return std::unexpected(done.error());
  }
  rotation_hint(io, view, me);
  std::optional<core::Bytes> grant;
  if (opened) grant = opened->grant.encode();
  return Loaded{std::move(view), std::move(links), std::move(grant), std::move(touched)};
}

}  // namespace

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::system_clock().now_ms()); }

ClientResult<void> publish_head(ChainSource& source, const Unlocked& unlocked, const core::ChainAnchor& anchor,
                                const core::Id16& folder, std::uint64_t time_ms) {
  const auto head = core::chain::sign_head(folder, anchor, unlocked.user_id, unlocked.writer_id, time_ms, unlocked.writer);
  const auto bytes = head.encode();
  return source.put_head(folder, bytes);
}

ClientResult<Loaded> load_folder_from(std::optional<Checkpoint> checkpoint, ChainSource& source, Unlocked& unlocked,
                                      Io& io, const core::Id16& folder, const Confirm& confirm, LoadOptions options) {
  if (!checkpoint) return load_full(source, unlocked, io, folder, confirm, options);
  return load_incremental(std::move(*checkpoint), source, unlocked, io, folder, confirm);
}

ClientResult<FolderView> load_folder(ChainSource& source, Unlocked& unlocked, Io& io, const core::Id16& folder,
                                     const Confirm& confirm) {
  auto loaded = load_full(source, unlocked, io, folder, confirm, {});
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->view);
}

}  // namespace kestrove::client::chain
