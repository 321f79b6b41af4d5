// Checking a folder before it becomes a unit of its own, and the small split functions the split steps share:
// a split's live state and progress, where its mount point stands, whether a folder's moves are stuck, the
// class and label of an error. The functions that take a connection run inside a transaction their caller
// opened; the two progress reads of the engine run one read transaction each on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/moves.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/across/moves_plan.h"
#include "engine/splits/splits.h"
#include "store/connection.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

class Engine;

namespace split {

// The refusals of the plan, each a SyncError::InvalidName the application shows as it stands.
inline constexpr std::string_view kNotPlainFolder = "Alleen een gewone map kan gedeeld worden.";
inline constexpr std::string_view kHoldsMount = across::kMountInside;
inline constexpr std::string_view kTooMany = "Deze map bevat te veel onderdelen om in één keer te delen.";
inline constexpr std::string_view kUnreadableState = "De toestand van deze afsplitsing is onleesbaar.";
// The mount point's name while the split runs: the folder's name followed by this.
inline constexpr std::string_view kSharingSuffix = " (wordt gedeeld)";

// A folder and everything live below it, each counted once, may number at most this many.
inline constexpr std::size_t kMaxSplitItems = 1'000'000;

// What the shareable request needs once the plan let the folder through.
struct Checked {
  std::vector<std::uint8_t> name;    // as stored in the folder's node row
  std::optional<SplitRow> previous;  // the folder's latest split when that one failed
};

// Where a split's mount point stands, as the mount step answers it.
struct Mount {
  enum class Kind : std::uint8_t { Mounted, Pending, Queued, SourceGone, Failed };
  Kind kind = Kind::Pending;
  std::string reason;  // Failed only

  static Mount failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  bool operator==(const Mount&) const = default;
};

// What look_mount found: a mount point known (Mounted, Pending or SourceGone), or one to be placed.
struct Look {
  struct Known {
    Mount mount;
  };
  struct NeedsMount {
    store::tables::NodeRow source;      // the folder being split
    std::optional<std::int64_t> stuck;  // the newest CreateMount for the unit when in conflict or failed
  };
  std::variant<Known, NeedsMount> value;
};

// Error classes: try again later, give up, a local storage or file failure.
enum class Severity : std::uint8_t { Later = 0, GiveUp = 1, Local = 2 };

// Whether the folder may be split now; see the checks in the source. Refusals are NotFound, Blocked, ReadOnly,
// Unavailable, Busy (the last four for the folder's unit) or InvalidName with one of the texts above.
[[nodiscard]] Result<Checked> plan_split(store::Connection& connection, const core::Id16& own_user,
                                         const model::ItemId& folder);
// The split's state, moving with live counters; an unreadable state text is failed with kUnreadableState.
[[nodiscard]] Result<SplitState> state_of(store::Connection& connection, const SplitRow& split);
// Moving with done: the folder's children whose landed move ended in the split's unit, and total: those and
// the folder's live children.
[[nodiscard]] Result<SplitState> moving_state(store::Connection& connection, const SplitRow& split);
[[nodiscard]] Result<Look> look_mount(store::Connection& connection, const core::Id16& source_unit,
                                      const core::Id16& source_node, const core::Id16& new_unit);
// True when the moves of `node` and everything below it can no longer go on by themselves: every operation
// that concerns them is settled and at least one ended in conflict or failed.
[[nodiscard]] Result<bool> stalled_on_settled_rows(store::Connection& connection, const core::Id16& source_unit,
                                                   const core::Id16& node, const core::Id16& new_unit);

Severity severity(const SyncError& error);
// The fixed label of the error's kind, for the `kind` field of diagnostic events.
std::string_view kind_name(const SyncError& error);
// The name decoded as UTF-8 (invalid sequences replaced) followed by kSharingSuffix.
std::string sharing_name(std::span<const std::uint8_t> name);

}  // namespace split

}  // namespace kestrove::sync::engine
