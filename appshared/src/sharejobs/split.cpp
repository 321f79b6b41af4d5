// The split side of the queue: start turning the folder into a unit of its own, adopt the unit the core
// makes for it, follow the split while the core carries it out (asking for extra rounds while it shows no
// progress), and record failures with back-off, automatic restarts and a notice.
#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/texts/user_text.h"
#include "texts/decimal.h"
#include "texts/repeated.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::sharejobs {
namespace {

using kern::error::CoreError;
using kern::records::CoreSplitState;
using sharing::ShareIssueTexts;
using sharing::ShareJobFailure;
using sharing::ShareSplitPhase;
using Kind = CoreError::Kind;
using texts::seconds_text;

// The shortest wait before a follow-up round is counted as an extra one. It starts again whenever
// a split is adopted or its state changes; the waits after that come from follow().
constexpr auto kFirstFollowUp = std::chrono::seconds(2);

}  // namespace

// Moves the split of one job a single step and answers whether sharing can go on. True comes from
// a Ready job that has a unit id, or from a split the core has just finished; a split started here
// still answers false, because start_split() returns false on every path and the new unit is
// looked at in a later call. The strings and the backend are taken by value so that they live in
// the coroutine frame across each suspension.
platform::loop::Task<bool> ShareJobQueue::advance_split(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                                        std::uint64_t gen) {
  const auto copy = job(job_id);
  if (!copy) co_return false;
  const auto& split = copy->split.value;
  // A job without next_try is due at once. Only the Failed and Needed phases look at this; a
  // Running split is asked about on every call.
  const auto due = !copy->next_try || *copy->next_try <= now();
  if (std::holds_alternative<ShareSplitPhase::Impossible>(split)) co_return false;
  if (std::holds_alternative<ShareSplitPhase::Failed>(split)) {
    // Once the attempts reach the maximum, no automatic restart happens any more, even when
    // next_try has passed.
    if (copy->split_attempts >= ShareRetryRules::kMaxSplitAttempts || !due) co_return false;
    auto starting = start_split(job_id, backend, gen);
    const bool started = co_await starting;
    co_return started;
  }
  if (std::holds_alternative<ShareSplitPhase::Needed>(split)) {
    if (!due) co_return false;
    auto starting = start_split(job_id, backend, gen);
    const bool started = co_await starting;
    co_return started;
  }
  if (std::holds_alternative<ShareSplitPhase::Ready>(split)) co_return copy->unit_id.has_value();
  // Running without a unit id leaves nothing to ask the core about, so the phase goes back to
  // Needed and a later call starts the split again.
  if (!copy->unit_id) {
    update(job_id, [](ShareJob& job) { job.split = ShareSplitPhase{ShareSplitPhase::Needed{}}; });
    co_return false;
  }

  auto asking = backend->split_state(*copy->unit_id);
  const auto state = co_await asking;
  // The queue may have moved on to another generation during the await; a stale coroutine must
  // leave before it touches any job.
  if (!current(gen)) co_return false;
  if (!state) {
    if (!job(job_id)) co_return false;
    write_log("deelopdracht: stand van het klaarzetten niet te lezen (" + kind(state.error()) + ")");
    const auto seen = follow_ups_.find(job_id);
    // A failed read says nothing about progress. Passing on the state seen last makes follow()
    // treat it as no change, so it uses up the limited extra rounds instead of resetting them.
    follow(job_id, seen != follow_ups_.end() ? seen->second.state : std::nullopt);
    co_return false;
  }
  // An empty answer counts the same as Done: the core has no split left to report for this unit.
  if (!*state || std::holds_alternative<CoreSplitState::Done>((*state)->value)) {
    follow_ups_.erase(job_id);
    update(job_id, [](ShareJob& job) { job.split = ShareSplitPhase{ShareSplitPhase::Ready{}}; });
    write_log("deelopdracht: klaargezet, " + since_click(job_id) + texts::kAfterTheClick);
    co_return true;
  }
  if (const auto* failed = std::get_if<CoreSplitState::Failed>(&(*state)->value)) {
    follow_ups_.erase(job_id);
    // This must come before the log line and stop_notice(), since both read the raised
    // split_attempts. After the first failure the log names 15 seconds, after the second 30.
    record_split_failure(job_id, failed->reason);
    const auto after = job(job_id);
    const auto n = after ? after->split_attempts : 1;
    write_log("deelopdracht: klaarzetten gestopt, opnieuw over " +
              seconds_text(static_cast<double>(ShareRetryRules::split_delay(n).count())));
    stop_notice(job_id);
    co_return false;
  }
  follow(job_id, **state);
  co_return false;
}

