// Jobs from the resolutions of a round: the round's pending operations are resolved against the unit's tree and
// each becomes a job for the next chain link, an operation settled at once (remote wins, dropped, merged, or an
// outcome that does not fit its kind), or one that waits for the next link because a job of this link already
// touches its node.
//
// plan_jobs is pure over the view and the rows; jobs_from_resolutions runs it with the round's store steps and
// settles what it decided.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/conflict/conflict.h"
#include "engine/core/engine.h"
#include "engine/push/claim.h"
#include "engine/push/jobs.h"
#include "engine/push/settle.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kAlreadyRemoved = "Dit onderdeel was al verwijderd.";
inline constexpr std::string_view kBornDead = "Verwijderd voordat het verstuurd was.";

// An operation the plan settles without a job.
struct PlannedSettle {
  outbox::OutboxRow row;
  model::OpResult result;
  outbox::OpState state = outbox::OpState::Conflict;
  std::optional<core::Id16> landed;  // the node a dropped create turned out to have landed on
};

// An operation whose resolution does not fit its kind: settled in conflict, and logged with both labels.
struct UnexpectedOutcome {
  std::int64_t op_id = 0;
  std::string kind;
  std::string res;
};

struct JobPlanInput {
  const conflict::FolderView* view = nullptr;
  const std::vector<Claimed>* pending = nullptr;
  std::string_view device_label;
  std::string_view date_label;
  core::Id16 user;
  core::Id16 writer;
  // Pending deletes and file creates that belong to a move between units (its source and target halves).
  std::set<std::int64_t> move_ops;
  std::uint32_t chunk_size = 0;
};

struct JobPlan {
  std::vector<EffectiveNode> effective;  // every pending row's effective node and successor code, in row order
  std::vector<Job> jobs;                 // in row order, at most one per node
  std::vector<OpRef> next_link;
  std::vector<PlannedSettle> settles;
  std::vector<UnexpectedOutcome> unexpected;
};

// The op ids of the pending deletes, for the move-membership read.
std::vector<std::int64_t> pending_deletes(const std::vector<Claimed>& pending);

// Resolves the pending rows (`remap` is the claim's and is extended by the resolution) and plans the round. An
// operation whose node key does not open is settled failed with that error's text; the others go on.
JobPlan plan_jobs(const JobPlanInput& input, conflict::Remap& remap);

struct RoundJobs {
  std::vector<Job> jobs;
  std::vector<OpRef> next_link;
};

// plan_jobs with the round's store steps: the move-membership read before, the effective-node write after, then
// every planned settle (settle_moved with the view's head as the settled sequence).
[[nodiscard]] Result<RoundJobs> jobs_from_resolutions(Engine& engine, const conflict::FolderView& view,
                                                      const std::vector<Claimed>& pending, conflict::Remap& remap,
                                                      std::string_view date_label, Tally& tally);

}  // namespace kestrove::sync::engine
