// Sharing with one recipient, what each refusal of the core means for it, and the back-off of recipients
// and of a job's split.
#include <limits>

#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/appshared/sharing/lines.h"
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
using sharing::ShareAddresses;
using sharing::ShareIssueTexts;
using sharing::ShareJobFailure;
using sharing::ShareSplitPhase;
using S = ShareRecipientState;
using Kind = CoreError::Kind;

// The conversion to double keeps the fraction: 1,500,000,000 ns becomes 1.5 before it is
// formatted.
std::string seconds_text(std::chrono::nanoseconds elapsed) {
  return texts::seconds_text(std::chrono::duration<double>(elapsed).count());
}

}  // namespace

// Makes one attempt for one recipient: takes the confirmed fingerprint or asks for one, then
// shares. True means the person has access and counts towards the Shared event. On false the
// outcome is already in the recipient's state, or the recipient is gone or the generation is over.
platform::loop::Task<bool> ShareJobQueue::share_one(std::string job_id, std::string email, std::string unit_id,
                                                    std::shared_ptr<ShareJobBackend> backend, std::uint64_t gen) {
  const auto at = locate(job_id, email);
  if (!at) co_return false;
  // Copied, because jobs_ may change during the co_awaits below; results go back through
  // set_state(), which looks the recipient up again.
  const auto recipient = jobs_[at->first].recipients[at->second];

  std::string fingerprint;
  // The user agreed to this very fingerprint, so it is used as it stands; asking again could bring
  // a different key.
  if (const auto* confirmed = std::get_if<S::Confirmed>(&recipient.state.value)) {
    fingerprint = confirmed->fingerprint;
  } else {
    const auto started = monotonic_now();
    auto asking = backend->contact_fingerprint(email);
    const auto key = co_await asking;
    // During the wait the account may have been switched or the recipient dismissed; in both cases
    // the answer must not lead to a new state or event.
    if (!current(gen) || !locate(job_id, email)) co_return false;
    if (!key) {
      handle(key.error(), job_id, email);
      co_return false;
    }
    write_log("deelopdracht: contactFingerprint in " + seconds_text(monotonic_now() - started));
    // is_due() is false for ConfirmKey, so passes leave the recipient alone until confirm_key() is
    // called with this fingerprint.
    if (key->changed) {
      set_state(job_id, email, S{S::ConfirmKey{key->fingerprint}});
      if (const auto still = job(job_id)) emit(ShareJobEvent{ShareJobEvent::NeedsConfirmation{job_id, still->name, email}});
      co_return false;
    }
    // The typed address decides who gets access, never the address the server's key record names.
    if (!key->email.empty() && !ShareAddresses::same(key->email, email)) {
      write_log("deelopdracht: sleutel hoort bij een ander adres, niets gedeeld");
      fail_recipient(job_id, email, ShareJobFailure{ShareJobFailure::Other{std::string(sharing::ShareFlow::kOtherAddress)}});
      co_return false;
    }
    fingerprint = key->fingerprint;
  }

  const auto started = monotonic_now();
  auto sharing_call = backend->share(unit_id, email, sharing::core_role(recipient.role), fingerprint);
  const auto done = co_await sharing_call;
  // The share may have succeeded without being recorded here. A later attempt that gets
  // AlreadyMember then settles the recipient as Done.
  if (!current(gen)) co_return false;
  if (done) {
    set_state(job_id, email, S{S::Done{}});
    write_log("deelopdracht: share in " + seconds_text(monotonic_now() - started) + ", gedeeld " +
              since_click(job_id) + texts::kAfterTheClick);
    co_return true;
  }
  const auto& error = done.error();
  // Being a member already is the result that was asked for, so it counts as success. For Edit the
  // unit's repair is awaited before the recipient becomes Done.
  if (error.kind() == Kind::AlreadyMember) {
    if (recipient.role == ShareJobRole::Edit) {
      auto repairing = backend->repair_unit(unit_id);
      const auto repaired = co_await repairing;
      (void)repaired;  // a failed repair does not keep the person out
      if (!current(gen)) co_return false;
    }
    set_state(job_id, email, S{S::Done{}});
    co_return true;
  }
  if (!locate(job_id, email)) co_return false;
  if (const auto* confirmation = error.get_if<CoreError::NeedsConfirmation>()) {
    if (confirmation->changed) {
      set_state(job_id, email, S{S::ConfirmKey{confirmation->fingerprint}});
      if (const auto still = job(job_id)) emit(ShareJobEvent{ShareJobEvent::NeedsConfirmation{job_id, still->name, email}});
    } else {
      // Passing through Waiting drops a Confirmed state, which retry_later() would otherwise keep
      // with its fingerprint. The next attempt then asks for the fingerprint anew. set_state()
      // leaves attempts alone, so repeats still reach the limit.
      set_state(job_id, email, S{S::Waiting{}});
      retry_later(job_id, email, true, false);
    }
    co_return false;
  }
  handle(error, job_id, email);
  co_return false;
}

