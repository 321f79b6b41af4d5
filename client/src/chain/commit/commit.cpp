/*
 * Adds a content change to a folder's chain: entries are rekeyed where needed, sealed into a
 * payload, signed as the link after the view's anchor and offered to the server. When another link
 * got there first, commit reloads the view and signs again on the new anchor, up to kMaxOffers
 * times. An accepted link is then settled, which publishes this device's head and records it in
 * the secrets. Blocks have to be uploaded before the link that names them is offered.
 */
#include "kestrove/client/chain/commit/commit.h"

#include <cassert>
#include <string>
#include <utility>

#include "kestrove/client/chain/blocks/blocks.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/content.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain::commit {

// A node key wrapped under an older generation can be opened by whoever holds that older folder
// key. With a wrap generation of 2 and a folder at 3 the entry needs a new key; at 3 and 3 it
// keeps its own. An entry without a wrap generation is rekeyed only if its flag says so.
bool needs_rekey(const PendingEntry& entry, std::uint32_t generation) {
  return entry.rekey || (entry.wrap_generation && *entry.wrap_generation < generation);
}

// Builds and signs the next link from the view without changing the view or the entries, so the
// same entries can be signed again on another anchor.
ClientResult<SignedLink> sign_content(const FolderView& view, const Unlocked& signer,
                                      std::span<const PendingEntry> entries, std::span<const core::Id16> trashed,
                                      std::uint64_t time_ms, core::RandomSource& random) {
  const core::FolderKey& current = view.ring.current();
  // The node keys below are wrapped with the ring's current key while the change states a
  // generation; if ring and chain state disagreed, the link would name a generation its wraps do
  // not belong to.
  if (current.generation != view.state.generation) {
    return std::unexpected(ClientError::integrity(std::string(kRingMismatch)));
  }
  const core::Id16& folder = view.folder_id;
  // The link and all entries in it share this number: with the anchor at 7, the change and each
  // entry carry 8. The metadata is sealed with it too, so a retry on a later anchor has to seal
  // again.
  const std::uint64_t seq = view.state.anchor_seq + 1;
  core::ContentPayload payload;
  payload.entries.reserve(entries.size());
  for (const auto& entry : entries) {
    assert(entry.key != nullptr);
    core::ContentEntry out;
    out.node_id = entry.node_id;
    out.seq = seq;
    out.wrapped_node_key = core::node::wrap_node_key(entry.key->key.view(), current, folder, entry.node_id, random);
    auto sealed = core::node::seal_node_meta(entry.meta, *entry.key, folder, entry.node_id, seq, random);
    if (!sealed) return std::unexpected(ClientError::from(sealed.error()));
    out.meta_blob = std::move(*sealed);
    out.chunk_ids = entry.chunk_ids;
    payload.entries.push_back(std::move(out));
  }
  payload.trashed.assign(trashed.begin(), trashed.end());
  // Encoded once: the hash in the signed change and the payload sent along must cover the very
  // same bytes.
  core::Bytes bytes = payload.encode();

  core::Change change;
  change.folder = folder;
  change.seq = seq;
  change.prev_hash = view.state.anchor_hash;
  change.user = signer.user_id;
  change.writer = signer.writer_id;
  change.kind = core::kChangeContent;
  change.generation = current.generation;
  change.time = time_ms;
  change.payload_hash = core::state::payload_hash(bytes);
  return SignedLink{core::chain::sign_change(change, signer.writer), std::move(bytes)};
}

// Posts a signed change and tells three outcomes apart: an anchor when it was accepted, an empty
// optional when the chain had moved on and the caller may retry, and an error for everything else.
// A given explain function words the remaining server failures.
ClientResult<std::optional<core::ChainAnchor>> offer(
    api::FolderApi& api, const core::Id16& folder, const core::SignedChange& change, core::ByteView payload,
    std::optional<core::ByteView> ring_blob, const std::function<ClientError(const api::ApiFailure&)>& explain) {
  const core::Bytes encoded = change.encode();
  auto answered = api.post_change(folder, encoded, payload, ring_blob);
  if (!answered) {
    if (answered.error().chain_conflict() != nullptr) return std::nullopt;
    return std::unexpected(explain ? explain(answered.error()) : ClientError::from(answered.error()));
  }
  const core::ChainAnchor offered{change.change.seq, core::chain::change_hash(change)};
  // The server's answer has to name exactly the link that was offered. Sequence and hash are both
  // compared, since a different link can have the same number.
  if (answered->seq != offered.seq || answered->hash != offered.hash) {
    return std::unexpected(ClientError::integrity(std::string(kOtherHead)));
  }
  return offered;
}

void settle_accepted(WriteContext& context, Unlocked& unlocked, const FolderView& view,
                     const core::ChainAnchor& anchor) {
  FolderApiSource source(context.api);
  // The link is already on the chain here, so a failed publication is reported to the user and
  // does not turn the write into an error.
  if (auto published = publish_head(source, unlocked, anchor, view.folder_id, context.clock()); !published) {
    context.io.err("De wijziging in " + view.name() + " is opgeslagen, maar de kop van dit apparaat kon niet " +
                   "worden doorgegeven (" + published.error().message() + "); dat gebeurt bij de volgende " +
                   "synchronisatie.");
  }
  // The server took the link: this device has seen the chain reach it, whether or not its head went out. A known
  // head never moves back: one past this link means the server accepted it on a chain shorter than one this
  // device saw before, and the next load must find that out rather than have it forgotten here.
  auto& known = unlocked.secrets.known_heads;
  if (const auto found = known.find(view.folder_id); found == known.end() || found->second.seq < anchor.seq) {
    known[view.folder_id] = anchor;
  }
}

// On success the view still shows the state the link was signed on; a caller that needs the new
// nodes has to load the folder again. After a conflict the caller's view has been replaced by the
// reloaded one, even if the commit fails later.
ClientResult<core::ChainAnchor> commit(WriteContext& context, FolderView& view, Unlocked& unlocked,
                                       std::vector<PendingEntry> entries, std::vector<core::Id16> trashed) {
  const core::Id16 folder = view.folder_id;
  for (std::size_t attempt = 0; attempt < kMaxOffers; ++attempt) {
    if (attempt > 0) {
      FolderApiSource source(context.api);
      auto reloaded = load_folder(source, unlocked, context.io, folder, context.confirm);
      if (!reloaded) return std::unexpected(reloaded.error());
      view = std::move(*reloaded);
    }
    const std::uint32_t generation = view.state.generation;
    // This runs on every attempt because the link that won may have raised the generation. An
    // entry wrapped under 4 passes while the folder is at 4, but needs a new key once the reload
    // shows 5.
    for (auto& entry : entries) {
      if (!needs_rekey(entry, generation)) continue;
      if (auto done = blocks::rekey_entry(context.api, folder, entry, context.random); !done) {
        return std::unexpected(done.error());
      }
    }
    auto link = sign_content(view, unlocked, entries, trashed, context.clock(), context.random);
    if (!link) return std::unexpected(link.error());
    auto accepted = offer(context.api, folder, link->change, link->payload);
    if (!accepted) return std::unexpected(accepted.error());
    // An empty optional means the chain moved on: go round again with a fresh view.
    if (!*accepted) continue;
    settle_accepted(context, unlocked, view, **accepted);
    return **accepted;
  }
  return std::unexpected(ClientError::user(std::string(kTooBusy)));
}

}  // namespace kestrove::client::chain::commit
