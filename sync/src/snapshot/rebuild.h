// The checkpoint of an incremental pull, rebuilt from the unit's rows in the state database instead of replaying
// its chain: the folders row with its snapshot and info, the stored link hashes, the node rows and the version
// rows. The rebuild repairs nothing: when the rows do not fit together, or the key ring does not open from them,
// it logs one warning and gives no checkpoint, and the caller loads the whole chain. Only a store failure is an
// error. Reading is one deferred read transaction, so the rows come from one state of the database: the folder
// row and the link hashes are checked and the key ring opened in it, then all version rows come in one query
// and are opened while they are read (on a few threads for a large unit); building the view follows after it.
//
// Blocking on the store; any thread (the pull runs it while it holds the engine's key mutex).
#pragma once

#include <cstdint>
#include <optional>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"

#include "store/store.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"

namespace kestrove::sync::snapshot {

// One opened stored version.
struct OpenedVersion {
  core::NodeKey key;
  std::uint32_t generation = 0;
  core::NodeMeta meta;
};

// Nothing for a row marked corrupt (and not content_corrupt), or when its key or metadata does not open.
std::optional<OpenedVersion> open_version(const core::FolderKeyRing& ring, const core::Id16& unit,
                                          const store::tables::VersionRow& row);

// The unit's checkpoint from its rows; none (after one warning, see the file comment) when they do not give one.
// With `hashes`, the unit's link hashes as the caller read them a moment before (under the unit's lease), those
// are taken instead of being read again; they count as complete only when they are exactly the links 1 to the
// known_seq read here.
[[nodiscard]] Result<std::optional<client::chain::Checkpoint>> view_from_rows(
    store::Store& store, const core::Id16& unit, const core::AccountSecret& account, const core::Id16& user_id,
    const client::PinMap& pins, const engine::EventSink& events,
    std::optional<store::tables::LinkHashes> hashes = std::nullopt);

}  // namespace kestrove::sync::snapshot
