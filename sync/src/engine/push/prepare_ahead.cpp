#include "engine/push/prepare_ahead.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "engine/core/engine.h"
#include "engine/push/upload_group.h"

namespace kestrove::sync::engine {

namespace {

bool adds_content(const Job& job) { return !job.entries.empty() || job.removed.empty(); }

// What a job reads of the round's tally: whether its own operation's blocks were checked, the sources that
// refused adoption and the cached source links.
Tally seed_for(const Job& job, const Tally& tally) {
  Tally seed;
  if (tally.checked_ops.contains(job.row.op_id)) seed.checked_ops.insert(job.row.op_id);
  seed.no_adopt_sources = tally.no_adopt_sources;
  seed.source_links = tally.source_links;
  return seed;
}

// Adds what a job recorded to the round's tally, as if it had recorded it there.
void merge_into(Tally& tally, Tally&& own) {
  tally.prep_names.insert(tally.prep_names.end(), std::make_move_iterator(own.prep_names.begin()),
                          std::make_move_iterator(own.prep_names.end()));
  for (auto& notice : own.move_notices) tally.notice(std::move(notice));
  for (auto& [op_id, outcome] : own.outcomes) tally.outcomes.insert_or_assign(op_id, std::move(outcome));
  tally.rekeyed.merge(own.rekeyed);
  tally.checked_ops.merge(own.checked_ops);
  tally.no_adopt_sources.merge(own.no_adopt_sources);
  for (auto& [unit, links] : own.source_links) tally.source_links.insert_or_assign(unit, std::move(links));
}

}  // namespace

std::vector<bool> independent_jobs(const std::vector<Job>& jobs) {
  std::map<core::Id16, std::size_t> uses;
  std::vector<std::set<core::Id16>> nodes;
  nodes.reserve(jobs.size());
  for (const auto& job : jobs) {
    auto touched = job.nodes();
    touched.insert(job.row.node_id);
    for (const auto& node : touched) ++uses[node];
    nodes.push_back(std::move(touched));
  }
  std::vector<bool> out(jobs.size(), false);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    out[i] = !jobs[i].row.source && std::ranges::all_of(nodes[i], [&](const auto& node) { return uses[node] == 1; });
  }
  return out;
}

PrepareAhead::PrepareAhead(Engine& engine, const client::chain::FolderView& view, std::vector<Job>& jobs,
                           std::size_t first, std::size_t last, const Tally& tally, const PrepareServices& services,
                           std::size_t threads, bool quota_full)
    : engine_(engine), view_(view), jobs_(jobs), first_(first), last_(last), services_(services),
      steps_(last - first), state_(last - first, State::Waiting), next_(first), quota_full_(quota_full),
      group_(engine.settings().push_group), threads_(std::max<std::size_t>(1, std::min(threads, last - first))) {
  tallies_.reserve(last - first);
  fits_.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    tallies_.push_back(seed_for(jobs[i], tally));
    fits_.push_back(fits_group(jobs[i], view));
  }
  for (std::size_t i = 0; i < threads_; ++i) {
    try {
      workers_.emplace_back("push-prepare", [this] { run(); });
    } catch (const std::system_error&) {
      break;  // the threads that did start do the work
    }
  }
}

PrepareAhead::~PrepareAhead() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;  // nothing more starts
  }
  changed_.notify_all();
  workers_.clear();  // joins them
}

void PrepareAhead::stop() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool PrepareAhead::may_start_locked(std::size_t i) const {
  if (stopping_) return false;
  if (pause_at_ && *pause_at_ < i) return false;
  if ((quota_full_ || (quota_at_ && *quota_at_ < i)) && adds_content(jobs_[i])) return false;
  return true;
}

void PrepareAhead::run() {
  std::unique_lock lock(mutex_);
  while (next_ < last_) {
    const std::size_t i = next_++;
    if (!may_start_locked(i)) {
      skip_locked(i);
      continue;
    }
    state_[i - first_] = State::Running;
    // A job that fits a group takes the next ones that fit along, as many as the group holds and no more than
    // this thread's share of the jobs left, so that a short run still keeps every thread sending.
    std::vector<std::size_t> group{i};
    const std::size_t share = (last_ - i + threads_ - 1) / threads_;
    const std::size_t most = std::min(group_, share);
    if (most > 1 && fits_[i - first_]) {
      while (group.size() < most && next_ < last_ && fits_[next_ - first_] && may_start_locked(next_)) {
        state_[next_ - first_] = State::Running;
        group.push_back(next_++);
      }
    }
    lock.unlock();
    if (group.size() == 1) {
      auto step = prepare_and_upload(engine_, view_, jobs_[i], tallies_[i - first_], services_);
      lock.lock();
      answer_locked(i, std::move(step));
      continue;
    }
    std::vector<GroupMember> members;
    members.reserve(group.size());
    for (const std::size_t index : group) members.push_back(GroupMember{&jobs_[index], &tallies_[index - first_]});
    auto answers = upload_group(engine_, view_, members);
    lock.lock();
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::size_t index = group[k];
      auto& answer = answers[k].value;
      if (auto* given = std::get_if<Result<Step>>(&answer)) {
        answer_locked(index, std::move(*given));
      } else if (std::holds_alternative<GroupAnswer::NotStarted>(answer) || !may_start_locked(index)) {
        skip_locked(index);
      } else {
        // Left to the one-job path, at its turn among the group's answers.
        lock.unlock();
        auto step = prepare_and_upload(engine_, view_, jobs_[index], tallies_[index - first_], services_);
        lock.lock();
        answer_locked(index, std::move(step));
      }
    }
  }
}

void PrepareAhead::skip_locked(std::size_t i) {
  state_[i - first_] = State::Skipped;
  changed_.notify_all();  // the round may be waiting for it
}

void PrepareAhead::answer_locked(std::size_t i, Result<Step> step) {
  if (!step) {
    pause_at_ = std::min(pause_at_.value_or(i), i);
  } else if (const auto* defer = std::get_if<Step::Defer>(&step->value)) {
    if (defer->reason == model::PauseReason::QuotaFull) {
      quota_at_ = std::min(quota_at_.value_or(i), i);
    } else {
      pause_at_ = std::min(pause_at_.value_or(i), i);
    }
  } else if (std::holds_alternative<Step::Held>(step->value)) {
    pause_at_ = std::min(pause_at_.value_or(i), i);
  }
  steps_[i - first_].emplace(std::move(step));
  state_[i - first_] = State::Answered;
  changed_.notify_all();
}

std::optional<Result<Step>> PrepareAhead::take(std::size_t i, Tally& tally) {
  std::unique_lock lock(mutex_);
  // Every job of the run is answered or passed over in the end: the threads go through them all.
  changed_.wait(lock, [&] { return state_[i - first_] == State::Answered || state_[i - first_] == State::Skipped; });
  if (state_[i - first_] == State::Skipped) return std::nullopt;
  auto step = std::move(*steps_[i - first_]);
  steps_[i - first_].reset();
  lock.unlock();
  merge_into(tally, std::move(tallies_[i - first_]));
  return step;
}

}  // namespace kestrove::sync::engine
