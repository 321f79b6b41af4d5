/*
 * Keeps the list of share jobs and carries out the user's actions on it: adding, confirming a key,
 * retrying and dismissing. Changes are made in memory and then passed to save_and_notify(), which
 * stores the whole list before it calls on_change. attach() has to come before add(), which
 * refuses without an account. attach() and detach() raise generation_, the number by which a
 * suspended pass notices that its backend is no longer the one in use. None of these methods calls
 * run() itself, so starting a pass is left to callers and callbacks.
 */
#include "kestrove/appshared/sharejobs/queue.h"

#include <algorithm>
#include <cctype>

#include "kestrove/appshared/texts/white_space.h"
#include "kestrove/core/id16.h"
#include "texts/decimal.h"

namespace kestrove::appshared::sharejobs {
namespace {

using sharing::ShareAddresses;
using sharing::ShareRecipient;
using sharing::ShareSplitPhase;
using S = ShareRecipientState;

// toupper() is undefined for negative values other than EOF, hence the unsigned char parameter.
std::string new_job_id(core::RandomSource& random) {
  auto text = core::Id16::random(random).to_uuid_text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

ShareJobQueue::ShareJobQueue(ShareJobStore& store, Callbacks callbacks, const platform::clock::Clock& monotonic,
                             core::RandomSource& random)
    : store_(store), callbacks_(std::move(callbacks)), monotonic_(monotonic), random_(random), jobs_(store.load()) {}

bool ShareJobQueue::attach(std::shared_ptr<ShareJobBackend> backend, std::string account) {
  // A blank account would match no job and drop them all.
  if (texts::is_blank(account) || backend == nullptr) return false;
  ++generation_;
  backend_ = std::move(backend);
  account_ = std::move(account);
  // Jobs of other accounts are removed from the stored list too, while those of this account stay;
  // the store is written only if something was dropped.
  const auto before = jobs_.size();
  std::erase_if(jobs_, [this](const ShareJob& job) { return !ShareAddresses::same(job.account, *account_); });
  if (jobs_.size() != before) save_and_notify();
  return true;
}

// Jobs stay in memory and in the store, so attaching the same account again picks them up; the
// follow-ups are forgotten.
void ShareJobQueue::detach() {
  ++generation_;
  backend_.reset();
  account_.reset();
  follow_ups_.clear();
  if (callbacks_.on_wake) callbacks_.on_wake(std::nullopt);
}

// generation_ stays the same, so a suspended pass goes on, but its lookups of the old ids find
// nothing and it leaves the emptied list alone.
void ShareJobQueue::clear() {
  jobs_.clear();
  follow_ups_.clear();
  save_and_notify();
  if (callbacks_.on_wake) callbacks_.on_wake(std::nullopt);
}

// Returns a copy, which a coroutine can hold across a co_await or an update() while jobs_ changes.
std::optional<ShareJob> ShareJobQueue::job(std::string_view id) const {
  for (const auto& job : jobs_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

// The indexes hold only until jobs_ or the recipients change, so they must be looked up again
// after a suspension.
std::optional<std::pair<std::size_t, std::size_t>> ShareJobQueue::locate(std::string_view job_id,
                                                                          std::string_view email) const {
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    if (jobs_[j].id != job_id) continue;
    const auto& recipients = jobs_[j].recipients;
    for (std::size_t r = 0; r < recipients.size(); ++r) {
      if (ShareAddresses::same(recipients[r].email, email)) return std::pair{j, r};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Merges the request into a job that already concerns the target, or makes a new one. With a Done
// and b Failed, asking for a, b and c appends c, reopens b and returns Added with c and b; asking
// for a alone returns AlreadyQueued.
std::optional<ShareJobAdd> ShareJobQueue::add(const ShareJobTarget& target, const std::vector<std::string>& emails,
                                              ShareJobRole role) {
  if (!account_) return std::nullopt;
  const auto before = jobs_.size();
  // Impossible jobs must go first, or the search below could find one and merge the request into a
  // split that cannot happen.
  std::erase_if(jobs_, [&target](const ShareJob& job) {
    return std::holds_alternative<ShareSplitPhase::Impossible>(job.split.value) &&
           job.concerns(target.item_id, target.unit_id);
  });
  const bool dropped = jobs_.size() != before;

  const auto existing = std::find_if(jobs_.begin(), jobs_.end(), [&target](const ShareJob& job) {
    return job.concerns(target.item_id, target.unit_id);
  });
  if (existing == jobs_.end()) {
    std::vector<ShareRecipient> recipients;
    for (const auto& email : emails) recipients.push_back(ShareRecipient::make(email, role, S{S::Waiting{}}));
    auto made = ShareJob::make(new_job_id(random_), *account_, target.item_id, target.parent_id, target.name,
                               target.unit_id, target.needs_split, std::move(recipients), now());
    const auto id = made.id;
    jobs_.push_back(std::move(made));
    save_and_notify();
    return ShareJobAdd{ShareJobAdd::Added{id, emails}};
  }

  auto& job = *existing;
  std::vector<std::string> fresh;
  for (const auto& email : emails) {
    const bool known = std::any_of(job.recipients.begin(), job.recipients.end(),
                                   [&email](const ShareRecipient& r) { return ShareAddresses::same(r.email, email); });
    if (!known) fresh.push_back(email);
  }
  std::vector<std::string> reopened;
  for (auto& recipient : job.recipients) {
    const bool asked = std::any_of(emails.begin(), emails.end(),
                                   [&recipient](const std::string& e) { return ShareAddresses::same(recipient.email, e); });
    if (!asked) continue;
    if (!std::holds_alternative<S::Failed>(recipient.state.value) &&
        !std::holds_alternative<S::UnknownContact>(recipient.state.value)) {
      continue;
    }
    // attempts restarts at zero, or a recipient that had reached kMaxAttempts would fail again on
    // its next counting failure.
    recipient.state = S{S::Waiting{}};
    recipient.attempts = 0;
    recipient.next_try.reset();
    reopened.push_back(recipient.email);
  }
  if (fresh.empty() && reopened.empty()) {
    // Nothing queued; a dropped impossible job still changed the list, which the file and views must show.
    if (dropped) save_and_notify();
    return ShareJobAdd{ShareJobAdd::AlreadyQueued{job.id}};
  }
  for (const auto& email : fresh) job.recipients.push_back(ShareRecipient::make(email, role, S{S::Waiting{}}));
  job.next_try.reset();
  if (std::holds_alternative<ShareSplitPhase::Failed>(job.split.value)) job.split_attempts = 0;
  const auto id = job.id;
  save_and_notify();
  fresh.insert(fresh.end(), reopened.begin(), reopened.end());
  return ShareJobAdd{ShareJobAdd::Added{id, std::move(fresh)}};
}

// Accepts only the fingerprint the recipient is waiting on. If ConfirmKey holds f2 by now and the
// caller passes f1, the result is false and nothing changes, so an answer given for one key is not
// applied to another.
bool ShareJobQueue::confirm_key(std::string_view job_id, std::string_view email, std::string_view fingerprint) {
  const auto at = locate(job_id, email);
  if (!at) return false;
  auto& recipient = jobs_[at->first].recipients[at->second];
  const auto* waiting = std::get_if<S::ConfirmKey>(&recipient.state.value);
  if (waiting == nullptr || waiting->fingerprint != fingerprint) return false;
  recipient.state = S{S::Confirmed{std::string(fingerprint)}};
  recipient.next_try.reset();
  save_and_notify();
  return true;
}

// With an email this reopens that one recipient; without one it leaves the recipients alone.
// Either way a Failed split gets fresh counters.
void ShareJobQueue::retry(std::string_view job_id, const std::optional<std::string>& email) {
  const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const ShareJob& j) { return j.id == job_id; });
  if (found == jobs_.end()) return;
  if (email) {
    for (auto& recipient : found->recipients) {
      if (!ShareAddresses::same(recipient.email, *email)) continue;
      const auto& state = recipient.state.value;
      if (std::holds_alternative<S::Failed>(state) || std::holds_alternative<S::Retrying>(state) ||
          std::holds_alternative<S::UnknownContact>(state)) {
        recipient.state = S{S::Waiting{}};
        recipient.attempts = 0;
        recipient.next_try.reset();
      }
      break;
    }
  }
  // The phase stays Failed; the zeroed counter is what brings the split back under
  // kMaxSplitAttempts. A full split_waits would let later() stop it again at the next bounded
  // wait.
  if (std::holds_alternative<ShareSplitPhase::Failed>(found->split.value)) {
    found->split_attempts = 0;
    found->split_waits.reset();
    found->next_try.reset();
  }
  save_and_notify();
}

// Without an email the whole job goes. With one, the job also goes once only Done recipients, or
// none, are left: with a Done and b Failed, dismissing b removes the job.
void ShareJobQueue::dismiss(std::string_view job_id, const std::optional<std::string>& email) {
  const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const ShareJob& j) { return j.id == job_id; });
  if (found == jobs_.end()) return;
  if (!email) {
    jobs_.erase(found);
  } else {
    std::erase_if(found->recipients, [&email](const ShareRecipient& r) { return ShareAddresses::same(r.email, *email); });
    const bool open = std::any_of(found->recipients.begin(), found->recipients.end(), [](const ShareRecipient& r) {
      return !std::holds_alternative<S::Done>(r.state.value);
    });
    if (!open) jobs_.erase(found);
  }
  save_and_notify();
}

// This is a wall-clock difference, so a clock change since the click shows up in the text.
std::string ShareJobQueue::since_click(std::string_view job_id) const {
  const auto found = job(job_id);
  if (!found) return "?";
  return texts::seconds_text(std::chrono::duration<double>(now() - found->created).count());
}

std::string ShareJobQueue::kind(const kern::error::CoreError& error) {
  return std::string(kern::error::CoreError::kind_name(error.kind()));
}

// The change works on the stored job itself and must not add or remove jobs, which could
// invalidate the reference. An unknown id saves nothing and returns false.
bool ShareJobQueue::update(std::string_view job_id, const std::function<void(ShareJob&)>& change) {
  for (auto& job : jobs_) {
    if (job.id != job_id) continue;
    change(job);
    save_and_notify();
    return true;
  }
  return false;
}

void ShareJobQueue::save_and_notify() {
  store_.save(jobs_);
  if (callbacks_.on_change) callbacks_.on_change();
}

void ShareJobQueue::emit(ShareJobEvent event) {
  if (callbacks_.on_event) callbacks_.on_event(event);
}

void ShareJobQueue::write_log(std::string_view line) const {
  if (callbacks_.log) callbacks_.log(line);
}

// Wall-clock time, to be compared with created and next_try of jobs; a monotonic reading need not
// be comparable after a restart.
Moment ShareJobQueue::now() const { return callbacks_.now ? callbacks_.now() : std::chrono::system_clock::now(); }

}  // namespace kestrove::appshared::sharejobs
