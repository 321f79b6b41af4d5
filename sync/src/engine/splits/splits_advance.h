// The split driver: one advance takes a split from its stored state through at most one pass of its work.
//
//   creating  --unit ready, mount point placed or on its way-->          moving     (same advance goes on)
//   moving    --nothing moved, nothing deferred, mount point in place--> finishing  (same advance goes on)
//   finishing --the source has children again-->                         moving     (children moved at once)
//   finishing --source deleted, mount point renamed-->                   done
//   any open state --a step gives up-->                                  failed (with the step's reason)
//
// Every transition is stored before the next state's work starts, and every step looks at what exists before
// it acts, so an advance after a stop repeats the step and finds the work it queued before. A transition
// write that changes no row means another process decided first: the stored state is answered instead.
// Nothing is undone when a split fails. The work inside a state comes through SplitSteps.
#pragma once

#include <vector>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/sync/cancel.h"
#include "kestrove/sync/error.h"

#include "engine/splits/splits.h"
#include "engine/splits/splits_plan.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kSplitSourceGone = "De map bestaat niet meer; alles blijft staan.";
inline constexpr std::string_view kSplitUnitFailed =
    "De gedeelde map kon niet worden aangemaakt; alles blijft staan.";
inline constexpr std::string_view kSplitMountFailed =
    "De gedeelde map kon niet in de map gezet worden; alles blijft staan.";
inline constexpr std::string_view kSplitKeepsChanging = "Deze map blijft veranderen; probeer het later opnieuw.";
inline constexpr std::string_view kSplitChildFailed =
    "Een onderdeel kon niet naar de gedeelde map worden gebracht; alles blijft staan.";

// One pass over the source's children.
struct ChildMoves {
  std::optional<std::string> reason;  // the split must fail with this
  bool moved = false;                 // at least one child's move was queued now
  bool deferred = false;              // something is still outstanding
  bool operator==(const ChildMoves&) const = default;
};

// What the finishing step found.
struct FinishStep {
  enum class Kind : std::uint8_t { Queued, Waiting, AnotherRound, Finished, Failed };
  Kind kind = Kind::Waiting;
  std::string reason;  // Failed only
  bool operator==(const FinishStep&) const = default;
};

// The state after one advance and whether the advance put new operations into the outbox.
struct AdvanceAnswer {
  SplitState state;
  bool outbox_changed = false;
  bool operator==(const AdvanceAnswer&) const = default;
};

// The work inside the states. Each step looks at the stored situation afresh on every call.
class SplitSteps {
 public:
  virtual ~SplitSteps() = default;
  // True once the new unit's root is in the local state.
  [[nodiscard]] virtual Result<bool> ensure_unit(const SplitRow& split) = 0;
  [[nodiscard]] virtual Result<split::Mount> ensure_mount(const SplitRow& split) = 0;
  [[nodiscard]] virtual Result<ChildMoves> move_children(const SplitRow& split, const core::CancelFlag& cancel) = 0;
  [[nodiscard]] virtual Result<FinishStep> finish(const SplitRow& split) = 0;
};

// Reads the split and advances it when it is open; done and failed are answered as they stand.
[[nodiscard]] Result<AdvanceAnswer> advance_by_id(Engine& engine, SplitSteps& steps, std::int64_t split_id,
                                                  const core::CancelFlag& cancel, bool may_move);
// One advance of the split from its stored state; `may_move` false stops before any child is moved.
[[nodiscard]] Result<AdvanceAnswer> advance_one(Engine& engine, SplitSteps& steps, const SplitRow& split,
                                                const core::CancelFlag& cancel, bool may_move);
// Stores the state while the stored one is open, in a write transaction of its own.
[[nodiscard]] Result<bool> set_split_state(Engine& engine, std::int64_t split_id, const SplitState& state);
// Marks the split failed with `reason`; when another process decided first, its state.
[[nodiscard]] Result<AdvanceAnswer> fail_split(Engine& engine, const SplitRow& split, std::string_view reason);
// The stored state after a state write changed nothing; an unreadable text counts as done.
[[nodiscard]] Result<AdvanceAnswer> settled_elsewhere(Engine& engine, const SplitRow& split);
// Moving with the live counters.
[[nodiscard]] Result<SplitState> moving_state(Engine& engine, const SplitRow& split);

// What one split pass did.
struct SplitPass {
  bool changed = false;             // some advance put new operations into the outbox (a push and a pull follow)
  std::vector<SyncError> failures;  // advances that failed, in split order
};

// One split pass of the sync pass: every open split, in id order, advanced once with moving allowed. A failed
// advance is noted and the next split goes on (it is advanced again by the next pass), unless the failure ends
// the whole sync pass (`ends_pass`): then it is the last one noted. The error: the open splits could not be read.
[[nodiscard]] Result<SplitPass> advance_splits_inner(Engine& engine, SplitSteps& steps, const core::CancelFlag& cancel);

}  // namespace kestrove::sync::engine
