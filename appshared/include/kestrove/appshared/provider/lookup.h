// What the extension answers when the core has no item for an id (resolve_item), what each entry of the
// core's change feed becomes for the working set (feed_action), and what to report for the contents of a
// mount point whose unit cannot be listed (mount_contents_when_unavailable).
//
// Pure rules over the closures their caller passes, which read the core; each closure is called only where
// the rule needs it, at most once. Safe on every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include "kestrove/appshared/provider/failure.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::appshared::provider {

using StateQuery = std::function<std::expected<kern::records::CoreItemState, kern::error::CoreError>()>;

// The item, or why there is none to give.
using ItemLookup = std::variant<kern::records::CoreItem, ProviderFailure>;

// A present item is found (the state is not asked). Otherwise: unknown to the core is no such item; known
// or landing (the core cannot give the item yet), or a failing query, is retry later.
ItemLookup resolve_item(const std::optional<kern::records::CoreItem>& item, const StateQuery& state);

struct FeedAction {
  enum class Kind : std::uint8_t { Update, Delete, Skip };
  Kind kind = Kind::Skip;
  std::optional<kern::records::CoreItem> item;  // for Update

  friend bool operator==(const FeedAction&, const FeedAction&) = default;
};

// First matching rule: no item and `updated`: skip; no item and `deleted`: delete when the state is unknown,
// else skip; an item without a parent (the root): skip; a trashed item: update; otherwise update when its
// unit is mounted in the local tree, else skip. The kind is not looked at when an item is present. An error
// of either query ends the call with that error.
std::expected<FeedAction, kern::error::CoreError> feed_action(
    kern::records::CoreChangeKind kind, const std::optional<kern::records::CoreItem>& item, const StateQuery& state,
    const std::function<std::expected<bool, kern::error::CoreError>()>& unit_in_tree);

// What the caller knows of the unit mounted at a mount point.
struct UnitKnowledge {
  enum class Kind : std::uint8_t { Status, Unlisted, Released, NoRow, ReadFailed };
  Kind kind = Kind::ReadFailed;
  std::optional<kern::records::CoreFolderStatus> status;  // for Status

  static UnitKnowledge of(kern::records::CoreFolderStatus status) { return {Kind::Status, std::move(status)}; }
  friend bool operator==(const UnitKnowledge&, const UnitKnowledge&) = default;
};

enum class MountContents : std::uint8_t { Skip, RetryLater };

// Passing conditions (the unit is fine, paused for a reason that passes, or its state could not be read) ask
// again later; a unit that is gone (revoked, unlisted, released) shows nothing. Where a unit is unavailable,
// blocked or not recorded, the system is asked to come back only when its scan may touch conflict copies.
MountContents mount_contents_when_unavailable(const UnitKnowledge& knowledge, bool scan_may_touch_copies);

}  // namespace kestrove::appshared::provider
