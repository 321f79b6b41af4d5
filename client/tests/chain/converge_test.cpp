// Several writers on one unit through the behaving loopback server: two devices of the owner's account and a
// second account, each signing on the view it last loaded, so that every writer but the first meets a real
// chain conflict, reloads and signs again. In the end every device reads the same chain.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"

#include "chain/write_fixture.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::Party;
using kestrove::test::WriteWorld;

FolderView load(Party& party, const core::Id16& unit) {
  FolderApiSource source(party.api);
  auto loaded = load_folder(source, *party.me, party.io, unit, party.confirm);
  if (!loaded) core::fatal("load failed: " + loaded.error().message());
  return std::move(*loaded);
}

ClientResult<core::ChainAnchor> add_folder(Party& party, FolderView& view, const core::Id16& unit,
                                           const std::string& name) {
  auto ctx = party.context();
  auto entry = genesis::new_folder_entry(ctx, {}, name, unit, view.root_node);
  if (!entry) return std::unexpected(entry.error());
  std::vector<PendingEntry> entries;
  entries.push_back(std::move(*entry));
  return commit::commit(ctx, view, *party.me, std::move(entries), {});
}

std::set<std::string> names(const FolderView& view) {
  std::set<std::string> out;
  for (const auto& [id, node] : view.nodes) out.insert(node.name());
  return out;
}

TEST(ChainWriters, TwoDevicesAndASecondAccountConvergeOnOneChainThroughConflicts) {
  WriteWorld world;
  Party& laptop = world.account("eigenaar@example.test");
  const core::Id16 unit = core::Id16::random(laptop.random);
  {
    auto ctx = laptop.context();
    ASSERT_TRUE(genesis::create_unit_with_id(ctx, *laptop.me, "Samen", unit, false).has_value());
  }
  Party& guest = world.account("gast@example.test");
  laptop.pin(guest.account);
  {
    auto view = load(laptop, unit);
    auto ctx = laptop.context();
    auto added = membership::commit_membership(ctx, view, *laptop.me, [&](const FolderView& v, const Unlocked& me) {
      return membership::add_member_payload(v, me, guest.account.keys, core::Role::Editor, 5, laptop.random);
    });
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  Party& desk = world.device_of(laptop.account);
  guest.pin(laptop.account);

  // Both new writers register on the same head: the second meets a conflict and registers on the reloaded view.
  auto desk_view = load(desk, unit);
  auto guest_view = load(guest, unit);
  {
    auto ctx = desk.context();
    ASSERT_TRUE(membership::commit_membership(ctx, desk_view, *desk.me, membership::self_register_payload));
  }
  {
    auto ctx = guest.context();
    auto registered = membership::commit_membership(ctx, guest_view, *guest.me, membership::self_register_payload);
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    EXPECT_EQ(guest.api.posts, 2);
  }

  // Content from all three, each on a view that the others have made stale.
  auto laptop_view = load(laptop, unit);
  desk_view = load(desk, unit);
  guest_view = load(guest, unit);
  laptop.api.posts = desk.api.posts = guest.api.posts = 0;
  ASSERT_TRUE(add_folder(laptop, laptop_view, unit, "van de laptop").has_value());
  ASSERT_TRUE(add_folder(desk, desk_view, unit, "van het bureau").has_value());
  ASSERT_TRUE(add_folder(guest, guest_view, unit, "van de gast").has_value());
  ASSERT_TRUE(add_folder(laptop, laptop_view, unit, "nog een van de laptop").has_value());
  EXPECT_EQ(laptop.api.posts, 3);  // its second commit was two links behind
  EXPECT_EQ(desk.api.posts, 2);
  EXPECT_EQ(guest.api.posts, 2);

  const auto a = load(laptop, unit);
  const auto b = load(desk, unit);
  const auto c = load(guest, unit);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.state, c.state);
  EXPECT_EQ(a.state.anchor_seq, 9u);  // genesis, root, member, two writers, four folders
  const std::set<std::string> expected{"Samen", "van de laptop", "van het bureau", "van de gast",
                                       "nog een van de laptop"};
  EXPECT_EQ(names(a), expected);
  EXPECT_EQ(names(b), expected);
  EXPECT_EQ(names(c), expected);
  for (const Party* party : {&laptop, &desk, &guest}) {
    EXPECT_EQ(party->me->secrets.known_heads.at(unit), (core::ChainAnchor{a.state.anchor_seq, a.state.anchor_hash}));
  }
}

}  // namespace
}  // namespace kestrove::client::chain
