// The words the pull, its failure bookkeeping and the push's pause bookkeeping share: the stable text label of a
// unit status (status_label, the status field of diagnostic events; declared with status_as_error in the front
// door's sync.h), a non-ok status as an operation's error, and the retry wait after an offline failure. Nothing
// here touches the store or the network. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/api/failure.h"
#include "kestrove/sync/sync.h"

namespace kestrove::sync::engine {

// The shortest and longest wait before a unit that failed offline is pulled again.
inline constexpr std::int64_t kFirstWaitMs = 2'000;
inline constexpr std::int64_t kLongestWaitMs = 300'000;
// The key of the wait in a unit's stored status detail.
inline constexpr std::string_view kWaitKey = "wait_ms";
inline constexpr std::string_view kCouldNotConnect = client::api::kConnectFailed;

// The wait after an offline failure: 2 s for a first failure, else twice the stored "wait_ms" (2 s when it is
// not a signed 64-bit integer, 4 s without a readable detail), kept within 2 s and 300 s.
std::int64_t next_wait(const std::optional<std::string>& detail, bool repeated);

}  // namespace kestrove::sync::engine
