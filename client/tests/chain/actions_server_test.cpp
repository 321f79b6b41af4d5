// Folder actions end to end on the loopback server: sharing with a second account, reading, removing and
// rotating.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/chunk.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;

// The file's content as the party reads it from its view: every block fetched and opened.
ClientResult<core::Bytes> read_file(Party& party, const FolderView& view, const core::Id16& node) {
  const auto found = view.nodes.find(node);
  if (found == view.nodes.end()) return std::unexpected(ClientError::user("geen knoop"));
  core::Bytes content;
  for (const auto& chunk : found->second.meta->chunks) {
    auto sealed = party.api.get_block(view.folder_id, chunk.block_id);
    if (!sealed) return std::unexpected(ClientError::from(sealed.error()));
    auto opened = core::chunk::decrypt_chunk(found->second.key->key, node, chunk, *sealed);
    if (!opened) return std::unexpected(ClientError::from(opened.error()));
    content.insert(content.end(), opened->begin(), opened->end());
  }
  return content;
}

TEST(ActionsEndToEnd, ShareReadRemoveRotateAndTheRemovedMemberReadsNothingNew) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  Party& guest = world.account("gast@example.test");
  const auto root = core::Id16::random(owner.random);
  {
    auto ctx = owner.context();
    ASSERT_TRUE(genesis::create_unit_with_id(ctx, *owner.me, "Kestrove", root, /*root=*/true).has_value());
  }
  const auto unit = kestrove::test::new_unit(owner);

  // Both compare fingerprints out of band, then the owner shares.
  Acting act(owner);
  ASSERT_TRUE(act.steps.confirm_key(guest.account.email, fingerprint_of(guest.account.keys)).has_value());
  ASSERT_TRUE(act.steps.require_shared_owner(unit).has_value());
  ASSERT_TRUE(act.steps.add_member(unit, guest.account.keys, core::Role::Viewer).has_value());
  auto first = kestrove::test::file_entry(owner, unit, "notities.txt", act.steps.view(unit)->get().root_node, 3000, 1024,
                                std::nullopt);
  const auto first_id = first.node_id;
  std::vector<PendingEntry> entries;
  entries.push_back(std::move(first));
  ASSERT_TRUE(act.steps.commit(unit, std::move(entries)).has_value());

  Acting reader(guest);
  ASSERT_TRUE(reader.steps.confirm_key(owner.account.email, fingerprint_of(owner.account.keys)).has_value());
  auto seen = reader.steps.load(unit);
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  auto content = read_file(guest, seen->get(), first_id);
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(content->size(), 3000u);
  const auto old_generation = seen->get().state.generation;
  auto kept = reader.steps.take_view(unit);
  ASSERT_TRUE(kept.has_value());

  // The owner removes the guest and rotates; new content is under a generation the guest was never granted.
  act.next_action();
  ASSERT_TRUE(act.steps.chain_member(unit, guest.account.user).has_value());
  ASSERT_TRUE(act.steps.remove_member(unit, guest.account.user).has_value());
  ASSERT_TRUE(act.steps.rotate_unit(unit).has_value());
  auto second = kestrove::test::file_entry(owner, unit, "geheim.txt", act.steps.view(unit)->get().root_node, 100, 1024,
                                 std::nullopt);
  const auto second_id = second.node_id;
  entries.clear();
  entries.push_back(std::move(second));
  ASSERT_TRUE(act.steps.commit(unit, std::move(entries)).has_value());
  const FolderView& now_view = act.steps.view(unit)->get();
  EXPECT_GT(now_view.state.generation, old_generation);
  EXPECT_FALSE(now_view.state.members.contains(guest.account.user));
  EXPECT_EQ(now_view.versions.at(second_id).back().wrap_generation, now_view.state.generation);

  // The guest can load the unit no more, and the key ring it kept stops at the old generation.
  reader.next_action();
  auto refused = reader.steps.load(unit);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(kept->ring.current().generation, old_generation);
}

}  // namespace
}  // namespace kestrove::client::chain
