/*
 * Checks three decisions the provider makes when the core cannot simply hand over an item: what a
 * lookup answers, what a change in the feed turns into, and what a mount shows while its unit is
 * unavailable. The first two take their follow-up queries as callables, so the tests count the
 * calls and prove that a query runs only when its answer is needed. The third is a plain mapping
 * from what is known about a unit, plus whether copies exist, to retrying or skipping.
 */
#include "kestrove/appshared/provider/lookup.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

using kern::error::CoreError;
using kern::records::CoreChangeKind;
using kern::records::CoreFolderStatus;
using kern::records::CoreItem;
using kern::records::CoreItemState;
using kern::records::CorePauseReason;

using StateAnswer = std::expected<CoreItemState, kern::error::CoreError>;
using TreeAnswer = std::expected<bool, kern::error::CoreError>;

// Stands in for a failing query. feed_action has to pass this error on, while resolve_item turns
// it into a retry.
const kern::error::CoreError kOffline = CoreError::of(CoreError::Kind::Offline);

// An item without a parent plays the root in these tables, so has_parent = false is what selects
// the root rows.
CoreItem item(bool trashed = false, bool has_parent = true) {
  CoreItem core;
  core.id = "U/a";
  if (has_parent) core.parent = "U/p";
  core.trashed = trashed;
  return core;
}

