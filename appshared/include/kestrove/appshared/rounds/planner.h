// RoundPlanner: when the app's next sync round should start. As soon as possible after a request, but at
// least 2 s after the previous round ended; otherwise 30 s after the previous round while local changes are
// still unsent, else 60 s after it. The first round of a generation (no round ended yet) starts at once.
//
// Every instant here is a reading of the continuous clock (platform::clock::Clock::continuous_now), never the
// wall clock: a wall clock set back by an hour must not hold the next round back by an hour, and a sleep
// across a suspend must count the time the machine slept.
//
// A plain value; the round loop keeps one per generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrove::appshared::rounds {

// A point on the continuous clock: time since boot, counting suspended time.
using Instant = std::chrono::nanoseconds;

struct RoundPlanner {
  static constexpr std::chrono::seconds kRestPeriod{2};
  static constexpr std::chrono::seconds kUnsentInterval{30};
  static constexpr std::chrono::seconds kIdleInterval{60};

  // A round has begun and not yet ended.
  bool running = false;
  // A round was asked for since the last round began.
  bool requested = false;
  // When the last round of this generation ended; absent before the first one.
  std::optional<Instant> last_end;

  void request() { requested = true; }

  // When the next round should start. Without a finished round: now. After a request: the later of
  // last_end + 2 s and now. Otherwise last_end + 30 s while `unsent` > 0, else last_end + 60 s; that instant
  // may lie in the past (the round is then due at once) and is not raised to `now`.
  Instant next_start(Instant now, std::uint64_t unsent) const;

  // Marks a round as begun and clears the request; false, with nothing changed, when one is running already.
  bool begin();
  void end(Instant now);

  friend bool operator==(const RoundPlanner&, const RoundPlanner&) = default;
};

}  // namespace kestrove::appshared::rounds
