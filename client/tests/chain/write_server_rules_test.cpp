// What the loopback server checks of the requests that write a unit, as a real server does: the owner's grant
// that comes with a new unit, and the sealed ring that must come with a new key generation.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/share.h"

#include "chain/write_fixture.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::Party;
using kestrove::test::WriteWorld;

// For a refusal by the server this is its code; for another kind of error it is the message, so a
// failed comparison with "chain_rejected" prints what went wrong instead.
std::string refusal_code(const ClientError& error) {
  const auto* server = error.get_if<ClientError::Server>();
  return server == nullptr ? error.message() : server->code;
}

// Genesis builds a good request each time; tweak_request then damages only the owner grant in
// ScriptedApi's copy, just before it goes to the server.
TEST(ServerWriteRules, ANewUnitNeedsTheOwnersOwnGrantOfGenerationOne) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  Party& guest = world.account("gast@example.test");
  struct Case {
    const char* name;
    std::function<void(api::NewFolder&)> damage;
  };
  const Case cases[] = {
      {"no grant at all", [](api::NewFolder& r) { r.owner_grant.clear(); }},
      {"a grant cut short", [](api::NewFolder& r) { r.owner_grant.pop_back(); }},
      {"a grant to another account",
       [&](api::NewFolder& r) {
         // Folder id and anchor are copied from the good grant, so they still fit the unit while
         // the grant itself is made out to the guest's keys.
         auto grant = core::ShareGrant::decode(r.owner_grant).value();
         auto folder_key = core::FolderKey{core::SecretKey32{}, 1};
         r.owner_grant = core::share::grant_folder_key(owner.account.secret, owner.account.user, guest.account.keys,
                                                       grant.folder_id, folder_key,
                                                       {grant.anchor_seq, grant.anchor_hash}, 5, owner.random)
                             .value()
                             .encode();
       }},
      {"a grant with a changed byte", [](api::NewFolder& r) { r.owner_grant[r.owner_grant.size() - 1] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner.api.tweak_request = c.damage;
    auto ctx = owner.context();
    // A fresh unit id per attempt keeps an earlier case from clashing with this one.
    auto created = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", core::Id16::random(owner.random), false);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(refusal_code(created.error()), "chain_rejected");
  }
  // The hook stays set between calls. An empty function tests false, so this request passes
  // unchanged, and its success shows that the refusals above came from the damage.
  owner.api.tweak_request = {};
  auto ctx = owner.context();
  EXPECT_TRUE(genesis::create_unit_with_id(ctx, *owner.me, "Thuis", core::Id16::random(owner.random), false));
}

TEST(ServerWriteRules, ANewGenerationNeedsItsRing) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const core::Id16 unit = core::Id16::random(owner.random);
  auto ctx = owner.context();
  auto view = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", unit, false);
  ASSERT_TRUE(view.has_value());
  const auto rotate = [&](const FolderView& v, const Unlocked& me) {
    return membership::rotate_payload(v, me, 5, owner.random);
  };
  // The client still builds the ring; ScriptedApi drops it in post_change, so the server gets the
  // signed change without it.
  owner.api.drop_ring_blob = true;
  auto refused = membership::commit_membership(ctx, *view, *owner.me, rotate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refusal_code(refused.error()), "chain_rejected");
  owner.api.drop_ring_blob = false;
  // Starts from the same view as the refused attempt, which must therefore have left it usable.
  auto accepted = membership::commit_membership(ctx, *view, *owner.me, rotate);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  FolderApiSource source(owner.api);
  auto reloaded = load_folder(source, *owner.me, owner.io, unit, owner.confirm);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  // Creation gave generation 1 and the accepted rotation 2; the refused one left no trace, or this
  // would be 3.
  EXPECT_EQ(reloaded->ring.generation(), 2u);
}

}  // namespace
}  // namespace kestrove::client::chain
