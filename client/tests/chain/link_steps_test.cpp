// Making links, and proving a link's pseudo member by the link itself.
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/core/link.h"
#include "kestrove/core/password.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain::link {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;
using namespace std::chrono_literals;

// A folder link record under `id` whose owner copy holds a fresh link key sealed to the owner (anyone can seal one
// to the owner's public key) and whose listed keys are `listed`; with `password`, marked as protected by one.
void put_link_record(Acting& act, Party& owner, const core::Id16& unit, const core::Id16& id,
                     const core::AccountPublicKeys& listed, bool password) {
  std::array<std::uint8_t, 32> raw{};
  owner.random.fill(raw);
  const core::LinkKey key{core::SecretKey32::from(std::span<const std::uint8_t, 32>(raw))};
  auto wrap = key.wrap_key(id, std::nullopt);
  auto copy = core::link::seal_link_owner_copy_with(owner.account.keys, unit, id, key, *wrap, owner.random);
  api::NewLink record;
  record.link_id = id;
  record.kind = "folder";
  record.owner_copy = *copy;
  record.account_public_keys = listed.encode();
  if (password) record.kdf_params = core::KdfParams::for_new_account(owner.random).encode();
  ASSERT_TRUE(act.api.create_link(unit, record).has_value());
}

TEST(LinkExpiryExact, StrictlyAfterNowAndAtMostAYearAhead) {
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10} + 12h + 345ms;
  const UtcTime midnight = std::chrono::sys_days{std::chrono::year{2027} / 3 / 10};
  const struct {
    UtcTime expiry;
    bool passes;
  } cases[] = {
      {now + kLongestLife, true}, {now + kLongestLife + 1ms, false}, {now + 1ms, true},
      {now, false},  // to the millisecond: a date of today is no longer enough
      {midnight, false},          {now - 24h, false},
  };
  for (const auto& c : cases) {
    auto checked = check_expiry_exact(c.expiry, now);
    EXPECT_EQ(checked.has_value(), c.passes) << format_utc(c.expiry);
    if (!checked) {
      EXPECT_EQ(checked.error(), ClientError::refused(Refusal::BadExpiry, std::string(kBadExpiry)));
    }
  }
}

TEST(LinkCreate, AFileWithoutAVersionIsRefusedWithNothingMade) {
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
  // The view as a reader would hold a node whose versions did not reach it.
  act.steps.view(unit)->get().versions.erase(node);
  auto made = link_create(act.steps, unit, node, LinkOptions{});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), ClientError::user(std::string(kNoVersion)));
  EXPECT_EQ(refusal_of(std::string(kNoVersion)), Refusal::None);
  EXPECT_TRUE(act.api.links(unit)->empty());

  // With its version the same call makes a file link at the file's generation.
  act.next_action();
  auto linked = link_create(act.steps, unit, node, LinkOptions{});
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  auto listed = act.api.links(unit);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().kind, "file");
  EXPECT_EQ(listed->front().node_id, node);
  EXPECT_EQ(listed->front().key_generation, current_wrap_generation(act.steps.view(unit)->get(), node));
  EXPECT_TRUE(listed->front().key_generation.has_value());
}

// What the link itself says of a member: its key yields the member's keys (proven), yields others (disproven), or
// cannot be checked (a password, no record, a copy that does not open).
TEST(LinkProof, TheLinksOwnKeyDecides) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  Party& reader = world.account("lezer@example.test");
  Party& other = world.account("ander@example.test");
  const auto unit = kestrove::test::new_unit(owner);
  Acting act(owner);
  const auto real = kestrove::test::add_folder_link(act, unit);
  ASSERT_TRUE(act.steps.add_member(unit, reader.account.keys, core::Role::Viewer).has_value());
  ASSERT_TRUE(act.steps.add_member(unit, other.account.keys, core::Role::Viewer).has_value());

  auto proof = act.steps.link_proof(unit);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ((*proof)(real), pseudo::LinkProof::Proven);
  EXPECT_EQ((*proof)(reader.account.user), pseudo::LinkProof::Unprovable);  // no such link
  EXPECT_EQ((*proof)(owner.account.user), pseudo::LinkProof::Unprovable);

  // A record the server made up under the reader's id.
  put_link_record(act, owner, unit, reader.account.user, reader.account.keys, false);
  proof = act.steps.link_proof(unit);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ((*proof)(reader.account.user), pseudo::LinkProof::Disproven);
  EXPECT_EQ((*proof)(real), pseudo::LinkProof::Proven);

  // The keys of a link with a password come from the password too: nothing to check them by.
  put_link_record(act, owner, unit, other.account.user, other.account.keys, true);
  proof = act.steps.link_proof(unit);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ((*proof)(other.account.user), pseudo::LinkProof::Unprovable);
}


}  // namespace
}  // namespace kestrove::client::chain::link
