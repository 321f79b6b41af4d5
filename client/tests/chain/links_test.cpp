#include "kestrove/client/chain/links.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/refusal.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain::actions::link {
namespace {

using test::Acting;
using test::Party;
using test::WriteWorld;
using namespace std::chrono_literals;

TEST(LinkPassword, CountsCharactersNotBytes) {
  const struct {
    std::string password;
    bool passes;
  } cases[] = {
      {"abcdefgh", true},
      {"abcdefg", false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 7 × é, 14 bytes
      {"abcdef\xC3\xA9\xC3\xA9", true},                                    // 8 characters, 2 of them multi-byte
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94"
       "\x91",
       false},  // 7 × U+1F511, 28 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_link_password(c.password);
    EXPECT_EQ(checked.has_value(), c.passes) << c.password;
    if (!checked) {
      EXPECT_EQ(refusal_of(checked.error().get_if<ClientError::User>()->text), Refusal::PasswordTooShort);
    }
  }
}

TEST(LinkExpiry, FromTodayUpToAYearAhead) {
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10} + 12h + 345ms;
  const UtcTime midnight = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10};
  const struct {
    UtcTime expiry;
    bool passes;
  } cases[] = {
      {now + kLongestLife, true},
      {now + kLongestLife + 1ns, false},
      {now + 1ns, true},
      {now, true},       // a date of today: the link lives to the end of the day
      {midnight, true},  // today's date as given on the command line
      {midnight - 1ns, false},
      {now - 24h, false},
  };
  for (const auto& c : cases) {
    auto checked = check_expiry(c.expiry, now);
    EXPECT_EQ(checked.has_value(), c.passes) << format_utc(c.expiry);
    if (!checked) {
      EXPECT_EQ(checked.error(), ClientError::user(std::string(kTextBadExpiry)));
    }
  }
}

TEST(LinkState, LiveAndStaleAreComplementsAmongUnrevokedLinks) {
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10};
  api::LinkInfo link;
  link.expires_at = now;
  EXPECT_TRUE(is_stale(link, now));
  EXPECT_FALSE(is_live(link, now));
  link.expires_at = now + 1s;
  EXPECT_TRUE(is_live(link, now));
  EXPECT_FALSE(is_stale(link, now));
  link.expired = true;
  EXPECT_TRUE(is_stale(link, now));
  link.revoked = true;
  EXPECT_FALSE(is_stale(link, now) || is_live(link, now));
  link.kind = "file";
  EXPECT_FALSE(is_file_link(link));  // no node
  link.node_id = core::Id16{};
  EXPECT_TRUE(is_file_link(link));
}

TEST(LinkList, AUnitWithoutLinksMakesNoFurtherCall) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = test::new_unit(owner);
  Acting act(owner);
  const int posts = owner.api.posts;
  auto listed = link_list(act.steps, unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(act.api.link_listings, 1);
  EXPECT_EQ(owner.api.posts, posts);
}

TEST(RetireLinks, ARevokedFolderLinkLosesItsMemberAndTheKeyTurns) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = test::new_unit(owner);
  Acting act(owner);
  const auto link_id = test::add_folder_link(act, unit);
  const auto generation = act.steps.view(unit)->get().state.generation;
  ASSERT_TRUE(act.steps.view(unit)->get().state.members.contains(link_id));

  act.next_action();
  ASSERT_TRUE(act.steps.retire_links(unit, {link_id}, /*always_rotate=*/false).has_value());
  const auto& state = act.steps.view(unit)->get().state;
  EXPECT_FALSE(state.members.contains(link_id));
  EXPECT_EQ(state.generation, generation + 1);
  auto links = act.api.links(unit);
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_TRUE(links->front().revoked);

  // Listing again retires nothing more: the revoked link is neither live nor stale.
  act.next_action();
  const int posts = owner.api.posts;
  auto listed = link_list(act.steps, unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(owner.api.posts, posts);
}

TEST(FindLink, SkipsUnitsOfOthersAndNamesAnUnknownLink) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = test::new_unit(owner);
  Acting act(owner);
  const auto link_id = test::add_folder_link(act, unit);
  auto folders = list_folders(act.api);
  ASSERT_TRUE(folders.has_value());
  auto found = find_link_in(act.api, *folders, owner.account.user, link_id);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->first, unit);

  const auto other = core::Id16::random(owner.random);
  auto as_other = find_link_in(act.api, *folders, other, link_id);
  ASSERT_FALSE(as_other.has_value());
  EXPECT_EQ(as_other.error(), ClientError::user("Link " + link_id.to_uuid_text() +
                                                " is onbekend, of je bent niet de eigenaar van de map waar hij bij "
                                                "hoort."));
  EXPECT_EQ(refusal_of(as_other.error().get_if<ClientError::User>()->text), Refusal::NoSuchItem);
}

}  // namespace
}  // namespace kestrove::client::chain::actions::link