// Turns a refusal into the recipient's next state. Passing conditions such as Offline are retried
// without being able to end the recipient, final ones fail it at once, UnknownContact waits for
// the user, and kinds not listed are retried up to kMaxAttempts.
void ShareJobQueue::handle(const CoreError& error, const std::string& job_id, const std::string& email) {
  write_log("deelopdracht: delen gaf " + kind(error) + ", " + since_click(job_id) + texts::kAfterTheClick);
  switch (error.kind()) {
    case Kind::RateLimited:
    case Kind::Offline:
    case Kind::Unavailable:
    case Kind::Cancelled:
      return retry_later(job_id, email, false, false);
    case Kind::Busy:
      return retry_later(job_id, email, false, true);
    case Kind::ReadOnly:
    case Kind::NotOwner:
      return fail_recipient(job_id, email, ShareJobFailure{ShareJobFailure::NotOwner{}});
    case Kind::NotFound:
      return fail_recipient(job_id, email, ShareJobFailure{ShareJobFailure::Gone{}});
    case Kind::ShareWithSelf:
      return fail_recipient(job_id, email, ShareJobFailure{ShareJobFailure::Yourself{}});
    case Kind::UnknownContact:
      set_state(job_id, email, S{S::UnknownContact{}});
      if (const auto still = job(job_id)) emit(ShareJobEvent{ShareJobEvent::UnknownContact{job_id, still->name, email}});
      return;
    default:
      return retry_later(job_id, email, true, false);
  }
}

void ShareJobQueue::fail_recipient(const std::string& job_id, const std::string& email, ShareJobFailure failure) {
  // The text has to be made before failure is moved into the state.
  const auto text = ShareIssueTexts::failure(failure);
  set_state(job_id, email, S{S::Failed{std::move(failure)}});
  if (const auto still = job(job_id)) emit(ShareJobEvent{ShareJobEvent::Failed{job_id, still->name, email, text}});
}

// Clears next_try but keeps attempts, so a caller that wants a delay must call retry_later()
// afterwards, not before. A recipient that is gone is ignored.
void ShareJobQueue::set_state(const std::string& job_id, const std::string& email, ShareRecipientState state) {
  const auto at = locate(job_id, email);
  if (!at) return;
  auto& recipient = jobs_[at->first].recipients[at->second];
  recipient.state = std::move(state);
  recipient.next_try.reset();
  save_and_notify();
}

// attempts rises on both kinds of call because the delay is derived from it; counting decides
// whether reaching the limit ends the recipient. With attempts one below kMaxAttempts, a counting
// call fails the recipient, while an uncounted one plans another try.
void ShareJobQueue::retry_later(const std::string& job_id, const std::string& email, bool counting, bool quick) {
  const auto at = locate(job_id, email);
  if (!at) return;
  auto& recipient = jobs_[at->first].recipients[at->second];
  // Stops at the maximum, because signed overflow is undefined.
  if (recipient.attempts < std::numeric_limits<std::int64_t>::max()) ++recipient.attempts;
  if (counting && recipient.attempts >= ShareRetryRules::kMaxAttempts) {
    save_and_notify();
    fail_recipient(job_id, email, ShareJobFailure{ShareJobFailure::Other{std::string(ShareIssueTexts::kKeepsFailing)}});
    return;
  }
  // Confirmed is kept so that the approved fingerprint is still there for the next attempt.
  if (!std::holds_alternative<S::Confirmed>(recipient.state.value)) recipient.state = S{S::Retrying{}};
  recipient.next_try = now() + ShareRetryRules::retry_delay(recipient.attempts, quick);
  save_and_notify();
}

// Plans the split's next try and gives up at a limit. A counting call charges split_attempts, any
// other split_waits; bounded makes the number of waits a reason to stop as well.
void ShareJobQueue::later(const std::string& job_id, bool counting, bool bounded) {
  update(job_id, [&](ShareJob& job) {
    if (counting) {
      ++job.split_attempts;
    } else {
      job.split_waits = job.split_waits.value_or(0) + 1;
    }
    // The delay follows from both counters together: with 1 attempt and 3 waits, a counting call
    // makes that 2 and 3 and asks for split_delay(5).
    job.next_try = now() + ShareRetryRules::split_delay(job.split_attempts + job.split_waits.value_or(0));
  });
  const auto after = job(job_id);
  if (!after) return;
  const bool stops = (counting && after->split_attempts >= ShareRetryRules::kMaxAttempts) ||
                     (bounded && after->split_waits && *after->split_waits >= ShareRetryRules::kMaxSplitWaits);
  if (!stops) return;
  update(job_id, [](ShareJob& job) {
    job.split = ShareSplitPhase{ShareSplitPhase::Failed{std::string(ShareIssueTexts::kKeepsFailing)}};
    // next_wake() offers a Failed split while split_attempts is under kMaxSplitAttempts. Raising
    // the counter ends that, also when it was the waits that ran out.
    job.split_attempts = std::max<std::int64_t>(job.split_attempts, ShareRetryRules::kMaxSplitAttempts);
  });
  if (const auto stopped = job(job_id)) {
    if (const auto* failed = std::get_if<ShareSplitPhase::Failed>(&stopped->split.value)) {
      emit(ShareJobEvent{
          ShareJobEvent::Failed{job_id, stopped->name, std::nullopt, ShareIssueTexts::split_stopped(failed->reason)}});
    }
  }
}

// Acts only on a job whose split is Impossible. Gone has its own event; other failures go out as
// Failed without an email, as they concern the whole job and not one recipient.
void ShareJobQueue::notify_impossible(const std::string& job_id) {
  const auto found = job(job_id);
  if (!found) return;
  const auto* impossible = std::get_if<ShareSplitPhase::Impossible>(&found->split.value);
  if (impossible == nullptr) return;
  if (std::holds_alternative<ShareJobFailure::Gone>(impossible->failure.value)) {
    emit(ShareJobEvent{ShareJobEvent::Gone{job_id, found->name}});
    return;
  }
  emit(ShareJobEvent{
      ShareJobEvent::Failed{job_id, found->name, std::nullopt, ShareIssueTexts::failure(impossible->failure)}});
}

}  // namespace kestrove::appshared::sharejobs

#pragma GCC diagnostic pop
