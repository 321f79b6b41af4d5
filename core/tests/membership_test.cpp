#include "kestrove/core/membership.h"

#include <functional>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/state.h"

#include "fakes/chain_fixture.h"

namespace kestrove::core {
namespace {

using test::ChainFixture;
using test::Step;
using test::TestAccount;
using test::TestDevice;
using P = MembershipPayload;

struct Row {
  std::string_view name;
  std::function<Step(ChainFixture&)> build;
  CryptoError error;
};

// A folder with an editor (with one device), a viewer, and the owner's second scope-1 device.
struct Members {
  TestAccount editor;
  TestDevice editor_device;
  TestAccount viewer;
};
Members populate(ChainFixture& f) {
  auto editor = f.account(2);
  auto editor_device = f.device(editor, 1);
  Members m{std::move(editor), std::move(editor_device), f.account(3)};
  f.join(m.editor, Role::Editor);
  f.join(m.viewer, Role::Viewer);
  f.commit(f.next(f.owner_device, f.add_writer(m.editor_device)));
  return m;
}

TEST(MembershipRules, RefuseEveryFaultWithItsCodeAndLeaveTheStateAsItWas) {
  const auto broken = CryptoError::chain_broken;
  const auto refused = CryptoError::not_allowed;
  const Row rows[] = {
      // AddMember
      {"add as owner", [](ChainFixture& f) { return f.next(f.owner_device, f.add_member(f.account(2), Role::Owner)); },
       refused("owner-role")},
      {"add an existing member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(f.owner_device, f.add_member(m.viewer, Role::Editor));
       },
       refused("member-exists")},
      {"add without the author's trusted keys",
       [](ChainFixture& f) {
         f.trusted.erase(f.owner.user);
         return f.next(f.owner_device, f.add_member(f.account(2), Role::Viewer));
       },
       refused("account")},
      {"add with trusted keys of another user",
       [](ChainFixture& f) {
         f.trusted[f.owner.user] = f.account(9).keys;
         return f.next(f.owner_device, f.add_member(f.account(2), Role::Viewer));
       },
       refused("account")},
      {"add with trusted keys that do not match the recorded hash",
       [](ChainFixture& f) {
         auto other = f.account(9).keys;
         other.user = f.owner.user;
         f.trusted[f.owner.user] = other;
         return f.next(f.owner_device, f.add_member(f.account(2), Role::Viewer));
       },
       refused("account-keys")},
      {"add with a grant for another folder",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         auto& add = std::get<P::AddMember>(payload.action);
         add.grant.folder_id = test::test_id(0xf0, 9);
         return f.next(f.owner_device, payload);
       },
       refused("grant-folder")},
      {"add with a grant for another recipient",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         std::get<P::AddMember>(payload.action).grant = f.grant(f.account(4), f.owner, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("recipient")},
      {"add with a grant made by another account",
       [](ChainFixture& f) {
         const auto m = populate(f);
         const auto newcomer = f.account(4);
         auto payload = f.add_member(newcomer, Role::Viewer);
         std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, m.editor, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("sharer")},
      {"add with a grant for generation 2 at generation 1",
       [](ChainFixture& f) {
         const auto newcomer = f.account(2);
         auto payload = f.add_member(newcomer, Role::Viewer);
         auto key = f.ring.current().clone();
         key.generation = 2;
         std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, f.owner, key);
         return f.next(f.owner_device, payload);
       },
       refused("grant-generation")},
      {"add with a grant whose signature does not verify",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         std::get<P::AddMember>(payload.action).grant.issued_ms += 1;
         return f.next(f.owner_device, payload);
       },
       CryptoError::bad_signature()},
      // RemoveMember
      {"remove the owner", [](ChainFixture& f) { return f.next(f.owner_device, P{P::RemoveMember{f.owner.user}}); },
       refused("owner")},
      {"remove a stranger",
       [](ChainFixture& f) { return f.next(f.owner_device, P{P::RemoveMember{test::test_id(0xa0, 9)}}); },
       refused("member")},
      // Rotate
      {"rotate from 1 to 3",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).generation = 3;
         return f.next(f.owner_device, payload);
       },
       broken("new-generation")},
      {"rotate at generation u32::MAX",
       [](ChainFixture& f) {
         f.state.generation = std::numeric_limits<std::uint32_t>::max();
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).generation = 0;
         return f.next(f.owner_device, payload);
       },
       broken("new-generation")},
      {"rotate with a grant for another folder",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).grants[0].folder_id = test::test_id(0xf0, 9);
         return f.next(f.owner_device, payload);
       },
       refused("grant-folder")},
      {"rotate with a grant made by a member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         auto payload = f.rotate({&f.owner, &m.editor, &m.viewer});
         std::get<P::Rotate>(payload.action).grants[1] = f.grant(m.editor, m.editor, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("sharer")},
      {"rotate with a grant of the old generation",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).grants[0] = f.grant(f.owner, f.owner, *f.ring.key_of(1));
         return f.next(f.owner_device, payload);
       },
       refused("grant-generation")},
      {"rotate with a grant whose signature does not verify",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).grants[0].anchor_seq += 1;
         return f.next(f.owner_device, payload);
       },
       CryptoError::bad_signature()},
      {"rotate with a grant for a removed member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         f.commit(f.next(f.owner_device, P{P::RemoveMember{m.viewer.user}}));
         return f.next(f.owner_device, f.rotate({&f.owner, &m.editor, &m.viewer}));
       },
       refused("grant-recipient")},
      {"rotate with two grants for one member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(f.owner_device, f.rotate({&f.owner, &m.editor, &m.editor, &m.viewer}));
       },
       refused("grant-duplicate")},
      {"rotate with one grant missing",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(f.owner_device, f.rotate({&f.owner, &m.editor}));
       },
       refused("grant-missing")},
      {"rotate with no grants", [](ChainFixture& f) { return f.next(f.owner_device, f.rotate({})); },
       refused("grant-missing")},
      {"rotate with the append key of the old generation",
       [](ChainFixture& f) {
         const auto old_key = f.signed_append_key();
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).append_key = old_key;
         return f.next(f.owner_device, payload);
       },
       broken("append-key-generation")},
      // TransferOwner
      {"transfer to the owner",
       [](ChainFixture& f) { return f.next(f.owner_device, P{P::TransferOwner{f.owner.user}}); }, refused("new-owner")},
      {"transfer to a non-member",
       [](ChainFixture& f) { return f.next(f.owner_device, P{P::TransferOwner{test::test_id(0xa0, 9)}}); },
       refused("new-owner")},
      {"transfer to a member whose only writer has scope 2",
       [](ChainFixture& f) {
         const auto m = populate(f);
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{m.editor.user, m.editor_device.writer}}));
         f.commit(f.next(f.owner_device, f.add_writer(f.device(m.editor, 2, ChainFixture::kAppKey, 2, f.folder))));
         return f.next(f.owner_device, P{P::TransferOwner{m.editor.user}});
       },
       refused("new-owner-writer")},
      // AddWriter
      {"add a device writer of scope 4",
       [](ChainFixture& f) {
         return f.next(f.owner_device, f.add_writer(f.device(f.owner, 2, ChainFixture::kDevice, 4)));
       },
       refused("browser-writer")},
      {"add an app key bound to another folder",
       [](ChainFixture& f) {
         return f.next(f.owner_device,
                       f.add_writer(f.device(f.owner, 2, ChainFixture::kAppKey, 1, test::test_id(0xf0, 9))));
       },
       refused("cert-folder")},
      {"editor adds a writer for another member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(m.editor_device, f.add_writer(f.device(f.owner, 2)));
       },
       refused("others-writer")},
      {"owner adds a writer for a non-member",
       [](ChainFixture& f) {
         const auto stranger = f.account(9);
         f.trust(stranger);
         return f.next(f.owner_device, f.add_writer(f.device(stranger, 1)));
       },
       refused("member")},
      {"owner adds a writer for a viewer",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(f.owner_device, f.add_writer(f.device(m.viewer, 1)));
       },
       refused("viewer-writer")},
      {"add a writer without the user's trusted keys",
       [](ChainFixture& f) {
         const auto m = populate(f);
         f.trusted.erase(m.editor.user);
         return f.next(f.owner_device, f.add_writer(f.device(m.editor, 2)));
       },
       refused("account")},
      {"add a writer certified by another account",
       [](ChainFixture& f) {
         const auto m = populate(f);
         auto device = f.device(m.editor, 2);
         device.cert = WriterCert::issue(f.owner.secret, m.editor.user, device.writer, WriterKind::Device,
                                         WriterScope::Full, std::nullopt, device.secret.public_key(), 1000)
                           .value();
         return f.next(f.owner_device, f.add_writer(device));
       },
       CryptoError::bad_signature()},
      {"add a writer already present",
       [](ChainFixture& f) { return f.next(f.owner_device, f.add_writer(f.owner_device)); }, refused("writer-exists")},
      {"add a revoked writer again",
       [](ChainFixture& f) {
         const auto device = f.device(f.owner, 2);
         f.commit(f.next(f.owner_device, f.add_writer(device)));
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, device.writer}}));
         return f.next(f.owner_device, f.add_writer(device));
       },
       refused("writer-revoked")},
      // RevokeWriter
      {"revoke a writer that is not present",
       [](ChainFixture& f) {
         return f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, test::test_id(0xd0, 99)}});
       },
       refused("unknown-writer")},
      {"editor revokes the owner's writer",
       [](ChainFixture& f) {
         const auto m = populate(f);
         f.commit(f.next(f.owner_device, f.add_writer(f.device(f.owner, 2))));
         return f.next(m.editor_device, P{P::RevokeWriter{f.owner.user, f.owner_device.writer}});
       },
       refused("others-writer")},
      {"revoke the owner's last scope-1 writer",
       [](ChainFixture& f) {
         const auto second = f.device(f.owner, 2);
         f.commit(f.next(f.owner_device, f.add_writer(second)));
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, second.writer}}));
         return f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, f.owner_device.writer}});
       },
       refused("last-owner-writer")},
      // SetAppendKey
      {"append key of the previous generation",
       [](ChainFixture& f) {
         const auto old_key = f.signed_append_key();
         f.commit(f.next(f.owner_device, f.rotate({&f.owner})));
         return f.next(f.owner_device, P{P::SetAppendKey{old_key}});
       },
       broken("append-key-generation")},
      {"append key for another folder",
       [](ChainFixture& f) {
         auto ring = FolderKeyRing::create(test::test_id(0xf0, 9), f.random);
         return f.next(
             f.owner_device,
             P{P::SetAppendKey{
                 SignedAppendPublicKey::sign(ring, test::test_id(0xf0, 9), f.owner.user, f.owner.secret).value()}});
       },
       broken("append-key-folder")},
      {"append key signed by a member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         return f.next(
             f.owner_device,
             P{P::SetAppendKey{SignedAppendPublicKey::sign(f.ring, f.folder, m.editor.user, m.editor.secret).value()}});
       },
       refused("owner")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChainFixture f;
    const Step step = row.build(f);
    if (HasFatalFailure()) return;
    const FolderState before = f.state;
    auto applied = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), row.error) << applied.error().message();
    EXPECT_EQ(f.state, before);
  }
}

