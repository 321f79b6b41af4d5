// ShareJobQueue: the persistent queue through which the app shares folders with people in steps. A request
// (a folder, some addresses, a role) becomes a ShareJob kept in memory and in the job file; passes then
// carry it forward: the split side first makes the folder a unit of its own when needed, then the unit is
// shared with each recipient, with back-off (ShareRetryRules, retry_rules.h), stopping for the user where a
// check code changed or a recipient failed. Every failure becomes a stored state, an event, or a timed retry;
// nothing propagates.
//
// States of the queue: detached (no backend, no account: passes do nothing, add() answers nothing) and
// attached (after attach()). attach() keeps only the jobs of its account; detach() keeps every job.
// Every attach and detach raises `generation`: a pass that suspended in a backend call compares it after
// each await and drops the answer when it changed, and it finds its job and recipient again by id and
// address after every await, never by a position from before.
//
// Passes: run() is the one entry point; a run() during a pass owes exactly one more pass. After its passes
// run() hands on_wake the earliest moment the queue wants to run again (or none).
//
// Everything runs on the main loop; the queue must outlive the Tasks run() returns. Addresses are compared
// with ShareAddresses::same; ids and fingerprints as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/appshared/sharejobs/retry_rules.h"
#include "kestrove/appshared/sharing/backends.h"
#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::sharejobs {

using sharing::Moment;
using sharing::ShareJob;
using sharing::ShareJobAdd;
using sharing::ShareJobBackend;
using sharing::ShareJobEvent;
using sharing::ShareJobRole;
using sharing::ShareJobStore;
using sharing::ShareJobTarget;
using sharing::ShareRecipientState;

class ShareJobQueue final : public sharing::ShareJobAdding {
 public:
  // The split state last seen for a running split, and when the next extra round may be asked for.
  struct FollowUp {
    std::optional<kern::records::CoreSplitState> state;
    int count = 0;
    Moment at{};
  };

  // The callbacks; all default to doing nothing, `now` to the system's wall clock.
  struct Callbacks {
    std::function<void()> request_round;
    std::function<void(std::optional<Moment>)> on_wake;
    std::function<void(const ShareJobEvent&)> on_event;
    std::function<void()> on_change;  // after every save of the list
    std::function<Moment()> now;
    std::function<void(std::string_view)> log;
  };

  // Loads the jobs from `store`; saves nothing. `monotonic` measures the durations in log lines.
  // Requires: `store`, `monotonic` and `random` outlive the queue.
  ShareJobQueue(ShareJobStore& store, Callbacks callbacks, const platform::clock::Clock& monotonic,
                core::RandomSource& random);

  const std::vector<ShareJob>& jobs() const { return jobs_; }
  bool is_running() const { return running_; }
  bool is_attached() const { return backend_ != nullptr; }
  const std::optional<std::string>& account() const { return account_; }
  std::uint64_t generation() const { return generation_; }
  const std::map<std::string, FollowUp>& follow_ups() const { return follow_ups_; }

  // Attaches for `account` (kept as given) and drops the jobs of other accounts (saving once when any
  // went). A blank account is refused: the queue stays as it was and false comes back.
  bool attach(std::shared_ptr<ShareJobBackend> backend, std::string account);
  // Keeps every job in memory and in the file; forgets the follow-ups; on_wake(none).
  void detach();
  // Empties the list and the file; on_wake(none). The attachment stays.
  void clear();

  std::optional<ShareJob> job(std::string_view id) const;
  // (job index, recipient index) of the job with this id and its first recipient with this address.
  std::optional<std::pair<std::size_t, std::size_t>> locate(std::string_view job_id, std::string_view email) const;

  // Queues `emails` for the target (a new job, or more people for the job that concerns the same item or
  // unit, reopening failed and unknown ones); absent while detached. Whenever the list changed it is saved.
  std::optional<ShareJobAdd> add(const ShareJobTarget& target, const std::vector<std::string>& emails,
                                 ShareJobRole role) override;
  // The user confirmed the check code the recipient waits for; false when it is not exactly that one.
  bool confirm_key(std::string_view job_id, std::string_view email, std::string_view fingerprint);
  void retry(std::string_view job_id, const std::optional<std::string>& email);
  void dismiss(std::string_view job_id, const std::optional<std::string>& email);
  // "3.4 s" since the job was made, for log lines; "?" for an unknown job.
  std::string since_click(std::string_view job_id) const;

  // Passes until none is owed, then on_wake(next_wake()) (none while detached).
  platform::loop::Task<void> run();
  // The earliest moment a pass is wanted; none when nothing waits for a time.
  std::optional<Moment> next_wake() const;

  // The short name of an error for log lines.
  static std::string kind(const kern::error::CoreError& error);

 private:
  platform::loop::Task<void> pass();
  platform::loop::Task<void> advance(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                     std::uint64_t gen);
  // One attempt for one recipient; true only when it has just become done.
  platform::loop::Task<bool> share_one(std::string job_id, std::string email, std::string unit_id,
                                       std::shared_ptr<ShareJobBackend> backend, std::uint64_t gen);
  void handle(const kern::error::CoreError& error, const std::string& job_id, const std::string& email);
  void set_state(const std::string& job_id, const std::string& email, ShareRecipientState state);
  void retry_later(const std::string& job_id, const std::string& email, bool counting, bool quick);
  void later(const std::string& job_id, bool counting, bool bounded);
  void notify_impossible(const std::string& job_id);
  void fail_recipient(const std::string& job_id, const std::string& email, sharing::ShareJobFailure failure);

  // The split side: true when the job's unit is ready.
  platform::loop::Task<bool> advance_split(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                           std::uint64_t gen);
  platform::loop::Task<bool> start_split(std::string job_id, std::shared_ptr<ShareJobBackend> backend,
                                         std::uint64_t gen);
  void adopt(const std::string& job_id, const std::string& unit_id);
  void follow(const std::string& job_id, const std::optional<kern::records::CoreSplitState>& state);
  void record_split_failure(const std::string& job_id, const std::string& text);
  void stop_notice(const std::string& job_id);

  // Changes the first job with this id, then saves and notifies; false (and nothing saved) when none.
  bool update(std::string_view job_id, const std::function<void(ShareJob&)>& change);
  void save_and_notify();
  void emit(ShareJobEvent event);
  void write_log(std::string_view line) const;
  Moment now() const;
  std::chrono::nanoseconds monotonic_now() const { return monotonic_.continuous_now(); }
  bool current(std::uint64_t gen) const { return gen == generation_; }

  // Constant after construction.
  ShareJobStore& store_;
  Callbacks callbacks_;
  const platform::clock::Clock& monotonic_;
  core::RandomSource& random_;

  std::vector<ShareJob> jobs_;
  std::shared_ptr<ShareJobBackend> backend_;
  std::optional<std::string> account_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool again_ = false;
  std::map<std::string, FollowUp> follow_ups_;
};

}  // namespace kestrove::appshared::sharejobs
