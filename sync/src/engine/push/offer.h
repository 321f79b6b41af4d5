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
#include <memory>
#include <optional>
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

class SpoolSweep;

// An offer made in parts, for a round that offers the links of its first jobs while the later ones still upload:
// each part's jobs are cut into links and offered one after another on the view's head, exactly as offer_jobs
// offers all of a round's jobs; a part's links follow those of the parts before it, so parts whose cuts fall
// where the cut of all the jobs together would fall make the same links in the same order. The key mutex is held
// while a part is offered. The settled links' spool copies are removed beside the offer; all are gone once the
// offer ends (an end answered by offer(), or finish()), unless the tally carries the push's own sweep
// (Tally::sweep), which the push finishes before it returns.
class LinkOffer {
 public:
  LinkOffer(Engine& engine, client::chain::FolderView& view, const conflict::Remap& remap, Tally& tally,
            const core::Id16& unit, std::int64_t claimed_max, bool apart, Materialize materialize = {});
  ~LinkOffer();
  LinkOffer(const LinkOffer&) = delete;
  LinkOffer& operator=(const LinkOffer&) = delete;

  // Offers the part's jobs as links. None: every link was handled, go on with the next part or finish(). Else the
  // offer ended as offer_jobs ends (the jobs of earlier parts that went into no link included); no part follows.
  [[nodiscard]] Result<std::optional<RoundEnd>> offer(std::vector<Job> jobs);
  // The end of an offer whose parts all went through: the jobs that went into no link are deferred (busy).
  [[nodiscard]] Result<RoundEnd> finish();
  // The links offered so far.
  std::size_t links() const { return links_; }

 private:
  Result<std::optional<RoundEnd>> offer_part(std::vector<Job> jobs);

  Engine& engine_;
  client::chain::FolderView& view_;
  const conflict::Remap& remap_;
  Tally& tally_;
  const core::Id16 unit_;
  const std::int64_t claimed_max_;
  const bool apart_;
  const Materialize materialize_;
  std::map<std::int64_t, Job> job_map_;  // the jobs taken and not yet settled, failed or deferred
  std::set<core::Id16> landed_nodes_;    // the nodes of the entries of links that landed in this offer
  std::size_t links_ = 0;
  std::optional<Engine::KeysGuard> guard_;
  std::unique_ptr<SpoolSweep> sweep_;  // this offer's own; none when the tally carries the push's
};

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