TEST(MembershipRules, AddAndRemoveMembers) {
  ChainFixture f;
  const auto m = populate(f);
  EXPECT_EQ(f.state.members.at(m.editor.user), Role::Editor);
  EXPECT_EQ(f.state.members.at(m.viewer.user), Role::Viewer);
  EXPECT_EQ(f.state.member_keys.at(m.viewer.user), state::account_keys_hash(m.viewer.keys));

  const auto second = f.device(m.editor, 2);
  f.commit(f.next(m.editor_device, f.add_writer(second)));
  f.commit(f.next(m.editor_device, P{P::RevokeWriter{m.editor.user, second.writer}}));
  const auto revoked = f.state.revoked_writers;
  f.commit(f.next(f.owner_device, P{P::RemoveMember{m.editor.user}}));
  EXPECT_FALSE(f.state.members.contains(m.editor.user));
  EXPECT_FALSE(f.state.member_keys.contains(m.editor.user));
  for (const auto& [id, entry] : f.state.writers) EXPECT_NE(id.first, m.editor.user);
  EXPECT_EQ(f.state.revoked_writers, revoked);
  EXPECT_EQ(f.state.generation, 1u);
}

TEST(MembershipRules, RotateChangesOnlyGenerationAppendKeyAndRingHash) {
  ChainFixture f;
  const auto m = populate(f);
  const FolderState before = f.state;
  auto payload = f.rotate({&m.viewer, &f.owner, &m.editor});
  const auto& rotation = std::get<P::Rotate>(payload.action);
  const Hash32 ring_hash = rotation.ring_hash;
  f.commit(f.next(f.owner_device, payload));
  EXPECT_EQ(f.state.generation, 2u);
  EXPECT_EQ(f.state.append_key, f.ring.current_append().public_key);
  EXPECT_EQ(f.state.ring_hash, ring_hash);
  EXPECT_EQ(f.state.members, before.members);
  EXPECT_EQ(f.state.member_keys, before.member_keys);
  EXPECT_EQ(f.state.writers, before.writers);
  EXPECT_EQ(f.state.owner, before.owner);
  // The generation-2 key reaches the editor through its grant.
  const auto& grant = rotation.grants[2];
  auto key = share::accept_grant(grant, m.editor.secret, m.editor.user, f.owner.keys);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->generation, 2u);
}

