// A batch of fetches on a few threads of its own: each takes the next small group of requests, reads their
// targets in one read transaction, and fetches them one after the other, until none is left or the batch
// stops. The batch's own stop flag is what every fetch of it polls; it is raised by the first failure, and by
// the caller's flag, which the calling thread watches while it waits for the threads to end (and which is read
// before each file as well, for the batch that found no thread and runs on the caller's).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrove/core/worker.h"
#include "kestrove/sync/fetch.h"

#include "engine/core/engine.h"
#include "engine/fetch/fetch.h"

namespace kestrove::sync::engine {

namespace {

// How often the calling thread looks at the caller's flag while the batch runs.
constexpr std::chrono::milliseconds kWatchSlice{10};

// The most requests whose targets one read transaction holds. A group is small beside the batch, so that every
// thread has groups to take to the end, and never larger than this, so that a target read for a group is at
// most that many files old when its file is fetched.
constexpr std::size_t kMaxGroup = 16;
constexpr std::size_t kGroupsPerThread = 8;

std::size_t group_size(std::size_t requests, std::size_t threads) {
  return std::clamp<std::size_t>(requests / (std::max<std::size_t>(threads, 1) * kGroupsPerThread), 1, kMaxGroup);
}

class Batch {
 public:
  Batch(Engine& engine, const core::Id16& unit, std::span<const FetchRequest> requests, std::size_t threads,
        const CancelFlag& caller)
      : engine_(engine), unit_(unit), requests_(requests), group_(group_size(requests.size(), threads)),
        caller_(caller), answers_(requests.size()) {}

  // Takes requests until none is left or the batch stops.
  void work() {
    while (work_group()) {
    }
  }
  // Fetches the next group of requests, their targets read in one read transaction; false when none is left,
  // the batch stopped, or one of them failed.
  bool work_group() {
    const std::size_t first = next_.fetch_add(group_);
    if (first >= requests_.size() || stop_.is_cancelled()) return false;
    const auto group = requests_.subspan(first, std::min(group_, requests_.size() - first));
    auto targets = fetch::read_targets(engine_, unit_, group);
    if (!targets) {
      fail(std::move(targets.error()));
      return false;
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (stop_.is_cancelled() || caller_.is_cancelled()) return false;
      auto fetched = fetch_read_target(engine_, unit_, group[k], std::move((*targets)[k]), stop_);
      if (!fetched) {
        fail(std::move(fetched.error()));
        return false;
      }
      answers_[first + k] = std::move(*fetched);
    }
    return true;
  }

  // Records the batch's first failure and stops the rest. A cancellation the batch itself caused is no failure.
  void fail(SyncError error) {
    {
      std::scoped_lock lock(mutex_);
      if (!failure_) failure_ = std::move(error);
    }
    stop_.cancel();
  }
  void stop() { stop_.cancel(); }

  Result<std::vector<Fetched>> answer() && {
    std::scoped_lock lock(mutex_);
    if (failure_) return std::unexpected(std::move(*failure_));
    std::vector<Fetched> out;
    out.reserve(answers_.size());
    for (auto& answer : answers_) {
      if (!answer) return std::unexpected(SyncError::cancelled());
      out.push_back(std::move(*answer));
    }
    return out;
  }

 private:
  Engine& engine_;
  const core::Id16 unit_;
  const std::span<const FetchRequest> requests_;
  const std::size_t group_;
  const CancelFlag& caller_;
  CancelFlag stop_;
  std::atomic<std::size_t> next_{0};
  // Each slot written by the one thread that took its request; read after every thread has ended.
  std::vector<std::optional<Fetched>> answers_;
  std::mutex mutex_;
  std::optional<SyncError> failure_;  // Guarded by mutex_.
};

}  // namespace

Result<std::vector<Fetched>> fetch_many(Engine& engine, const core::Id16& unit,
                                        std::span<const FetchRequest> requests, const CancelFlag& cancel) {
  if (auto checked = check_cancelled(cancel); !checked) return std::unexpected(std::move(checked.error()));
  const std::size_t threads = std::min(std::max<std::size_t>(engine.transfers(), 1), requests.size());
  Batch batch(engine, unit, requests, threads, cancel);
  std::atomic<std::size_t> running{0};
  {
    std::vector<core::Worker> workers;
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      ++running;
      try {
        workers.emplace_back("fetch", [&] {
          batch.work();
          --running;
        });
      } catch (const std::system_error&) {
        --running;
        break;  // the threads that did start do the work
      }
    }
    if (workers.empty()) {
      // No thread to be had: one file after the other here, the caller's flag read before each.
      while (!cancel.is_cancelled() && batch.work_group()) {
      }
    }
    while (running.load() > 0) {
      if (cancel.wait_for(kWatchSlice)) {
        batch.stop();
        break;
      }
    }
  }  // joins every thread
  if (cancel.is_cancelled()) batch.fail(SyncError::cancelled());
  return std::move(batch).answer();
}

}  // namespace kestrove::sync::engine
