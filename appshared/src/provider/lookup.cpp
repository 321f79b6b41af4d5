/*
 * Decides what to tell the system when the core's answer is incomplete: for a single lookup, for a
 * change in the feed, and for a mount whose contents cannot be had. Absence is reported only on a
 * definite answer, since a wrong one would make the system drop an item. The state and tree
 * questions are passed in as callbacks and asked only when the outcome depends on them.
 */
#include "kestrove/appshared/provider/lookup.h"

namespace kestrove::appshared::provider {

using kern::records::CoreChangeKind;
using kern::records::CoreFolderStatus;
using kern::records::CoreItemState;
using kern::records::CorePauseReason;

// The state is queried only without a record. A failed query and each state but Unknown lead to a
// retry.
ItemLookup resolve_item(const std::optional<kern::records::CoreItem>& item, const StateQuery& state) {
  if (item) return *item;
  const auto known = state();
  if (!known) return ProviderFailure::RetryLater;  // the reason is of no use to the system
  return *known == CoreItemState::Unknown ? ProviderFailure::NoSuchItem : ProviderFailure::RetryLater;
}

std::expected<FeedAction, kern::error::CoreError> feed_action(
    CoreChangeKind kind, const std::optional<kern::records::CoreItem>& item, const StateQuery& state,
    const std::function<std::expected<bool, kern::error::CoreError>()>& unit_in_tree) {
  using A = FeedAction::Kind;
  if (!item) {
    // An update without a record says nothing about removal, so it is skipped without asking for
    // the state.
    if (kind == CoreChangeKind::Updated) return FeedAction{A::Skip, {}};
    const auto known = state();
    if (!known) return std::unexpected(known.error());
    // Delete needs a confirmed Unknown; a failed query was already returned as an error above.
    return FeedAction{*known == CoreItemState::Unknown ? A::Delete : A::Skip, {}};
  }
  if (!item->parent) return FeedAction{A::Skip, {}};
  // A trashed item is passed on without the tree check.
  if (item->trashed) return FeedAction{A::Update, item};
  const auto in_tree = unit_in_tree();
  if (!in_tree) return std::unexpected(in_tree.error());
  return *in_tree ? FeedAction{A::Update, item} : FeedAction{A::Skip, {}};
}

MountContents mount_contents_when_unavailable(const UnitKnowledge& knowledge, bool scan_may_touch_copies) {
  // The cases that use this value wait only if the scan may touch copies; otherwise the mount is
  // passed over.
  const auto only_for_copies = scan_may_touch_copies ? MountContents::RetryLater : MountContents::Skip;
  switch (knowledge.kind) {
    case UnitKnowledge::Kind::Status: {
      if (!knowledge.status) return MountContents::RetryLater;
      const auto& value = knowledge.status->value;
      if (std::holds_alternative<CoreFolderStatus::Ok>(value)) return MountContents::RetryLater;
      if (const auto* paused = std::get_if<CoreFolderStatus::Paused>(&value)) {
        return paused->reason == CorePauseReason::Unavailable ? only_for_copies : MountContents::RetryLater;
      }
      if (std::holds_alternative<CoreFolderStatus::Blocked>(value)) return only_for_copies;
      return MountContents::Skip;  // device revoked
    }
    case UnitKnowledge::Kind::Unlisted:
    case UnitKnowledge::Kind::Released: return MountContents::Skip;
    case UnitKnowledge::Kind::NoRow: return only_for_copies;
    case UnitKnowledge::Kind::ReadFailed: return MountContents::RetryLater;
  }
  return MountContents::RetryLater;
}

}  // namespace kestrove::appshared::provider