TEST(MembershipRules, TransferMakesTheFormerOwnerAnEditor) {
  ChainFixture f;
  const auto m = populate(f);
  f.commit(f.next(f.owner_device, P{P::TransferOwner{m.editor.user}}));
  EXPECT_EQ(f.state.owner, m.editor.user);
  EXPECT_EQ(f.state.members.at(m.editor.user), Role::Owner);
  EXPECT_EQ(f.state.members.at(f.owner.user), Role::Editor);
  std::size_t owners = 0;
  for (const auto& [user, role] : f.state.members) owners += role == Role::Owner ? 1 : 0;
  EXPECT_EQ(owners, 1u);
  // The former owner may no longer add members; the new owner may.
  const auto newcomer = f.account(5);
  f.trust(newcomer);
  const Step by_former = f.next(f.owner_device, f.add_member(newcomer, Role::Viewer));
  auto refused = state::apply(f.state, by_former.change, by_former.payload_view(), f.keys_of());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CryptoError::not_allowed("role"));
  P payload = f.add_member(newcomer, Role::Viewer);
  std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, m.editor, f.ring.current());
  f.commit(f.next(m.editor_device, payload));
  EXPECT_EQ(f.state.members.at(newcomer.user), Role::Viewer);
}

TEST(MembershipRules, RevokingWritersKeepsTheOwnerSigning) {
  ChainFixture f;
  const auto m = populate(f);
  const auto second = f.device(f.owner, 2);
  f.commit(f.next(f.owner_device, f.add_writer(second)));
  EXPECT_EQ(state::full_writer_count(f.state, f.owner.user), 2u);
  f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, second.writer}}));
  EXPECT_EQ(state::full_writer_count(f.state, f.owner.user), 1u);
  EXPECT_TRUE(f.state.revoked_writers.contains(WriterId{f.owner.user, second.writer}));
  // An editor may revoke the last writer of its own account.
  f.commit(f.next(m.editor_device, P{P::RevokeWriter{m.editor.user, m.editor_device.writer}}));
  EXPECT_EQ(state::full_writer_count(f.state, m.editor.user), 0u);
}

TEST(MembershipRules, SetAppendKeyReplacesOnlyTheAppendKey) {
  ChainFixture f;
  const FolderState before = f.state;
  auto ring = FolderKeyRing::create(f.folder, f.random);
  const auto key = SignedAppendPublicKey::sign(ring, f.folder, f.owner.user, f.owner.secret).value();
  f.commit(f.next(f.owner_device, P{P::SetAppendKey{key}}));
  EXPECT_EQ(f.state.append_key, key.public_key);
  EXPECT_EQ(f.state.generation, before.generation);
  EXPECT_EQ(f.state.ring_hash, before.ring_hash);
}

}  // namespace
}  // namespace kestrove::core
