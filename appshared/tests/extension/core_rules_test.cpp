/*
 * Exercises the rules that decide what happens to an item whose parent, content or push is not as
 * expected, and the walk that collects what comes back with a restored folder. The rule tests
 * compare answers for literal inputs. The restore tests hand the walk a flat list of trashed items
 * and answer its questions through callbacks, some of which log what was asked, so that skipped
 * questions can be checked as well as the result.
 */
#include "kestrove/appshared/extension/core_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::appshared::extension {
namespace {

using kern::error::CoreError;
using kern::records::CoreFolderStatus;
using kern::records::CoreItem;
using kern::records::CoreItemState;
using kern::records::CoreOpResult;
using kern::records::CorePauseReason;
using kern::records::CoreVersion;

// The second argument outranks the state: with true the answer is Root for all three. With false,
// Known and Landing wait, and only Unknown goes to Root.
TEST(CoreRules, FallbacksForMissingParentsAndContent) {
  EXPECT_EQ(parent_after_not_found(CoreItemState::Known, false), ParentFallback::RetryLater);
  EXPECT_EQ(parent_after_not_found(CoreItemState::Landing, false), ParentFallback::RetryLater);
  EXPECT_EQ(parent_after_not_found(CoreItemState::Unknown, false), ParentFallback::Root);
  for (const auto state : {CoreItemState::Known, CoreItemState::Landing, CoreItemState::Unknown}) {
    EXPECT_EQ(parent_after_not_found(state, true), ParentFallback::Root);
  }
  EXPECT_EQ(content_fallback(CoreItemState::Known), ContentFallback::KeepAsCopy);
  EXPECT_EQ(content_fallback(CoreItemState::Landing), ContentFallback::RetryLater);
  EXPECT_EQ(content_fallback(CoreItemState::Unknown), ContentFallback::Recreate);
}

TEST(CoreRules, UnsentCreationsOwnersVersionsAndPushResults) {
  const auto with = [](std::uint64_t version, bool pending) {
    CoreItem item;
    item.version = version;
    item.pending = pending;
    return item;
  };
  EXPECT_FALSE(has_unsent_create(std::vector<CoreItem>{}));
  // An unsent creation needs version 0 and pending on the same item. This list has the two halves
  // on different items and must not count; the next has them together in its second item, so
  // looking at the first alone would miss it.
  EXPECT_FALSE(has_unsent_create(std::vector{with(0, false), with(3, true)}));
  EXPECT_TRUE(has_unsent_create(std::vector{with(3, true), with(0, true)}));

  const CoreFolderStatus confirm{CoreFolderStatus::Blocked{"needs_owner_confirmation", "ab"}};
  // For this one reason the answer is the second argument negated, and an empty argument stays
  // empty. The other statuses below give an empty optional, which is not the same as one holding
  // false, hence EXPECT_EQ and not EXPECT_FALSE.
  EXPECT_EQ(mount_owned_while_unloaded(confirm, true), false);
  EXPECT_EQ(mount_owned_while_unloaded(confirm, false), true);
  EXPECT_EQ(mount_owned_while_unloaded(confirm, std::nullopt), std::nullopt);
  EXPECT_EQ(mount_owned_while_unloaded(CoreFolderStatus{CoreFolderStatus::Blocked{"other", std::nullopt}}, true),
            std::nullopt);
  EXPECT_EQ(mount_owned_while_unloaded(CoreFolderStatus{CoreFolderStatus::Ok{}}, true), std::nullopt);
  EXPECT_EQ(mount_owned_while_unloaded(std::nullopt, true), std::nullopt);

  const auto version = [](std::uint64_t seq, bool moved) {
    CoreVersion v;
    v.seq = seq;
    v.moved_from = moved;
    return v;
  };
  // Moved entries are passed over and the first other one in list order wins: 9 is skipped and 7
  // is taken before 5.
  EXPECT_EQ(first_own_version(std::vector{version(9, true), version(7, false), version(5, false)}), 7u);
  EXPECT_EQ(first_own_version(std::vector{version(9, true)}), std::nullopt);
  EXPECT_EQ(first_own_version(std::vector<CoreVersion>{}), std::nullopt);

  EXPECT_FALSE(is_final_result(CoreOpResult{CoreOpResult::Deferred{CorePauseReason::Offline}}));
  EXPECT_TRUE(is_final_result(CoreOpResult{CoreOpResult::Done{"U/a", 4}}));
  EXPECT_TRUE(is_final_result(CoreOpResult{CoreOpResult::Failed{"nee"}}));
  EXPECT_TRUE(should_start_push_loop(false, true));
  EXPECT_FALSE(should_start_push_loop(true, true));
  EXPECT_FALSE(should_start_push_loop(false, false));
}

TEST(CoreRules, ErrorsThatMeanLostContent) {
  struct Case {
    CoreError error;
    bool spool_missing;
    bool in_source;
  };
  // Kind and text must both match: the internal error with the same text fails, and so does the
  // storage error with a capital S.
  const Case cases[] = {
      {CoreError::storage("spool_missing"), true, false},
      {CoreError::storage("in_source"), false, true},
      {CoreError::storage("io"), false, false},
      {CoreError::storage("Spool_missing"), false, false},
      {CoreError::internal("spool_missing"), false, false},
      {CoreError::of(CoreError::Kind::NotFound), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.describe());
    EXPECT_EQ(is_spool_missing(c.error), c.spool_missing);
    EXPECT_EQ(is_in_source(c.error), c.in_source);
  }
  EXPECT_FALSE(is_content_lost(std::nullopt));
  // The match depends on the wording of the message and minds capitals, so rewording it where it
  // is made would change this answer.
  EXPECT_TRUE(is_content_lost(std::string("De kopie van Begroting.ods is verdwenen")));
  EXPECT_FALSE(is_content_lost(std::string("De kopie IS VERDWENEN")));
  EXPECT_FALSE(is_content_lost(std::string("")));
}

CoreItem trashed_item(const char* id, const char* parent, bool is_folder = false, bool mount = false) {
  CoreItem item;
  item.id = id;
  item.parent = parent;
  item.is_folder = is_folder;
  if (mount) item.mount = "V";
  item.trashed = true;
  return item;
}

TEST(RestoreSetTest, BringsBackWhatWentWithTheFolder) {
  const std::vector<CoreItem> trashed = {
      trashed_item("U/a", "U/F"),                    // removed with the folder
      trashed_item("U/b", "U/F"),                    // earlier, on its own
      trashed_item("U/c", "U/F"),                    // loose
      trashed_item("U/d", "U/F"),                    // hidden from the trash view
      trashed_item("U/e", "U/F"),                    // moved away
      trashed_item("U/g", "U/F"),                    // no removal number
      trashed_item("U/s", "U/F", true),              // a sub-folder, removed later
      trashed_item("U/m", "U/F", true, true),        // a mount point
      trashed_item("U/s1", "U/s"),                   // inside the sub-folder
      trashed_item("U/m1", "U/m"),                   // inside the mount point
      trashed_item("U/x", "U/elsewhere"),
  };
  // The folder goes with number 10, and an item can come along when its own number is 10 or
  // higher: b with 9 stays, s with 11 comes. The 10 of s1 is held against the folder asked for;
  // against the 11 of its parent s it would be left behind. m1 would pass on its number, so only
  // the mount point above it keeps it out.
  const std::map<std::string, std::uint64_t> removal = {
      {"U/a", 10}, {"U/b", 9}, {"U/c", 12}, {"U/d", 10}, {"U/e", 10},
      {"U/s", 11}, {"U/m", 10}, {"U/s1", 10}, {"U/m1", 10}, {"U/x", 10},
  };
  std::vector<std::string> asked;
  const RestoreQueries queries{
      .removal_of = [&](const std::string& id) -> std::optional<std::uint64_t> {
        const auto found = removal.find(id);
        if (found == removal.end()) return std::nullopt;
        return found->second;
      },
      .is_loose = [&](const std::string& id) { asked.push_back("loose " + id); return id == "U/c"; },
      .is_hidden = [&](const std::string& id) { asked.push_back("hidden " + id); return id == "U/d"; },
      .is_moved_away = [&](const std::string& id) { asked.push_back("moved " + id); return id == "U/e"; },
  };
  const auto restored = restore_set("U/F", 10, trashed, queries);
  std::vector<std::string> ids;
  for (const auto& item : restored) ids.push_back(item.id);
  // The order is part of the check: the folder's own children come first, in list order, then
  // those of its sub-folder, so s1 follows m.
  EXPECT_EQ(ids, (std::vector<std::string>{"U/a", "U/s", "U/m", "U/s1"}));
  // Each question only when the one before said no; items with no or an earlier number are not asked about.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "hidden U/c"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "moved U/d"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "loose U/b"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "loose U/g"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "loose U/m1"), 0) << "mount contents are not looked at";

  // Entries left from the first walk would hide whether this call asks anything. Without a removal
  // number for the folder there is nothing to compare with, so the result is empty before the
  // first question.
  asked.clear();
  EXPECT_TRUE(restore_set("U/F", std::nullopt, trashed, queries).empty());
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(restore_set("U/F", 13, trashed, queries).empty()) << "everything went before the folder";
}

// F holds a and a holds F. The callbacks let everything through, so the walk itself has to notice
// that it has come round; otherwise it would never return. The size of 2 includes the starting
// folder, which is in the list too.
TEST(RestoreSetTest, DamagedParentLinksInACycleEndTheWalk) {
  const std::vector<CoreItem> trashed = {trashed_item("U/a", "U/F", true), trashed_item("U/F", "U/a", true)};
  const RestoreQueries queries{
      .removal_of = [](const std::string&) -> std::optional<std::uint64_t> { return 10; },
      .is_loose = [](const std::string&) { return false; },
      .is_hidden = [](const std::string&) { return false; },
      .is_moved_away = [](const std::string&) { return false; },
  };
  EXPECT_EQ(restore_set("U/F", 10, trashed, queries).size(), 2u);
}

}  // namespace
}  // namespace kestrove::appshared::extension