// Asks the core to make the folder a unit and turns its answer into a phase for the job. A unit id
// leads to adopt(); a refusal leads to Impossible, to a counted failure or to later(), depending
// on its kind. Whatever the outcome, the result is false: the caller learns about the phase from
// the job itself.
platform::loop::Task<bool> ShareJobQueue::start_split(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                                      std::uint64_t gen) {
  const auto copy = job(job_id);
  if (!copy) co_return false;
  // Without an item id there is no folder to hand to the core. The job becomes Impossible, a phase
  // that advance_split() does not leave.
  if (!copy->item_id) {
    update(job_id, [](ShareJob& job) {
      job.split = ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::Gone{}}}};
    });
    co_return false;
  }
  const auto item_id = *copy->item_id;
  const auto started = monotonic_now();
  auto making = backend->make_shareable(item_id);
  const auto made = co_await making;
  if (!current(gen)) co_return false;
  const auto elapsed = seconds_text(std::chrono::duration<double>(monotonic_now() - started).count());
  if (made) {
    write_log("deelopdracht: makeShareable in " + elapsed + ", " + since_click(job_id) + texts::kAfterTheClick);
    adopt(job_id, *made);
    co_return false;
  }
  const auto& error = made.error();
  write_log("deelopdracht: makeShareable gaf " + kind(error) + " na " + elapsed);
  switch (error.kind()) {
    case Kind::Busy: {
      // The core is already splitting this folder: follow that split instead of starting a second one.
      auto asking = backend->split_unit_of(item_id);
      const auto unit = co_await asking;
      // Besides the generation, the job itself may have been removed during the await. Adopting
      // then would leave a follow-up entry without a job.
      if (!current(gen) || !job(job_id)) co_return false;
      if (unit && *unit) {
        adopt(job_id, **unit);
      } else {
        later(job_id, false, true);
      }
      co_return false;
    }
    case Kind::NotFound: {
      // A split that already finished leaves the folder as a unit: adopt it when it is alive.
      auto asking = backend->split_unit_of(item_id);
      const auto unit = co_await asking;
      if (!current(gen) || !job(job_id)) co_return false;
      if (unit && *unit) {
        auto reading = backend->split_state(**unit);
        const auto state = co_await reading;
        if (!current(gen) || !job(job_id)) co_return false;
        if (state && *state && !std::holds_alternative<CoreSplitState::Failed>((*state)->value)) {
          adopt(job_id, **unit);
          co_return false;
        }
      }
      update(job_id, [](ShareJob& job) {
        job.split = ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::Gone{}}}};
      });
      notify_impossible(job_id);
      co_return false;
    }
    // Trying again would not change these answers, so the job ends as Impossible instead of
    // getting a back-off time.
    case Kind::ReadOnly:
    case Kind::NotOwner:
      update(job_id, [](ShareJob& job) {
        job.split = ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::NotOwner{}}}};
      });
      notify_impossible(job_id);
      co_return false;
    // These count as failed attempts: each one lengthens the back-off, and stop_notice() speaks up
    // once the maximum is reached.
    case Kind::InvalidName:
    case Kind::NotShareable:
      record_split_failure(job_id, texts::user_text(error));
      stop_notice(job_id);
      co_return false;
    case Kind::Offline:
    case Kind::Unavailable:
    case Kind::Cancelled:
    case Kind::RateLimited:
      later(job_id, false, false);
      co_return false;
    default:
      later(job_id, true, false);
      co_return false;
  }
}

