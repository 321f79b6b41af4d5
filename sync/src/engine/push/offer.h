// Offering a push round's ready jobs as chain links ("schakels"): the jobs' entries and removals are split into
// links; each link's operations advance from uploading to committing under the unit lease, the link is signed on
// the unit's current head and offered, and an accepted link is published and settled (settle.h).
//
// Here: the end of an offer or a round (RoundEnd), the advance transaction of one link, the rebases an accepted
// link makes, and which operations a link carries. The store steps run through Engine::with_store, one
// transaction each.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/conflict/conflict.h"
#include "engine/core/engine.h"
#include "engine/push/jobs.h"
#include "engine/push/settle.h"
#include "engine/push/upload_spool.h"
#include "store/store.h"

namespace kestrove::sync::engine {

// How an offer, or a round, ended.
struct RoundEnd {
  // Every link was handled; what was not committed is settled or deferred.
  struct Done {
    bool operator==(const Done&) const = default;
  };
  // The operations went back to uploading to be planned and offered again; `counts`: the round counts as an
  // attempt of the push.
  struct Again {
    bool counts = true;
    bool operator==(const Again&) const = default;
  };
  // What was left is deferred; the status is the unit's for the push to report.
  struct Stopped {
    model::FolderStatus status;
    bool operator==(const Stopped&) const = default;
  };
  std::variant<Done, Again, Stopped> value;
  bool operator==(const RoundEnd&) const = default;
};

// What the advance of one link answers: the op ids that were no longer uploading (ascending), or the status
// that stops the offer (paused busy when another holder has the lease, or the unit's blocked status).
using Advance = std::variant<std::vector<std::int64_t>, model::FolderStatus>;

// The advance transaction's work in the caller's transaction: renews the lease (kUnitLeaseMs), checks the unit
// (no row: SyncError::NotFound; blocked: that status) and moves each op id, ascending, from uploading to
// committing.
[[nodiscard]] Result<Advance> advance_in(store::WriteTx& tx, const core::Id16& unit, std::string_view holder,
                                         std::int64_t now_ms, const std::vector<std::int64_t>& op_ids);
[[nodiscard]] Result<Advance> advance(Engine& engine, const core::Id16& unit, const std::vector<std::int64_t>& op_ids);

// The failure texts of jobs that cannot go into any link, by cause.
inline constexpr std::string_view kTooManyRemoved =
    "Deze wijziging verwijdert te veel onderdelen in één keer en wordt niet gesynchroniseerd.";
inline constexpr std::string_view kEntryTooLarge =
    "Een onderdeel van deze wijziging is te groot voor één schakel en wordt niet gesynchroniseerd.";

// Offers the ready jobs of a round as links, one after another on the view's head (which follows every accepted
// link), under the key mutex; settles, defers or fails every job it took. A job that cannot go into any link
// fails with a text naming why; the others go on. `apart`: the nested offer of deletions after a full account.
// A link refused for a block the server does not know ends the offer with Again, its operations re-encrypted
// from their spool copies; `materialize` first gives a copy between units on the fast path a spool copy of its
// own (without one, such a copy only loses its plan and is planned again next round).
[[nodiscard]] Result<RoundEnd> offer_jobs(Engine& engine, std::vector<Job> jobs, client::chain::FolderView& view,
                                          const conflict::Remap& remap, Tally& tally, const core::Id16& unit,
                                          std::int64_t claimed_max, bool apart, const Materialize& materialize = {});

namespace push {

// `target`, then every other key of `map` whose chain of lookups (at most 64) ends at `target`, ascending.
std::vector<core::Id16> sources_of(const std::map<core::Id16, core::Id16>& map, const core::Id16& target);

// One copy of `rebase` per id of sources_of(remap, rebase.node_id), the rebase's own node first.
std::vector<Rebase> expand_rebase(const std::map<core::Id16, core::Id16>& remap, const Rebase& rebase);

// The op ids a link carries: the owners of its entries' nodes and of its removed ids, ascending.
std::set<std::int64_t> link_ops(const std::map<core::Id16, std::int64_t>& owners,
                                const std::vector<core::Id16>& entry_nodes, const std::vector<core::Id16>& removed);

}  // namespace push
}  // namespace kestrove::sync::engine
