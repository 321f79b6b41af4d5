// A batch of fetches on a few threads of its own: each takes the next small group of requests, reads their
// targets in one read transaction, and fetches them one after the other into their temporary files, starting
// each file's write-back as soon as it is whole and checked. Then it flushes every file of the group, each on
// its own, and renames them into place in request order: the flushes find the group's bytes on their way to the
// disk already and share its commits, and no name shows a file before its own flush returned. Until none is
// left or the batch stops. The batch's own stop flag is what every fetch of it polls; it is raised by the first
// failure, and by the caller's flag, which the calling thread watches while it waits for the threads to end
// (and which is read before each file as well, for the batch that found no thread and runs on the caller's).
//
// A failure (or a stop) ends the group's fetching where it happens, but the files of the group already whole
// and checked are still flushed and put in place, as they would have been had each gone alone before the
// failing one began; the failing file's temporary file is removed, and so is any whose flush or rename fails.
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

// A group is small beside the batch, so that every thread has groups to take to the end (and a small batch
// goes one file at a time, as fast as before), and never larger than the engine's fetch_group, which bounds the
// files a thread holds open and unflushed, and how many files old a group's targets are when the last is fetched.
// All threads together hold at most kMostOpenFiles temporary files open (the default's 3 × 64), so that many
// transfers at once do not run the process out of descriptors.
constexpr std::size_t kGroupsPerThread = 8;
constexpr std::size_t kMostOpenFiles = 192;

std::size_t group_size(std::size_t requests, std::size_t threads, std::size_t most) {
  threads = std::max<std::size_t>(threads, 1);
  const std::size_t bound = std::max<std::size_t>(std::min(most, kMostOpenFiles / threads), 1);
  return std::clamp<std::size_t>(requests / (threads * kGroupsPerThread), 1, bound);
}

class Batch {
 public:
  Batch(Engine& engine, const core::Id16& unit, std::span<const FetchRequest> requests, std::size_t threads,
        const core::CancelFlag& caller)
      : engine_(engine),
        unit_(unit),
        requests_(requests),
        group_(group_size(requests.size(), threads, engine.settings().fetch_group)),
        caller_(caller),
        answers_(requests.size()) {}

  // Takes requests until none is left or the batch stops.
  void work() {
    while (work_group()) {
    }
  }
  // Fetches the next group of requests, their targets read in one read transaction, and puts them in place;
  // false when none is left, the batch stopped, or one of them failed.
  bool work_group() {
    const std::size_t first = next_.fetch_add(group_);
    if (first >= requests_.size() || stop_.is_cancelled()) return false;
    const auto group = requests_.subspan(first, std::min(group_, requests_.size() - first));
    auto targets = fetch::read_targets(engine_, unit_, group);
    if (!targets) {
      fail(std::move(targets.error()));
      return false;
    }
    bool whole = true;
    // Each entry: the request's index in the batch, and its file until it is put in place or dropped.
    std::vector<std::pair<std::size_t, std::optional<fetch::Written>>> written;
    written.reserve(group.size());
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (stop_.is_cancelled() || caller_.is_cancelled()) {
        whole = false;
        break;
      }
      auto fetched = fetch_written(engine_, unit_, group[k], std::move((*targets)[k]), stop_);
      if (fetched && group.size() > 1) {
        if (auto started = fetched->start_flush(); !started) fetched = std::unexpected(std::move(started.error()));
      }
      if (!fetched) {
        fail(std::move(fetched.error()));
        whole = false;
        break;
      }
      written.emplace_back(first + k, std::move(*fetched));
    }
    for (auto& [i, file] : written) {
      if (auto flushed = flush_written(engine_, *file); !flushed) {
        fail(std::move(flushed.error()));
        whole = false;
        file.reset();
      }
    }
    for (auto& [i, file] : written) {
      if (!file) continue;
      auto fetched = finish_written(engine_, std::move(*file));
      file.reset();
      if (!fetched) {
        fail(std::move(fetched.error()));
        whole = false;
        continue;
      }
      answers_[i] = std::move(*fetched);
    }
    return whole;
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
  const core::CancelFlag& caller_;
  core::CancelFlag stop_;
  std::atomic<std::size_t> next_{0};
  // Each slot written by the one thread that took its request; read after every thread has ended.
  std::vector<std::optional<Fetched>> answers_;
  std::mutex mutex_;
  std::optional<SyncError> failure_;  // Guarded by mutex_.
};

}  // namespace

Result<std::vector<Fetched>> fetch_many(Engine& engine, const core::Id16& unit, std::span<const FetchRequest> requests,
                                        const core::CancelFlag& cancel) {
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
