#include "kestrove/sync/engine/round.h"

#include <utility>

#include "kestrove/sync/engine/offer.h"

namespace kestrove::sync::engine {

CommitCheck commit_check(const conflict::FolderView& view, const conflict::Remap& remap,
                         const std::vector<Claimed>& kept, const core::Id16& user, const core::Id16& writer) {
  CommitCheck check;
  for (const auto& pair : kept) {
    if (auto landed = push::idempotent(view, remap, pair.row, user, writer)) {
      std::vector<Rebase> rebases;
      if (landed->rebase) rebases = push::expand_rebase(remap.map, *landed->rebase);
      check.rebased = check.rebased || !rebases.empty();
      check.landed.push_back(LandedOp{pair, std::move(*landed), std::move(rebases)});
      continue;
    }
    Claimed pending = pair;
    if (pending.row.state == outbox::OpState::Committing) {
      check.doubt.push_back(pending.row.op_id);
      pending.row.state = outbox::OpState::Uploading;
    }
    check.pending.push_back(std::move(pending));
  }
  return check;
}

}  // namespace kestrove::sync::engine
