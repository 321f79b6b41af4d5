// Committing content to a unit: turning pending node entries (and the ids of nodes to move to the trash) into
// one signed content link on the view's anchor, offering it to the server, publishing this device's head for
// it and remembering it as the unit's known head.
//
// Every change is made offer-then-publish: the server accepts a link only on the head it was signed on, and
// answers the new head, which must be exactly the offered link. A chain conflict means another writer got there
// first: `commit` reloads the unit and signs anew, at most kMaxOffers offers in all. Once the server accepted a
// link the change is made; a head that cannot be published afterwards is reported through Io::err and left to
// the next load, so a caller never retries (and duplicates) a change that is already in the chain.
//
// Blocking calls. `commit` borrows the view and the account mutably for its whole run; callers serialise commits
// on one account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

namespace kestrove::client::chain {

// One node entry of a change being built.
struct PendingEntry {
  core::NodeMeta meta;
  // The names of the node's sealed blocks on the server, in content order. A folder carries its one empty block.
  std::vector<core::BlockId> chunk_ids;
  // The unit key generation the view records for this node key; none for a key never committed.
  std::optional<std::uint32_t> wrap_generation;
  // Requires: set. Shared with the views that hold the same key; wiped when the last holder lets go.
  SharedNodeKey key;
  core::Id16 node_id;
  // The entry must get a fresh node key and re-sealed blocks before it is committed.
  bool rekey = false;
};

// What writing to a unit needs besides the view and the account: the server, the user's interaction and the
// answer mode for the loads a write makes, the random source of new keys, ids and nonces, and the clock of the
// link and head times.
struct WriteContext {
  api::FolderApi& api;
  Io& io;
  Confirm confirm;
  core::RandomSource& random;
  std::function<std::uint64_t()> clock = now_ms;
};

inline constexpr std::size_t kMaxOffers = 5;
inline constexpr std::string_view kTooBusy = "De map wordt te druk gewijzigd; probeer het zo nog eens.";
inline constexpr std::string_view kOtherHead = "De server meldt een andere kop dan de aangeboden schakel.";
inline constexpr std::string_view kRingMismatch = "De sleutelring past niet bij de keten.";

namespace commit {

// A signed link and the exact payload bytes its payload hash covers.
struct SignedLink {
  core::SignedChange change;
  core::Bytes payload;
};

// Whether the entry needs a fresh key before it may be committed in a unit at key generation `generation`.
bool needs_rekey(const PendingEntry& entry, std::uint32_t generation);

// Seals the entries and signs the next content link on the view's anchor, as `signer`, at `time_ms`. Every
// entry carries the link's seq. Nothing is sent.
[[nodiscard]] ClientResult<SignedLink> sign_content(const FolderView& view, const Unlocked& signer,
                                                    std::span<const PendingEntry> entries,
                                                    std::span<const core::Id16> trashed, std::uint64_t time_ms,
                                                    core::RandomSource& random);

// Posts a signed link (with its payload, and a ring blob for a rotation). The accepted anchor; none on a chain
// conflict; Integrity kOtherHead when the server answers any head but this link's. `explain` words the
// server's other refusals (by default ClientError::from).
[[nodiscard]] ClientResult<std::optional<core::ChainAnchor>> offer(
    api::FolderApi& api, const core::Id16& folder, const core::SignedChange& change, core::ByteView payload,
    std::optional<core::ByteView> ring_blob = std::nullopt,
    const std::function<ClientError(const api::ApiFailure&)>& explain = {});

// What follows an accepted link: publishes this device's head for it (a failure is reported through io and
// left to the next load) and records it as the unit's known head.
void settle_accepted(WriteContext& context, Unlocked& unlocked, const FolderView& view,
                     const core::ChainAnchor& anchor);

// Commits the entries and the trash list as one content link of the view's unit. Entries that need it are
// re-keyed first (in place, so never twice). On return the view is the one the last attempt signed on; it does
// not hold the new link.
[[nodiscard]] ClientResult<core::ChainAnchor> commit(WriteContext& context, FolderView& view, Unlocked& unlocked,
                                                     std::vector<PendingEntry> entries,
                                                     std::vector<core::Id16> trashed);

}  // namespace commit
}  // namespace kestrove::client::chain
