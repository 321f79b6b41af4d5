/*
 * Checks the rules for links to shared units, first as plain functions on a password, an expiry
 * date or a link record, then through whole actions against the loopback server. The action tests
 * make a unit with its owner, put links on it and call a step, then judge the result from two
 * sides: the view held by the steps and the records the server lists. Counters and logs in the
 * test's api objects show how many requests a step made and which links it updated. Baselines are
 * therefore taken, or logs cleared, after the set-up and just before the step under test.
 */
#include "kestrove/client/chain/link/links.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/link.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain::link {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;
using namespace std::chrono_literals;

// The limit lies at eight characters: eight ASCII letters pass and seven fail. The multi-byte
// cases would expose a byte count, since seven times é is 14 bytes and would wrongly pass a test
// for eight bytes.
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
      // The refusal is reachable in two ways, by looking it up from the message text and from the
      // field the error carries. Both must agree, so a changed message has to stay recognisable to
      // refusal_of.
      EXPECT_EQ(refusal_of(checked.error().get_if<ClientError::User>()->text), Refusal::PasswordTooShort);
      EXPECT_EQ(checked.error().get_if<ClientError::User>()->refusal, Refusal::PasswordTooShort);
    }
  }
}

// The lower bound is the start of the current UTC day, not the present moment. With now at
// 12:00:00.345 on 10 March, midnight of that day still passes although it is past, and one
// nanosecond earlier fails. The upper bound counts from now itself and is inclusive.
TEST(LinkExpiry, FromTodayUpToAYearAhead) {
  // A time well into the day keeps now and midnight apart; at midnight exactly, the two cases
  // would be the same.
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
      EXPECT_EQ(checked.error(), ClientError::refused(Refusal::BadExpiry, std::string(kBadExpiry)));
    }
  }
}

TEST(LinkState, LiveAndStaleAreComplementsAmongUnrevokedLinks) {
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10};
  api::LinkInfo link;
  // An expiry equal to now already counts as stale; a link is live only while its expiry lies
  // strictly ahead.
  link.expires_at = now;
  EXPECT_TRUE(is_stale(link, now));
  EXPECT_FALSE(is_live(link, now));
  link.expires_at = now + 1s;
  EXPECT_TRUE(is_live(link, now));
  EXPECT_FALSE(is_stale(link, now));
  // The date is still one second ahead here, so the flag alone makes the link stale.
  link.expired = true;
  EXPECT_TRUE(is_stale(link, now));
  // Revocation overrides both states, even with the expired flag still set, so code that handles
  // stale links does not pick up a revoked one again.
  link.revoked = true;
  EXPECT_FALSE(is_stale(link, now) || is_live(link, now));
  link.kind = "file";
  EXPECT_FALSE(is_file_link(link));  // no node
  // The kind alone was not enough; the record must also carry a node id.
  link.node_id = core::Id16{};
  EXPECT_TRUE(is_file_link(link));
}

TEST(LinkList, AUnitWithoutLinksMakesNoFurtherCall) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  // Making the unit may already have posted, so only the difference from this point counts.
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
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  const auto link_id = kestrove::test::add_folder_link(act, unit);
  // Copied before the retirement, because the view's state moves on with it.
  const auto generation = act.steps.view(unit)->get().state.generation;
  ASSERT_TRUE(act.steps.view(unit)->get().state.members.contains(link_id));

  act.next_action();
  // The rotation follows from removing the link's member, as the flag does not ask for one.
  ASSERT_TRUE(act.steps.retire_links(unit, {link_id}, /*always_rotate=*/false).has_value());
  const auto& state = act.steps.view(unit)->get().state;
  EXPECT_FALSE(state.members.contains(link_id));
  EXPECT_EQ(state.generation, generation + 1);
  auto links = act.api.links(unit);
  ASSERT_TRUE(links.has_value());
  // Retiring keeps the record in the server's list and only marks it revoked.
  ASSERT_EQ(links->size(), 1u);
  EXPECT_TRUE(links->front().revoked);

  // Listing again retires nothing more: the revoked link is neither live nor stale.
  act.next_action();
  const int posts = owner.api.posts;
  auto listed = link_list(act.steps, unit);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(owner.api.posts, posts);
}

// A file link to `node` on the server, its owner copy sealed to the owner and its blob wrapping the node's
// current key, recorded at `generation`.
core::Id16 add_file_link(Acting& act, const core::Id16& unit, const core::Id16& node,
                         std::optional<std::uint32_t> generation) {
  const auto link_id = core::Id16::random(act.party.random);
  std::array<std::uint8_t, 32> raw{};
  act.party.random.fill(raw);
  const auto key = core::LinkKey{core::SecretKey32::from(std::span<const std::uint8_t, 32>(raw))};
  auto wrap = key.wrap_key(link_id, std::nullopt);
  // ASSERT macros need a function that returns void, so this helper, which returns the id, stops
  // through core::fatal.
  if (!wrap) core::fatal("file link: no wrap key");
  auto copy = core::link::seal_link_owner_copy_with(act.party.account.keys, unit, link_id, key, *wrap,
                                                    act.party.random);
  // The key is read from the current view, whatever `generation` says. The node must thus already
  // be committed, and a link made without a generation still wraps the right key; only its record
  // lacks the number.
  const auto& node_key = act.steps.view(unit)->get().nodes.at(node).key->key;
  auto blob = core::link::wrap_for_link_with(node_key.view(), core::link::kKindFileNodeKey, *wrap, link_id,
                                             act.party.random);
  if (!copy || !blob) core::fatal("file link: sealing failed");
  api::NewLink link;
  link.link_id = link_id;
  link.kind = "file";
  link.owner_copy = *copy;
  link.node_id = node;
  link.link_blob = *blob;
  link.key_generation = generation;
  if (!act.api.create_link(unit, link)) core::fatal("file link: refused");
  return link_id;
}

