// The queue's passes: run() without ever two at once, pass() over a snapshot of ids, advance() for one job
// (split side first, then the due recipients), and the moment of the next wish to run.
#include <algorithm>

#include "kestrove/appshared/sharejobs/queue.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::sharejobs {
namespace {

using sharing::ShareRecipient;
using sharing::ShareSplitPhase;
using S = ShareRecipientState;

// Open means the queue can move the recipient on by itself; ConfirmKey, Failed and UnknownContact
// need confirm_key(), retry() or add() first.
bool is_open(const ShareRecipient& r) {
  return std::holds_alternative<S::Waiting>(r.state.value) || std::holds_alternative<S::Retrying>(r.state.value) ||
         std::holds_alternative<S::Confirmed>(r.state.value);
}

// No recipients counts as work: such a job exists for its split alone, and advance() still has to
// report it ready and remove it.
bool has_work(const ShareJob& job) {
  if (job.recipients.empty()) return true;
  if (!std::holds_alternative<ShareSplitPhase::Ready>(job.split.value)) return true;
  return std::any_of(job.recipients.begin(), job.recipients.end(), is_open);
}

// The empty list is excluded because all_of is true on an empty range, and a job without
// recipients ends through its Ready event in advance() instead.
bool is_finished(const ShareJob& job) {
  return std::holds_alternative<ShareSplitPhase::Ready>(job.split.value) && !job.recipients.empty() &&
         std::all_of(job.recipients.begin(), job.recipients.end(),
                     [](const ShareRecipient& r) { return std::holds_alternative<S::Done>(r.state.value); });
}

// A Retrying recipient without next_try is due at once. With next_try at 12:00:30, a pass at
// 12:00:29 skips it and one at 12:00:30 tries it.
bool is_due(const ShareRecipient& r, Moment now) {
  if (std::holds_alternative<S::Waiting>(r.state.value) || std::holds_alternative<S::Confirmed>(r.state.value)) {
    return true;
  }
  return std::holds_alternative<S::Retrying>(r.state.value) && (!r.next_try || *r.next_try <= now);
}

}  // namespace

// A call made while another is running only sets again_, so several calls during one pass lead to
// a single further pass. That pass picks up jobs the running one missed, since it works from an id
// list made at its start.
platform::loop::Task<void> ShareJobQueue::run() {
  if (running_) {
    again_ = true;
    co_return;
  }
  running_ = true;
  again_ = false;
  {
    auto first = pass();
    co_await first;
  }
  while (again_ && backend_) {
    // Cleared before the pass, not after it, so a call made during this pass still causes another.
    again_ = false;
    auto next = pass();
    co_await next;
  }
  if (callbacks_.on_wake) callbacks_.on_wake(backend_ ? next_wake() : std::nullopt);
  running_ = false;
}

platform::loop::Task<void> ShareJobQueue::pass() {
  if (!backend_) co_return;
  const auto gen = generation_;
  // This copy keeps the backend alive across the co_awaits, even if detach() resets backend_
  // meanwhile.
  const auto backend = backend_;
  std::vector<std::string> ids;
  // Ids are copied because jobs_ can change while advance() is suspended, which would invalidate
  // iterators; advance() skips an id that is gone.
  for (const auto& job : jobs_) ids.push_back(job.id);
  for (const auto& id : ids) {
    if (!current(gen)) co_return;
    auto step = advance(id, backend, gen);
    co_await step;
  }
  if (!current(gen)) co_return;
  if (std::any_of(jobs_.begin(), jobs_.end(), is_finished)) {
    std::erase_if(jobs_, is_finished);
    save_and_notify();
  }
  // Follow-ups belong to running splits, so entries of removed jobs and of other phases go.
  std::erase_if(follow_ups_, [this](const auto& entry) {
    const auto found = job(entry.first);
    return !found || !std::holds_alternative<ShareSplitPhase::Running>(found->split.value);
  });
}

platform::loop::Task<void> ShareJobQueue::advance(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                                  std::uint64_t gen) {
  const auto before = job(job_id);
  if (!before || !has_work(*before)) co_return;
  auto splitting = advance_split(job_id, backend, gen);
  const bool ok = co_await splitting;
  if (!ok) co_return;
  const auto ready = job(job_id);
  if (!ready || !std::holds_alternative<ShareSplitPhase::Ready>(ready->split.value) || !ready->unit_id) co_return;
  const auto unit_id = *ready->unit_id;
  // A copy, since share_one() changes the stored recipients; those added during the loop wait for
  // a later pass.
  const auto recipients = ready->recipients;
  std::vector<std::string> shared;
  for (const auto& recipient : recipients) {
    if (!current(gen)) co_return;
    if (!is_due(recipient, now())) continue;
    auto attempt = share_one(job_id, recipient.email, unit_id, backend, gen);
    const bool done = co_await attempt;
    if (done) shared.push_back(recipient.email);
  }
  if (!current(gen)) co_return;
  // One event covers everyone who got access in this pass, and it is withheld if the job was
  // removed meanwhile.
  if (!shared.empty()) {
    if (const auto still = job(job_id)) {
      emit(ShareJobEvent{ShareJobEvent::Shared{job_id, still->name, unit_id, shared}});
      if (callbacks_.request_round) callbacks_.request_round();
    }
  }
  // The job leaves the list before the event goes out, so a handler no longer finds it; `still` is
  // a copy and keeps the name.
  if (const auto still = job(job_id); still && still->recipients.empty()) {
    std::erase_if(jobs_, [&job_id](const ShareJob& j) { return j.id == job_id; });
    save_and_notify();
    emit(ShareJobEvent{ShareJobEvent::Ready{job_id, still->name, unit_id}});
  }
}

// Gives the earliest planned moment, or nullopt if nothing is timed: candidates 12:05, none and
// 12:02 give 12:02.
std::optional<Moment> ShareJobQueue::next_wake() const {
  std::optional<Moment> best;
  const auto offer = [&best](const std::optional<Moment>& candidate) {
    if (candidate && (!best || *candidate < *best)) best = candidate;
  };
  for (const auto& job : jobs_) {
    const auto& split = job.split.value;
    // later() raises split_attempts to at least kMaxSplitAttempts when it gives up, so a stopped
    // split offers no wake.
    if (std::holds_alternative<ShareSplitPhase::Failed>(split)) {
      if (job.split_attempts < ShareRetryRules::kMaxSplitAttempts) offer(job.next_try);
    } else if (std::holds_alternative<ShareSplitPhase::Needed>(split)) {
      offer(job.next_try);
    } else if (std::holds_alternative<ShareSplitPhase::Running>(split)) {
      if (const auto found = follow_ups_.find(job.id);
          found != follow_ups_.end() && found->second.count < ShareRetryRules::kMaxFollowUps) {
        offer(found->second.at);
      }
    } else if (std::holds_alternative<ShareSplitPhase::Ready>(split) && job.unit_id) {
      for (const auto& recipient : job.recipients) {
        if (std::holds_alternative<S::Retrying>(recipient.state.value)) offer(recipient.next_try);
      }
    }
  }
  return best;
}

}  // namespace kestrove::appshared::sharejobs

#pragma GCC diagnostic pop
