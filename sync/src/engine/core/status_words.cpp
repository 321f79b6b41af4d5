/*
 * Turns a unit status into the two forms other code passes on, a text label and an operation
 * error, and works out the wait after an offline failure. Both conversions branch on the
 * alternative the status holds: a pause is told apart by its reason in both, while a block keeps
 * its reason only in the label. next_wait keeps no state; the previous wait comes in through the
 * stored detail.
 */
#include "engine/core/status_words.h"

#include <limits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"

#include "engine/core/status.h"

namespace kestrove::sync::engine {

namespace {

// Merges the call operators of several lambdas so that std::visit picks one by alternative type.
// The visits below have no catch-all lambda, so a new alternative that none of them accepts stops
// the build instead of getting a wrong label.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F> Overload(F...) -> Overload<F...>;  // clang does not deduce an aggregate from a pack

std::string_view pause_label(model::PauseReason reason) {
  switch (reason) {
    case model::PauseReason::Offline:
      return "offline";
    case model::PauseReason::ReadOnly:
      return "read_only";
    case model::PauseReason::QuotaFull:
      return "quota_full";
    case model::PauseReason::RotationRequired:
      return "rotation_required";
    case model::PauseReason::Unavailable:
      return "unavailable";
    case model::PauseReason::Busy:
      return "busy";
  }
  // Reached only by a value that is none of the enumerators above, such as one cast from an
  // integer.
  return "busy";
}

std::string_view block_label(const model::BlockReason& reason) {
  return std::visit(Overload{
                        [](const model::Tamper& report) { return tamper_kind(report); },
                        [](const model::BlockReason::KeyChanged&) { return std::string_view("key_changed"); },
                        [](const model::BlockReason::OwnKeyChanged&) { return std::string_view("own_key_changed"); },
                        [](const model::BlockReason::NeedsOwnerConfirmation&) {
                          return std::string_view("needs_owner_confirmation");
                        },
                    },
                    reason.value);
}

}  // namespace

std::string_view status_label(const model::FolderStatus& status) {
  return std::visit(Overload{
                        [](const model::FolderStatus::Ok&) { return std::string_view("ok"); },
                        [](const model::FolderStatus::Paused& paused) { return pause_label(paused.reason); },
                        [](const model::FolderStatus::Blocked& blocked) { return block_label(blocked.reason); },
                    },
                    status.value);
}

// Ok has to be tested first and Blocked second: std::get throws unless a Paused is held, and these
// two returns are what guarantees that. The blocked error carries the unit but not the reason.
std::optional<SyncError> status_as_error(const core::Id16& unit, const model::FolderStatus& status) {
  if (std::holds_alternative<model::FolderStatus::Ok>(status.value)) return std::nullopt;
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) return SyncError::blocked(unit);
  switch (std::get<model::FolderStatus::Paused>(status.value).reason) {
    case model::PauseReason::Offline:
      return SyncError::offline(std::string(kCouldNotConnect));
    case model::PauseReason::ReadOnly:
      return SyncError::read_only(unit);
    case model::PauseReason::QuotaFull:
      return SyncError::quota_full(unit);
    case model::PauseReason::RotationRequired:
      return SyncError::rotation_required(unit);
    case model::PauseReason::Unavailable:
      return SyncError::unavailable(unit);
    case model::PauseReason::Busy:
      return SyncError::busy(unit);
  }
  return SyncError::busy(unit);
}

// Traced with a readable detail: a stored 2000 gives 4000, 200000 doubles to 400000 and is cut to
// 300000, and 500 doubles to 1000 and is raised to 2000.
std::int64_t next_wait(const std::optional<std::string>& detail, bool repeated) {
  if (!repeated) return kFirstWaitMs;
  if (!detail) return 2 * kFirstWaitMs;
  // The detail is read back from the database, which the other program writes too: the strict reader bounds it.
  const auto document = core::parse_json(*detail, core::JsonReadOptions{.budget = core::kSmallRecordBudget});
  if (!document) return 2 * kFirstWaitMs;
  const auto& parsed = document->root();
  std::int64_t base = kFirstWaitMs;
  if (parsed.is_object()) {
    const auto found = parsed.find(kWaitKey);
    if (found != parsed.end()) {
      // The JSON library counts an unsigned number as an integer too, so this test must come
      // first. A value above the signed maximum would otherwise turn negative in the conversion;
      // here it leaves the base at 2000, giving 4000.
      if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          base = static_cast<std::int64_t>(value);
        }
      } else if (found->is_number_integer()) {
        base = found->get<std::int64_t>();
      }
    }
  }
  std::int64_t doubled = 0;
  // Signed overflow is undefined, so the product is checked and pinned to the end of the range on
  // the side of its sign; the two limits below then bring it to 2000 or 300000.
  if (__builtin_mul_overflow(base, std::int64_t{2}, &doubled)) {
    doubled = base < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (doubled < kFirstWaitMs) return kFirstWaitMs;
  if (doubled > kLongestWaitMs) return kLongestWaitMs;
  return doubled;
}

}  // namespace kestrove::sync::engine