// Returns a reference into the caller's vector, which must outlive it; a missing id ends the run
// instead of giving an invalid result.
const api::LinkInfo& find(const std::vector<api::LinkInfo>& links, const core::Id16& id) {
  const auto found = std::ranges::find(links, id, &api::LinkInfo::link_id);
  if (found == links.end()) core::fatal("link not listed");
  return *found;
}

TEST(FileLinks, OutdatedCopiesRenewedAndARetiredLinksFileRekeyedForTheOthers) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  auto file = kestrove::test::file_entry(owner, unit, "foto.jpg", act.steps.view(unit)->get().root_node, 2500, 1024,
                               std::nullopt);
  const auto node = file.node_id;
  std::vector<PendingEntry> entries;
  entries.push_back(std::move(file));
  ASSERT_TRUE(act.steps.commit(unit, std::move(entries)).has_value());
  const auto generation = current_wrap_generation(act.steps.view(unit)->get(), node);
  ASSERT_TRUE(generation.has_value());
  // The digest identifies the file's key, so a later difference proves that the file was rekeyed.
  const auto old_digest = act.steps.view(unit)->get().versions.at(node).back().key_digest();

  const auto current = add_file_link(act, unit, node, generation);
  // Without a recorded generation, this link cannot be shown to be up to date.
  const auto unknown = add_file_link(act, unit, node, std::nullopt);
  const auto retired = add_file_link(act, unit, node, generation);

  auto renewed = act.steps.refresh_links(unit, std::nullopt, /*outdated_only=*/true);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  // Only the link without a generation is renewed; the two recorded at the current one are left
  // alone. Renewal also fills in the missing number, as the check below shows.
  EXPECT_EQ(*renewed, std::vector<core::Id16>{unknown});
  auto before = act.api.links(unit);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(find(*before, unknown).key_generation, generation);

  // Retiring one file link: no pseudo member, no rotation; the file gets a new key and the live links with it.
  const auto posts = owner.api.posts;
  // Drops what was logged so far, so that the final comparison sees only the updates made by the
  // retirement.
  act.api.updated.clear();
  ASSERT_TRUE(act.steps.retire_links(unit, {retired}, /*always_rotate=*/false).has_value());
  EXPECT_EQ(owner.api.posts - posts, 1);  // the one content change
  const FolderView& after_view = act.steps.view(unit)->get();
  EXPECT_EQ(after_view.state.generation, 1u);
  EXPECT_NE(after_view.versions.at(node).back().key_digest(), old_digest);
  auto after = act.api.links(unit);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(find(*after, retired).revoked);
  EXPECT_FALSE(find(*after, current).revoked || find(*after, unknown).revoked);
  // The live links, in the server's order, got the new key; the retired one did not.
  std::vector<core::Id16> expected;
  // The comparison depends on order, so the expected ids are taken from the server's own listing
  // rather than from the order in which the links were made.
  for (const auto& listed : *after) {
    if (listed.link_id != retired) expected.push_back(listed.link_id);
  }
  EXPECT_EQ(act.api.updated, expected);
}

TEST(OwnerCopies, RestoringGoesOnPastAFailureAndCountsIt) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  const auto link_id = kestrove::test::add_folder_link(act, unit);
  const auto unknown = core::Id16::random(owner.random);
  // The unknown id comes first on purpose: if restoring stopped at the first failure, the real
  // link would never get its copy. The different fill bytes show which copy arrived.
  const std::vector<OwnerCopyRestore> copies{{unknown, core::Bytes(114, 1)}, {link_id, core::Bytes(114, 2)}};
  // The result is the number of failures, here one of two.
  EXPECT_EQ(act.steps.restore_owner_copies(unit, copies), 1u);
  // The log holds attempts, so the failed update appears in it as well.
  EXPECT_EQ(act.api.updated, (std::vector<core::Id16>{unknown, link_id}));
  auto links = act.api.links(unit);
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(find(*links, link_id).owner_copy, core::Bytes(114, 2));
}

TEST(FindLink, SkipsUnitsOfOthersAndNamesAnUnknownLink) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  const auto link_id = kestrove::test::add_folder_link(act, unit);
  // Both searches use this one list, so only the user id passed in makes their outcomes differ.
  auto folders = list_folders(act.api);
  ASSERT_TRUE(folders.has_value());
  auto found = find_link_in(act.api, *folders, owner.account.user, link_id);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->first, unit);

  // A fresh random id owns none of the folders, so the existing link is reported exactly like an
  // unknown one.
  const auto other = core::Id16::random(owner.random);
  auto as_other = find_link_in(act.api, *folders, other, link_id);
  ASSERT_FALSE(as_other.has_value());
  EXPECT_EQ(as_other.error(), ClientError::refused(Refusal::NoSuchItem, "Link " + link_id.to_uuid_text() +
                                                " is onbekend, of je bent niet de eigenaar van de map waar hij bij "
                                                "hoort."));
  // The message contains the link's id and differs each time, yet refusal_of must still recognise
  // it.
  EXPECT_EQ(refusal_of(as_other.error().get_if<ClientError::User>()->text), Refusal::NoSuchItem);
  EXPECT_EQ(as_other.error().get_if<ClientError::User>()->refusal, Refusal::NoSuchItem);
}

}  // namespace
}  // namespace kestrove::client::chain::link
