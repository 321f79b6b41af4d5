// What a pull reports, and the small pure rules the pull, its failure bookkeeping and the push's pause
// bookkeeping share: the stable text label of a unit status (the status field of diagnostic events), the report of
// a unit that was not written, a non-ok status as an operation's error, the retry wait after an offline failure,
// and the silent interaction object the pull hands to the chain loader. Nothing here touches the store or the
// network. Pure functions; any thread. A SilentIo belongs to one pull.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/io.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/sync.h"

namespace kestrove::sync::engine {

// The shortest and longest wait before a unit that failed offline is pulled again.
inline constexpr std::int64_t kFirstWaitMs = 2'000;
inline constexpr std::int64_t kLongestWaitMs = 300'000;
// The key of the wait in a unit's stored status detail.
inline constexpr std::string_view kWaitKey = "wait_ms";
inline constexpr std::string_view kOfflineText = "kon geen verbinding maken";
inline constexpr std::string_view kNoQuestionsText = "De motor stelt geen vragen.";

// The report of a pull that wrote nothing.
PullReport report_for(const core::Id16& unit, model::FolderStatus status);
// The wait after an offline failure: 2 s for a first failure, else twice the stored "wait_ms" (2 s when it is
// not a signed 64-bit integer, 4 s without a readable detail), kept within 2 s and 300 s.
std::int64_t next_wait(const std::optional<std::string>& detail, bool repeated);

// The interaction object of a pull: it never blocks and never asks. Notices are counted and dropped; a question
// fails with the User error kNoQuestionsText.
class SilentIo final : public client::Io {
 public:
  [[nodiscard]] client::ClientResult<std::string> read_line(std::string_view prompt) override;
  [[nodiscard]] client::ClientResult<std::string> read_secret_line(std::string_view prompt) override;
  void out(std::string_view message) override;
  void err(std::string_view message) override;
  std::uint64_t swallowed() const { return swallowed_; }

 private:
  std::uint64_t swallowed_ = 0;
};

}  // namespace kestrove::sync::engine
