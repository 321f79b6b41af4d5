// RoundLoop: runs the app's sync rounds one at a time on the main loop, on a RoundPlanner's schedule.
//
// The owner (the app's sync controller) gives two functions: `unsent`, how many local changes are still
// unsent as the owner last knew it, and `round`, the round body: a Task of the main loop that receives the
// round's RoundToken, checks `is_current()` between its steps and publishes nothing once it is false. The
// loop knows nothing about syncing.
//
// States, and who moves between them:
//   not started       start() -> started; start() while a round still runs -> waiting to start
//   waiting to start  that round returning -> started (its first round at once); start() -> waiting to start
//                     (only the newest start launches); stop() -> not started
//   started           sleeping until the planned start (request() cuts the sleep short), or a round in flight;
//                     start() restarts it as a new generation; stop() -> not started
// Every start and stop raises the generation. Timers, jobs and tokens of an older generation do nothing, so a
// round that began before a restart or a stop can never publish as if it were current. A round, once begun,
// always runs to its end; at most one round body runs at a time, and a new generation's first round waits
// until the older one has returned.
//
// Sleeps are main-loop timers, which wait on the continuous clock: the machine's sleep counts, a wall clock
// set back does not.
//
// Requires: every member, the destructor included, is called on the main loop's thread; `loop` and `clock`
// outlive this object; `unsent` and `round` may call request(), start() and stop(), never the destructor.
// Destroying the loop stops it without waiting: a round in flight runs to its end with a stale token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kestrove/appshared/rounds/planner.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::platform::clock {
class Clock;
}

namespace kestrove::appshared::rounds {

struct LoopState;

// What one round holds to ask whether it is still current. It does not keep the loop alive.
class RoundToken {
 public:
  // True exactly while the loop still exists, is started (not waiting to start) and is in the generation
  // the round began in.
  bool is_current() const;
  std::int64_t generation() const { return generation_; }

 private:
  friend struct LoopState;
  RoundToken(std::weak_ptr<const LoopState> owner, std::int64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}

  std::weak_ptr<const LoopState> owner_;
  std::int64_t generation_;
};

class RoundLoop {
 public:
  using Unsent = std::function<std::uint64_t()>;
  using Round = std::function<platform::loop::Task<void>(RoundToken)>;

  static constexpr std::chrono::milliseconds kOlderRoundPoll{500};
  static constexpr std::chrono::milliseconds kStopPoll{50};

  // Nothing runs until start().
  RoundLoop(platform::loop::MainLoop& loop, const platform::clock::Clock& clock, Unsent unsent, Round round);
  ~RoundLoop();
  RoundLoop(const RoundLoop&) = delete;
  RoundLoop& operator=(const RoundLoop&) = delete;

  // Asks for a round as soon as the planner allows. Wakes a sleeping loop; never starts anything by itself.
  // Before start() it only sets the flag, which the next start clears.
  void request();
  // Starts or restarts the loop as a new generation. Its first round begins at once, or as soon as a round
  // of an older generation has returned.
  void start();
  // Stops the loop: the token of a running round is stale at once, sleeps and a waiting start are dropped.
  // Then waits, looking every 50 ms on the continuous clock, until no round is in flight or `timeout` (none:
  // no limit) has passed. True when no round is in flight any more, false when one still runs (it runs on
  // to its end and publishes nothing). Destroying the returned task ends the wait early.
  [[nodiscard]] platform::loop::Task<bool> stop(std::optional<std::chrono::milliseconds> timeout);

  // Started, or waiting to start. The only view the app reads; the others are for observation.
  bool is_started() const;
  bool is_waiting_to_start() const;
  bool round_in_flight() const;
  // How many generations' loops run now (a stopped one runs until its round returns). Invariant: at most 1.
  int loops_running() const;
  bool planner_running() const;

 private:
  std::shared_ptr<LoopState> state_;
};

}  // namespace kestrove::appshared::rounds
