// Preparing and uploading several jobs of a push round at once.
//
// A round prepares its jobs in order and stops preparing at the first pause (and, after a full quota, those that
// add content). Jobs that copy nothing from another unit and share no node with another job of the round do not
// depend on one another, so a run of them can be prepared on a few threads while the round takes their answers
// in job order, exactly as if it had prepared them one after the other. Each such job works on a tally of its
// own, which the round merges into its tally when it takes the job's answer. A job is not started once a job
// before it in the run answered a pause (or a full quota, for a job that adds content), or ended in an error;
// a job that was already under way then finishes, and its work (blocks sent and confirmed, rows planned) stays
// for a later round, as after a crash at that point.
//
// A thread takes the next job, and with a job that fits a group (upload_group: a small new file) the jobs after it
// that fit one too, up to the engine's push_group and the thread's share of the jobs left: their plans, gates and
// confirmations then share transactions. A group's jobs are answered in job order like the others; a job the
// group leaves alone is prepared by itself at its turn, unless an earlier answer stopped the run.
//
// Blocking; the round's thread takes the answers, the jobs run on threads of their own (none when only one
// transfer at a time is allowed or no thread can be had: then nothing is prepared ahead).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/worker.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"
#include "engine/push/upload_prepare.h"

namespace kestrove::sync::engine {

class Engine;

// For each job: whether it may be prepared alongside the others (it copies nothing from another unit and none
// of its nodes is a node of another job).
[[nodiscard]] std::vector<bool> independent_jobs(const std::vector<Job>& jobs);

// Prepares jobs[first, last) (each independent) on up to `threads` threads, in job order as threads free up;
// with `quota_full` (an earlier job found the quota full) a job that adds content is not started.
class PrepareAhead {
 public:
  PrepareAhead(Engine& engine, const client::chain::FolderView& view, std::vector<Job>& jobs, std::size_t first,
               std::size_t last, const Tally& tally, const PrepareServices& services, std::size_t threads,
               bool quota_full);
  ~PrepareAhead();
  PrepareAhead(const PrepareAhead&) = delete;
  PrepareAhead& operator=(const PrepareAhead&) = delete;

  bool started() const { return !workers_.empty(); }

  // Job i's answer, waiting for it, with its tally merged into `tally`; none when it was not started (a job
  // before it paused the run, or the round stopped it). The answers are taken in job order.
  std::optional<Result<Step>> take(std::size_t i, Tally& tally);
  // No job starts any more; the ones under way finish and are answered, the others are taken as not started.
  void stop();

 private:
  void run();
  bool may_start_locked(std::size_t i) const;
  void skip_locked(std::size_t i);
  void answer_locked(std::size_t i, Result<Step> step);

  Engine& engine_;
  const client::chain::FolderView& view_;
  std::vector<Job>& jobs_;
  const std::size_t first_;
  const std::size_t last_;
  const PrepareServices& services_;
  // Each job's own tally (by index - first_), seeded before the threads start with what a job reads of the
  // round's; a job's thread alone touches it until its answer is in.
  std::vector<Tally> tallies_;
  // Whether each job fits a group (upload_group), and how many jobs a group holds at most; set before the
  // threads start.
  std::vector<bool> fits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  enum class State : std::uint8_t { Waiting, Running, Answered, Skipped };
  std::vector<std::optional<Result<Step>>> steps_;  // by index - first_
  std::vector<State> state_;                        // by index - first_
  std::size_t next_;
  bool stopping_ = false;
  const bool quota_full_;
  const std::size_t group_;
  const std::size_t threads_;  // the threads asked for (some may not start)
  std::optional<std::size_t> pause_at_;  // the first job that paused the run or ended in an error
  std::optional<std::size_t> quota_at_;  // the first job that found the quota full
  std::vector<core::Worker> workers_;    // last: the threads start once the members above exist
};

}  // namespace kestrove::sync::engine
