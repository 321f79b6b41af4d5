// A batch of fetches on a few threads of its own: each takes the next request until none is left or the batch
// stops. The batch's own stop flag is what every fetch of it polls; it is raised by the first failure, and by the
// caller's flag, which the calling thread watches while it waits for the threads to end.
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

class Batch {
 public:
  Batch(Engine& engine, const core::Id16& unit, std::span<const FetchRequest> requests)
      : engine_(engine), unit_(unit), requests_(requests), answers_(requests.size()) {}

  // Takes requests until none is left or the batch stops.
  void work() {
    while (work_one()) {
    }
  }
  // Fetches the next request; false when none is left, the batch stopped, or this one failed.
  bool work_one() {
    const std::size_t i = next_++;
    if (i >= requests_.size() || stop_.is_cancelled()) return false;
    const auto& request = requests_[i];
    auto fetched = fetch_content_with(engine_, unit_, request.node, request.version, request.destination, stop_);
    if (!fetched) {
      fail(std::move(fetched.error()));
      return false;
    }
    answers_[i] = std::move(*fetched);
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
  Batch batch(engine, unit, requests);
  const std::size_t threads = std::min(std::max<std::size_t>(engine.transfers(), 1), requests.size());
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
      // No thread to be had: one file after the other here, the caller's flag read between them.
      while (!cancel.is_cancelled() && batch.work_one()) {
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