// Only a state of Unknown proves that the item does not exist. A failed state query proves
// nothing, so it gives RetryLater; answering NoSuchItem there would make a temporary failure look
// like a missing item.
TEST(ResolveItem, FoundOrWhyNot) {
  struct Case {
    const char* name;
    std::optional<CoreItem> core;
    StateAnswer state;
    ItemLookup lookup;
    // Zero when the core already returned the item: its state is then irrelevant and the query
    // would be wasted work.
    int state_calls;
  };
  const Case cases[] = {
      {"present", item(), CoreItemState::Unknown, item(), 0},
      {"unknown", std::nullopt, CoreItemState::Unknown, ProviderFailure::NoSuchItem, 1},
      {"known but not readable yet", std::nullopt, CoreItemState::Known, ProviderFailure::RetryLater, 1},
      {"landing", std::nullopt, CoreItemState::Landing, ProviderFailure::RetryLater, 1},
      {"the state query fails", std::nullopt, std::unexpected(kOffline), ProviderFailure::RetryLater, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto lookup = resolve_item(c.core, [&] {
      ++calls;
      return c.state;
    });
    EXPECT_EQ(lookup, c.lookup);
    EXPECT_EQ(calls, c.state_calls);
  }
}

// A missing item is deleted only if the change says Deleted and the state says Unknown. For a
// present item the change kind does not count: a root is skipped, a trashed item is updated, and
// otherwise the tree query decides.
TEST(FeedActionTest, EachChangeBecomesOneActionAskingOnlyWhatItNeeds) {
  using A = FeedAction::Kind;
  struct Case {
    const char* name;
    CoreChangeKind kind;
    std::optional<CoreItem> core;
    StateAnswer state;
    // The row "trashed, unit not in the tree" sets this to false and still expects Update with no
    // tree call, so the trashed check has to come before the tree check.
    TreeAnswer in_tree;
    std::optional<A> action;  // none: fails with the query's error
    int state_calls;
    int tree_calls;
  };
  const auto updated = CoreChangeKind::Updated;
  const auto deleted = CoreChangeKind::Deleted;
  const Case cases[] = {
      {"gone, updated", updated, std::nullopt, CoreItemState::Unknown, true, A::Skip, 0, 0},
      {"gone, deleted, unknown", deleted, std::nullopt, CoreItemState::Unknown, true, A::Delete, 1, 0},
      {"gone, deleted, known", deleted, std::nullopt, CoreItemState::Known, true, A::Skip, 1, 0},
      {"gone, deleted, landing", deleted, std::nullopt, CoreItemState::Landing, true, A::Skip, 1, 0},
      {"gone, deleted, state fails", deleted, std::nullopt, std::unexpected(kOffline), true, std::nullopt, 1, 0},
      {"root, updated", updated, item(false, false), CoreItemState::Known, true, A::Skip, 0, 0},
      {"trashed root", deleted, item(true, false), CoreItemState::Known, true, A::Skip, 0, 0},
      {"trashed, unit not in the tree", updated, item(true), CoreItemState::Known, false, A::Update, 0, 0},
      {"in the tree", updated, item(), CoreItemState::Known, true, A::Update, 0, 1},
      {"in the tree, kind deleted", deleted, item(), CoreItemState::Unknown, true, A::Update, 0, 1},
      {"not in the tree", updated, item(), CoreItemState::Known, false, A::Skip, 0, 1},
      {"tree query fails", updated, item(), CoreItemState::Known, std::unexpected(kOffline), std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int state_calls = 0;
    int tree_calls = 0;
    const auto action = feed_action(
        c.kind, c.core,
        [&] {
          ++state_calls;
          return c.state;
        },
        [&] {
          ++tree_calls;
          return c.in_tree;
        });
    if (!c.action) {
      // The assertions stop the test before action is read as the wrong alternative, which would
      // be undefined behaviour for an expected.
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(action.error().kind(), CoreError::Kind::Offline);
    } else {
      ASSERT_TRUE(action.has_value());
      EXPECT_EQ(action->kind, *c.action);
      // Only an Update carries the item. Skip and Delete leave it empty, so a consumer must look
      // at the kind before using it.
      if (*c.action == A::Update) {
        EXPECT_EQ(action->item, c.core);
      } else {
        EXPECT_FALSE(action->item.has_value());
      }
    }
    EXPECT_EQ(state_calls, c.state_calls);
    EXPECT_EQ(tree_calls, c.tree_calls);
  }
}

// The two columns differ only where the unit may have gone but this is not certain: paused as
// unavailable, blocked, or without a row. With copies those rows retry, without copies they are
// skipped. A revoked device, an unlisted unit and a released unit are skipped even when copies
// exist.
TEST(MountContentsTest, PassingConditionsRetryAndGoneUnitsShowNothing) {
  using K = UnitKnowledge::Kind;
  using M = MountContents;
  const auto paused = [](CorePauseReason r) { return UnitKnowledge::of(CoreFolderStatus{CoreFolderStatus::Paused{r}}); };
  struct Case {
    const char* name;
    UnitKnowledge knowledge;
    M with_copies;
    M without_copies;
  };
  const Case cases[] = {
      {"ok", UnitKnowledge::of(CoreFolderStatus{CoreFolderStatus::Ok{}}), M::RetryLater, M::RetryLater},
      {"paused, unavailable", paused(CorePauseReason::Unavailable), M::RetryLater, M::Skip},
      {"paused, offline", paused(CorePauseReason::Offline), M::RetryLater, M::RetryLater},
      {"paused, busy", paused(CorePauseReason::Busy), M::RetryLater, M::RetryLater},
      {"paused, read-only", paused(CorePauseReason::ReadOnly), M::RetryLater, M::RetryLater},
      {"blocked", UnitKnowledge::of(CoreFolderStatus{CoreFolderStatus::Blocked{"needs_owner_confirmation", "ab"}}),
       M::RetryLater, M::Skip},
      {"blocked, no fingerprint", UnitKnowledge::of(CoreFolderStatus{CoreFolderStatus::Blocked{"x", std::nullopt}}),
       M::RetryLater, M::Skip},
      {"device revoked", UnitKnowledge::of(CoreFolderStatus{CoreFolderStatus::DeviceRevoked{}}), M::Skip, M::Skip},
      {"unlisted", {K::Unlisted, std::nullopt}, M::Skip, M::Skip},
      {"released", {K::Released, std::nullopt}, M::Skip, M::Skip},
      {"no row", {K::NoRow, std::nullopt}, M::RetryLater, M::Skip},
      {"read failed", {K::ReadFailed, std::nullopt}, M::RetryLater, M::RetryLater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mount_contents_when_unavailable(c.knowledge, true), c.with_copies);
    EXPECT_EQ(mount_contents_when_unavailable(c.knowledge, false), c.without_copies);
  }
}

}  // namespace
}  // namespace kestrove::appshared::provider
