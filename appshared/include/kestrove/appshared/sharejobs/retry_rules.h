// When the share-job queue tries again and when it gives up: the attempt limits and the back-off of a
// recipient and of a split. Pure; on any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrove::appshared::sharejobs {

struct ShareRetryRules {
  static constexpr int kMaxAttempts = 12;      // a recipient fails, a split stops, at its 12th counted attempt
  static constexpr int kMaxSplitAttempts = 3;  // failed splits restart by themselves below this
  static constexpr int kMaxSplitWaits = 20;    // a split stops at its 20th wait
  static constexpr int kMaxFollowUps = 5;      // extra rounds while a split shows no progress

  // The delay before a recipient's next attempt: base 15 s (2 s when quick), doubled per earlier attempt,
  // at most 600 s; safe for any attempts value.
  static std::chrono::seconds retry_delay(std::int64_t attempts, bool quick);
  // The delay before a split is taken up again after n attempts and waits: 15 s doubled per earlier one,
  // at most 600 s.
  static std::chrono::seconds split_delay(std::int64_t n);
};

}  // namespace kestrove::appshared::sharejobs