// Ties the unit to the job and makes it Running. The old back-off and waits are cleared because
// they belonged to getting the split started, which has now succeeded.
void ShareJobQueue::adopt(const std::string& job_id, const std::string& unit_id) {
  update(job_id, [&unit_id](ShareJob& job) {
    job.unit_id = unit_id;
    job.split = ShareSplitPhase{ShareSplitPhase::Running{}};
    job.split_waits.reset();
    job.next_try.reset();
  });
  // The empty state differs from any state the core reports, so the first successful read in
  // follow() counts as progress and asks for another round right away.
  follow_ups_[job_id] = FollowUp{std::nullopt, 0, now() + kFirstFollowUp};
  if (callbacks_.request_round) callbacks_.request_round();
}

// Compares the state with the one seen last. A first sighting or a change restarts the count and
// asks for a round immediately; an unchanged state earns a limited number of extra rounds with
// growing pauses.
void ShareJobQueue::follow(const std::string& job_id, const std::optional<CoreSplitState>& state) {
  const auto found = follow_ups_.find(job_id);
  if (found == follow_ups_.end()) {
    follow_ups_[job_id] = FollowUp{state, 0, now() + kFirstFollowUp};
    if (callbacks_.request_round) callbacks_.request_round();
    return;
  }
  auto& entry = found->second;
  if (entry.state != state) {
    entry = FollowUp{state, 0, now() + kFirstFollowUp};
    write_log("deelopdracht: klaarzetten komt verder, meteen een ronde, " + since_click(job_id) +
              texts::kAfterTheClick);
    if (callbacks_.request_round) callbacks_.request_round();
    return;
  }
  // Both limits matter: the count stops endless polling of a stuck split, and the time keeps
  // rounds started for other reasons from using up the extra ones early.
  if (entry.count < ShareRetryRules::kMaxFollowUps && now() >= entry.at) {
    ++entry.count;
    // The count is raised first, so the pauses run 4, 8 and 16 seconds, and 30 from the fourth on,
    // where 2 << 4 would give 32.
    entry.at = now() + std::chrono::seconds(std::min(30, 2 << entry.count));
    write_log("deelopdracht: klaarzetten nog niet verder, ronde " + std::to_string(entry.count) + " van " +
              std::to_string(ShareRetryRules::kMaxFollowUps) + " extra");
    if (callbacks_.request_round) callbacks_.request_round();
  }
}

void ShareJobQueue::record_split_failure(const std::string& job_id, const std::string& text) {
  update(job_id, [&](ShareJob& job) {
    job.split = ShareSplitPhase{ShareSplitPhase::Failed{text}};
    ++job.split_attempts;
    // Uses the count after the increment: the first failure waits 15 seconds, the second 30, the
    // third 60, up to the cap of 600.
    job.next_try = now() + ShareRetryRules::split_delay(job.split_attempts);
  });
}

// Stays silent while automatic restarts remain. Call it after record_split_failure(), as it reads
// both the count and the reason from the job.
void ShareJobQueue::stop_notice(const std::string& job_id) {
  const auto found = job(job_id);
  if (!found || found->split_attempts < ShareRetryRules::kMaxSplitAttempts) return;
  if (const auto* failed = std::get_if<ShareSplitPhase::Failed>(&found->split.value)) {
    emit(ShareJobEvent{
        ShareJobEvent::Failed{job_id, found->name, std::nullopt, ShareIssueTexts::split_stopped(failed->reason)}});
  }
}

}  // namespace kestrove::appshared::sharejobs

#pragma GCC diagnostic pop
