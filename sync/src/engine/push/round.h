// One push round of a unit, and the pieces of it that decide on their own.
//
// A round claims the unit's open operations under the unit lease, checks that this device may write to the
// unit (registering it as a writer when it is a member that has not signed yet), re-checks operations left
// committing, resolves the rest against the unit's tree, turns the outcomes into jobs, prepares and uploads
// their content, adopts blocks for copies from other units, and offers the ready jobs as links (while the later
// jobs still upload, when they upload several at once and the links' cut is known early: LinkOffer). It keeps
// no state between rounds: what it decides is in the outbox and in the push's tally. Every operation it claims
// leaves it settled, deferred, requeued, offered, or (only after an offer that answered Again) uploading for the
// next round.
//
// The commit check is how the round treats operations left committing when the answer to their link was lost:
// the freshly pulled view decides. An operation whose effect the view shows is settled without a new link (an
// edit that became a conflict copy takes the device's later edits of the old version onto the copy, as a heard
// answer does); one whose effect it does not show is offered again; nothing is offered again on a guess.
//
// Blocking; runs on the push's thread with the unit lease held; never holds the store across a server call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kestrove/core/id16.h"

#include "engine/conflict/conflict.h"
#include "engine/core/engine.h"
#include "engine/moves/moves_settle.h"
#include "engine/push/claim.h"
#include "engine/push/jobs.h"
#include "engine/push/offer.h"
#include "engine/push/push_plan_idempotent.h"
#include "engine/push/settle.h"
#include "engine/push/upload_prepare.h"

namespace kestrove::sync::engine {

// A claimed operation the view shows as landed, with how it settles and the rebases (over the remap) it makes.
struct LandedOp {
  Claimed claimed;
  push::Landed landed;
  std::vector<Rebase> rebases;
  // A modify landed as a conflict copy with a node of its own: its followers move onto the copy (and the rebases
  // then carry them from its base onto the copy's version), as when the link's answer is heard. Its ring is the
  // checked view's: valid while that view is.
  std::optional<FollowCopy> follow;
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

// Block adoption of one group of prepared jobs that copy from `source_unit` (the indices into `jobs`): sets the
// steps of the group's jobs.
using AdoptGroup = std::function<Result<void>(Engine& engine, const conflict::FolderView& view, std::vector<Job>& jobs,
                                              const std::vector<std::size_t>& group, std::vector<Step>& steps,
                                              Tally& tally, const core::Id16& source_unit)>;

// What a round calls in the neighbouring parts of the engine.
struct RoundServices {
  PrepareServices prepare;
  // Empty: a copy between units whose blocks would be adopted waits ("taak zonder overgenomen blokken").
  AdoptGroup adopt_group;
};

// The engine's own services: the content fetch of fetch.h, block adoption of adopt.h and the materializer of
// materialize.h; no link reading yet.
RoundServices round_services();

// The adoption phase over all prepared jobs: one step per job, in job order. Jobs handed over to adoption are
// grouped by source unit (groups in order of first appearance); once a group leaves a waiting step, the later
// groups take a copy of it without trying.
[[nodiscard]] Result<std::vector<Step>> adopt_grouped(Engine& engine, const conflict::FolderView& view,
                                                      std::vector<Job>& jobs, Tally& tally, const AdoptGroup& adopt);

// The failure text of an operation of a device the unit revoked.
inline constexpr std::string_view kDeviceRevoked =
    "Alleen een nieuw apparaat kan daar weer schrijven: voer `kestrove logout --forget-device` uit en log daarna "
    "opnieuw in.";
inline constexpr std::string_view kMoveCancelled = moves::kCancelled;
inline constexpr std::string_view kMoveDuplicate = moves::kDuplicate;

// One round of the push of `unit` on the push view (see the file comment). Called with the unit lease held. The
// round moves the view's anchor along the links it offers and changes nothing else of it, except that this
// device's self-registration as a writer commits a membership change on it.
[[nodiscard]] Result<RoundEnd> round(Engine& engine, conflict::FolderView& view, Tally& tally, const core::Id16& unit,
                                     const RoundServices& services);

}  // namespace kestrove::sync::engine
