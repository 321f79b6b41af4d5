// Fakes of the bridge's seams: a core whose answers a test sets and whose calls it can wait for, a manager
// that records what the host was told, and signals that record what was posted. Safe on every thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/signals/signals.h"

namespace kestrove::fileprovider::bridge::fakes {

using kern::error::CoreError;
namespace records = kern::records;

// Waits (in real time, at most 10 s) until `ready` holds under `mutex`.
template <class Pred>
bool wait_until(std::mutex& mutex, std::condition_variable& changed, Pred ready) {
  // A unique_lock is needed because the wait releases the mutex while it sleeps and takes it again
  // before each look at the predicate.
  std::unique_lock lock(mutex);
  // The predicate is tested before the first sleep, so a condition that already holds returns at
  // once. After the time limit the result is the predicate's last value, so false means it still
  // did not hold.
  return changed.wait_for(lock, std::chrono::seconds(10), ready);
}

// Answers the bridge from fields that a test fills in under mutex, and appends syncs, pulls,
// pushes and marks to lists. Those four calls also notify changed, which is what wakes wait_for.
// Plain queries notify nobody, and neither does a test that writes a field directly. The clock is
// held by reference and has to outlive the fake.
class FakeCore : public BridgeCore {
 public:
  explicit FakeCore(const platform::clock::Clock& clock) : clock_(clock) {}

  CoreResult<std::optional<records::CoreItem>> root_item() override {
    std::scoped_lock lock(mutex);
    return root;
  }
  CoreResult<records::CoreSyncReport> sync_all() override {
    note([this] { ++syncs; });
    return records::CoreSyncReport{};
  }
  CoreResult<std::vector<records::CoreFolder>> folders() override {
    std::scoped_lock lock(mutex);
    return listed;
  }
  CoreResult<records::CorePullReport> pull_now(std::string_view unit) override {
    note([&] { pulls.push_back(std::string(unit)); });
    return records::CorePullReport{};
  }
  CoreResult<records::CorePushReport> push_now(std::string_view unit) override {
    // Not done through note, because the report depends on push_news, which has to be read and
    // cleared in the same locked section that records the push.
    std::unique_lock lock(mutex);
    // push_times and pushed grow together, so the same index in both describes one push.
    push_times.push_back(clock_.continuous_now());
    pushed.push_back(std::string(unit));
    records::CorePushReport report;
    report.folder_id = std::string(unit);
    bool news = push_news;
    // One setting serves one push: after push_news = true the first push reports Done and the
    // second reports Deferred, unless the test sets it again.
    push_news = false;
    if (news) {
      report.outcomes.push_back({"op", {}, {records::CoreOpResult::Done{"x", 1}}});
    } else {
      report.outcomes.push_back({"op", {}, {records::CoreOpResult::Deferred{}}});
    }
    // Unlocked before notifying, so a woken waiter can take the mutex right away.
    lock.unlock();
    changed.notify_all();
    return report;
  }
  // The unit filter is ignored; the whole of ops comes back whichever unit is asked for.
  CoreResult<std::vector<records::CorePendingOp>> pending_ops(std::optional<std::string_view>) override {
    std::scoped_lock lock(mutex);
    return ops;
  }
  CoreResult<records::CoreFolderStatus> folder_status(std::string_view unit) override {
    std::scoped_lock lock(mutex);
    if (auto found = statuses.find(std::string(unit)); found != statuses.end()) return found->second;
    return records::CoreFolderStatus{};
  }
  // A unit without an entry is NotFound here, whereas folder_status answers a default status for
  // one.
  CoreResult<bool> folder_read_only(std::string_view unit) override {
    std::scoped_lock lock(mutex);
    if (auto found = read_only.find(std::string(unit)); found != read_only.end()) return found->second;
    return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  }
  CoreResult<std::vector<records::CoreItem>> trash_all() override {
    std::scoped_lock lock(mutex);
    return trash;
  }
  CoreResult<void> mark_materialized(std::string_view id, bool present) override {
    {
      // This lock has to end before note runs, since note takes the same non-recursive mutex. An
      // id that is refused leaves no entry in marks.
      std::scoped_lock lock(mutex);
      if (not_yet_known.contains(std::string(id))) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    }
    note([&] { marks.emplace_back(std::string(id), present); });
    return {};
  }

  template <class Pred>
  bool wait_for(Pred ready) {
    // The predicate runs with mutex held. It can read the fields directly, but must not lock mutex
    // or call this fake's other methods, which lock it themselves.
    return wait_until(mutex, changed, ready);
  }

  // Guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<records::CoreItem> root;
  std::set<std::string> not_yet_known;  // ids mark_materialized does not find (a creation not taken in yet)
  std::vector<records::CoreFolder> listed;
  std::vector<records::CorePendingOp> ops;
  std::map<std::string, records::CoreFolderStatus> statuses;
  std::map<std::string, bool> read_only;
  std::vector<records::CoreItem> trash;
  bool push_news = false;  // the next push reports news
  int syncs = 0;
  std::vector<std::string> pulls;
  std::vector<std::string> pushed;
  std::vector<std::chrono::nanoseconds> push_times;
  std::vector<std::pair<std::string, bool>> marks;

 private:
  template <class F>
  void note(F change) {
    {
      std::scoped_lock lock(mutex);
      change();
    }
    // Notified after the scope has released the mutex, with the change already visible to any
    // waiter that wakes.
    changed.notify_all();
  }
  const platform::clock::Clock& clock_;
};

class FakeManager : public DomainManager {
 public:
  explicit FakeManager(const platform::clock::Clock& clock) : clock_(clock) {}
  std::optional<errors::HostError> signal_enumerator(std::string_view container) override {
    {
      std::scoped_lock lock(mutex);
      // The time is read under the lock, so entries stand in the order their times were taken.
      signalled.emplace_back(std::string(container), clock_.continuous_now());
    }
    changed.notify_all();
    return std::nullopt;
  }
  std::optional<errors::HostError> signal_error_resolved(const errors::HostError& error) override {
    {
      std::scoped_lock lock(mutex);
      // Only the error's key is kept, so a test compares keys and not whole errors.
      resolved.push_back(error.key());
    }
    changed.notify_all();
    return std::nullopt;
  }
  template <class Pred>
  bool wait_for(Pred ready) {
    return wait_until(mutex, changed, ready);
  }

  // Guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> signalled;
  std::vector<std::string> resolved;

 private:
  const platform::clock::Clock& clock_;
};

class RecordingSignals : public platform::signals::Signals {
 public:
  void post(std::string_view name) override {
    std::scoped_lock lock(mutex);
    posted.emplace_back(name);
  }
  // No observer is registered and no handler is kept, so post only records and never calls back.
  std::optional<platform::signals::ObserverId> observe(std::string_view, platform::signals::Handler) override {
    return std::nullopt;
  }
  void cancel(platform::signals::ObserverId) override {}
  int count(std::string_view name) {
    std::scoped_lock lock(mutex);
    return static_cast<int>(std::ranges::count(posted, std::string(name)));
  }

  std::mutex mutex;
  std::vector<std::string> posted;
};

}  // namespace kestrove::fileprovider::bridge::fakes
