// Loading a unit: fetching its chain from the server, verifying every link and head against the chain and
// against what this account saw before, settling which account keys are trusted, and replaying the chain into
// the unit's FolderView. A full load starts at the genesis; an incremental load continues a Checkpoint that the
// sync store kept.
//
// A load succeeds whole or leaves the account as it was: pins change in a work copy and the known head moves
// only in the last step, after this device's head was published. A full load verifies and replays links page by
// page as they arrive and keeps none of them: content is applied to the tree as soon as the best grant seen so
// far opens the server's ring blob. The grant may be the chain's last link, so content that comes before it is
// held up to a budget; past it, the tree is built in a second pass over the chain once the grant is known. Memory
// grows with the tree, not with the chain; a server that pages forever is stopped at the chain bound. A head
// that grows while the loader pages is loaded to the head it saw first; the rest is the next load's.
//
// Blocking calls; the account is held mutably for the whole load, one load at a time per account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrove/client/chain/apply.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/chain/verify.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain {

// Where an incremental load starts: the unit's view as last stored and the change hashes the store knows.
struct Checkpoint {
  FolderView view;
  LinkHashes link_hashes;
};

struct Loaded {
  FolderView view;
  // The links this load fetched, in chain order: only the new ones on an incremental load. A full load keeps no
  // links (they were applied as they arrived) unless the caller asked for them.
  std::vector<Link> links;
  // The encoded grant through which the key ring was opened: after every full load, and after an incremental
  // load that opened the ring anew.
  std::optional<core::Bytes> grant;
  Touched touched;
};

// A load or a write finds this account no member of the unit (any more): ClientError::lost_membership.
inline constexpr std::string_view kNotMember = "Je bent geen lid (meer) van deze map.";

// How many bytes of content links a full load holds while it cannot open them yet.
inline constexpr std::size_t kHeldContentBytes = std::size_t{32} << 20;

struct LoadOptions {
  // Keep every fetched link in Loaded::links on a full load as well (memory grows with the chain).
  bool keep_links = false;
  // Past this many held bytes a full load builds its tree in a second pass over the chain.
  std::size_t held_content_bytes = kHeldContentBytes;
};

// A full load; keeps only the view.
[[nodiscard]] ClientResult<FolderView> load_folder(ChainSource& source, Unlocked& unlocked, Io& io,
                                                   const core::Id16& folder, const Confirm& confirm);
// No checkpoint: a full load; a checkpoint: an incremental load, which never falls back to a full one.
[[nodiscard]] ClientResult<Loaded> load_folder_from(std::optional<Checkpoint> checkpoint, ChainSource& source,
                                                    Unlocked& unlocked, Io& io, const core::Id16& folder,
                                                    const Confirm& confirm, LoadOptions options = {});

// Signs this device's head for `anchor` with the current time and sends it. Records nothing.
[[nodiscard]] ClientResult<void> publish_head(ChainSource& source, const Unlocked& unlocked,
                                              const core::ChainAnchor& anchor, const core::Id16& folder,
                                              std::uint64_t now_ms);
// Milliseconds since the Unix epoch, from the system clock.
std::uint64_t now_ms();

}  // namespace kestrove::client::chain
