// Running work with a fallback, a time limit, or one at a time, for the extension's gate:
// - admit_around: check; when that gives nothing, work and check again;
// - answer: the first reply of a body, or a fallback once a time has passed on the continuous clock;
// - wait_at_most: whether work finished within a time; work that overruns is not stopped, it runs on to
//   its end on a thread of its own;
// - SingleFlight: callers that arrive while an operation runs wait for it and share its result.
//
// Blocking calls on the caller's thread; time comes from the Clock passed in (continuous time). The timers
// and background work run on threads of their own, which hold what they use until they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrove/platform/clock/clock.h"

namespace kestrove::appshared::extension {

template <class T>
std::optional<T> admit_around(const std::function<std::optional<T>()>& check, const std::function<void()>& work) {
  if (auto first = check()) return first;
  work();
  return check();
}

// Calls `body` with a reply function and blocks until the first value is replied, or until `within` has
// passed on `clock`, which gives `otherwise`; the later one is dropped. The reply function may be called
// from any thread, at any time, as often as it likes (also after answer() returned).
// Requires: `clock` outlives every timer, that is, the call.
bool answer(const platform::clock::Clock& clock, std::chrono::nanoseconds within, bool otherwise,
            const std::function<void(std::function<void(bool)> reply)>& body);

// True when `work` finished within `within`, false when the time passed first. Overrunning work goes on in
// the background and its end is not reported. Requires: what `work` uses outlives it.
bool wait_at_most(const platform::clock::Clock& clock, std::chrono::nanoseconds within, std::function<void()> work);

// One operation at a time. Safe on every thread.
class SingleFlight {
 public:
  // When an operation is running, waits for it and returns its result (`op` is not run); otherwise runs
  // `op` on this thread and returns its result to this caller and to everyone who joined meanwhile.
  bool run(const std::function<bool()>& op);
  // How many callers wait on the running operation (for tests that must know a caller has joined).
  std::size_t joined() const;

 private:
  // One run of an operation; its joiners keep it until they have read the result.
  struct Flight {
    bool done = false;
    bool result = false;
  };
  // Guarded by mutex_ (the Flight's fields too).
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::shared_ptr<Flight> running_;  // none when idle
  std::size_t joined_ = 0;
};

}  // namespace kestrove::appshared::extension
