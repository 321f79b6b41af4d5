// One push round of a unit, and the pieces of it that decide on their own. The commit check is how the round
// treats operations left committing when the answer to their link was lost: the freshly pulled view decides.
// An operation whose effect the view shows is settled without a new link; one whose effect it does not show is
// offered again; nothing is offered again on a guess.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine/claim.h"
#include "kestrove/sync/engine/conflict.h"
#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/engine/jobs.h"
#include "kestrove/sync/engine/push_plan_idempotent.h"
#include "kestrove/sync/engine/settle.h"

namespace kestrove::sync::engine {

// A claimed operation the view shows as landed, with how it settles and the rebases (over the remap) it makes.
struct LandedOp {
  Claimed claimed;
  push::Landed landed;
  std::vector<Rebase> rebases;
};

struct CommitCheck {
  std::vector<LandedOp> landed;      // settle these without a new link ("al vastgelegd; geen nieuwe schakel")
  std::vector<Claimed> pending;      // the rest, in order; committing ones are copied as uploading
  std::vector<std::int64_t> doubt;   // pending op ids that were committing: their link did not land
  bool rebased = false;              // some landed operation moves later rows onto a new base
};

// Asks, for every kept claimed row, whether the view already holds its effect (push::idempotent with this
// device's user and writer id).
CommitCheck commit_check(const conflict::FolderView& view, const conflict::Remap& remap,
                         const std::vector<Claimed>& kept, const core::Id16& user, const core::Id16& writer);

// The commit check with its consequences: what landed is settled (with its rebases), the committing rows that
// did not land go back to uploading, and the pending rows are read again when some rebase moved them. Returns
// the check with `pending` as it stands afterwards.
[[nodiscard]] Result<CommitCheck> check_commits(Engine& engine, const conflict::FolderView& view,
                                                const conflict::Remap& remap, const std::vector<Claimed>& kept,
                                                Tally& tally);

}  // namespace kestrove::sync::engine
