/*
 * Passes what a sync round supplies, its hooks and its split findings, on to the share controller
 * and its job queue.
 */
#include "sharing/sync_share_side.h"

namespace kestrove::app::sharing {

void SyncShareSide::set_hooks(Hooks hooks) {
  // Works on a copy, so actions other than these three survive the assignment below.
  auto actions = controller_.actions();
  actions.request_round = std::move(hooks.request_round);
  actions.signal_working_set = std::move(hooks.signal_working_set);
  actions.on_jobs_changed = std::move(hooks.jobs_changed);
  controller_.actions() = std::move(actions);
}

void SyncShareSide::note_splits(const std::vector<appshared::attention::SplitStatus>& splits) {
  std::vector<SplitStatus> statuses;
  statuses.reserve(splits.size());
  for (const auto& split : splits) statuses.push_back(SplitStatus{split.watch, split.state});
  controller_.jobs().note_splits(statuses);
}

}  // namespace kestrove::app::sharing
