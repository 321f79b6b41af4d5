/*
 * Tests which signed changes to a folder's members, writers and keys the state machine accepts,
 * and which error it gives for the rest. A ChainFixture holds the current state, the key ring and
 * the trusted account keys; its helpers build a payload, next turns it into a signed step and
 * commit moves the state forward. Refusals go to state::apply directly, so that the error can be
 * read and the state compared with a snapshot. One table covers single faults, a second covers
 * each kind, role and scope, and the remaining tests follow accepted changes, generations and
 * writer identity.
 */
#include "kestrove/core/membership.h"

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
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

// One refused change. `build` may commit earlier steps or edit the fixture, but must return the
// faulty step without applying it, since the loop below does that and compares the exact error.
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
// The order matters: a writer is refused for a user who is not yet a member, so the editor joins
// before its device is added. The viewer gets no device, and the editor's takes number 1, which is
// why rows ask for number 2 when they need another.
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
  // Most rows start from a payload that would pass and spoil one thing, so the error points to one
  // check. Where a spoiled field also breaks a signature, the expected error shows which check
  // comes first.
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
         // The entry exists under the owner's id but names account 9, and gets the same error as a
         // missing entry.
         f.trusted[f.owner.user] = f.account(9).keys;
         return f.next(f.owner_device, f.add_member(f.account(2), Role::Viewer));
       },
       refused("account")},
      {"add with trusted keys that do not match the recorded hash",
       [](ChainFixture& f) {
         auto other = f.account(9).keys;
         // With the user id made to match, the keys get past the identity check and only their
         // hash differs from the one recorded in the state.
         other.user = f.owner.user;
         f.trusted[f.owner.user] = other;
         return f.next(f.owner_device, f.add_member(f.account(2), Role::Viewer));
       },
       refused("account-keys")},
      {"add with a grant for another folder",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         auto& add = std::get<P::AddMember>(payload.action);
         // The edit comes after the grant was signed and so spoils its signature too. The expected
         // error shows that the folder is checked before the signature.
         add.grant.folder_id = test::id(0xf0, 9);
         return f.next(f.owner_device, payload);
       },
       refused("grant-folder")},
      {"add with a grant for another recipient",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         // The grant itself is sound, but it is for account 4 while the payload adds account 2.
         std::get<P::AddMember>(payload.action).grant = f.grant(f.account(4), f.owner, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("recipient")},
      {"add with a grant made by another account",
       [](ChainFixture& f) {
         const auto m = populate(f);
         const auto newcomer = f.account(4);
         auto payload = f.add_member(newcomer, Role::Viewer);
         // The editor is a real member and signs properly. A grant must still come from the
         // account that authors the change, here the owner.
         std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, m.editor, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("sharer")},
      {"add with a grant for generation 2 at generation 1",
       [](ChainFixture& f) {
         const auto newcomer = f.account(2);
         auto payload = f.add_member(newcomer, Role::Viewer);
         // The copied key is relabelled before the grant is signed, so the signature holds and
         // only the generation is wrong: 2 in the grant, 1 in the folder.
         auto key = f.ring.current().clone();
         key.generation = 2;
         std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, f.owner, key);
         return f.next(f.owner_device, payload);
       },
       refused("grant-generation")},
      {"add with a grant whose signature does not verify",
       [](ChainFixture& f) {
         auto payload = f.add_member(f.account(2), Role::Viewer);
         // Recipient, folder, sharer and generation all still fit, so this edit of a signed field
         // can be caught by the signature alone.
         std::get<P::AddMember>(payload.action).grant.issued_ms += 1;
         return f.next(f.owner_device, payload);
       },
       CryptoError::bad_signature()},
      // RemoveMember
      {"remove the owner", [](ChainFixture& f) { return f.next(f.owner_device, P{P::RemoveMember{f.owner.user}}); },
       refused("owner")},
      {"remove a stranger",
       [](ChainFixture& f) { return f.next(f.owner_device, P{P::RemoveMember{test::id(0xa0, 9)}}); },
       refused("member")},
      // Rotate
      {"rotate from 1 to 3",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         // The next generation after 1 is 2, and skipping one is refused although the grants and
         // append key in the payload are for 2.
         std::get<P::Rotate>(payload.action).generation = 3;
         return f.next(f.owner_device, payload);
       },
       broken("new-generation")},
      {"rotate at generation u32::MAX",
       [](ChainFixture& f) {
         f.state.generation = std::numeric_limits<std::uint32_t>::max();
         auto payload = f.rotate({&f.owner});
         // In 32 bits, u32::MAX + 1 wraps to 0, so an unchecked addition would take 0 for the next
         // generation. The state is set by hand because no chain of commits could get there in a
         // test.
         std::get<P::Rotate>(payload.action).generation = 0;
         return f.next(f.owner_device, payload);
       },
       broken("new-generation")},
      {"rotate with a grant for another folder",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         std::get<P::Rotate>(payload.action).grants[0].folder_id = test::id(0xf0, 9);
         return f.next(f.owner_device, payload);
       },
       refused("grant-folder")},
      {"rotate with a grant made by a member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         auto payload = f.rotate({&f.owner, &m.editor, &m.viewer});
         // Grants follow the order of the accounts passed to rotate, so index 1 is the editor's.
         // The ring has already turned, which gives this grant the new generation and leaves its
         // sharer as the only fault.
         std::get<P::Rotate>(payload.action).grants[1] = f.grant(m.editor, m.editor, f.ring.current());
         return f.next(f.owner_device, payload);
       },
       refused("sharer")},
      {"rotate with a grant of the old generation",
       [](ChainFixture& f) {
         auto payload = f.rotate({&f.owner});
         // After rotate the ring still holds the generation-1 key under its number, and here it is
         // granted in place of the new one.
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
         // The removal is committed first, so the viewer is a stranger by the time the rotation
         // grants it a key.
         f.commit(f.next(f.owner_device, P{P::RemoveMember{m.viewer.user}}));
         return f.next(f.owner_device, f.rotate({&f.owner, &m.editor, &m.viewer}));
       },
       refused("grant-recipient")},
      {"rotate with two grants for one member",
       [](ChainFixture& f) {
         const auto m = populate(f);
         // Four grants for three members. The repeat is reported as a duplicate, although every
         // member is covered.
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
         // Must be read before rotate, which moves the fixture's ring to generation 2; read
         // afterwards, it would be the right key and the row would test nothing.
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
       [](ChainFixture& f) { return f.next(f.owner_device, P{P::TransferOwner{test::id(0xa0, 9)}}); },
       refused("new-owner")},
      {"transfer to a member whose only writer has scope 2",
       [](ChainFixture& f) {
         const auto m = populate(f);
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{m.editor.user, m.editor_device.writer}}));
         // The revoked device cannot return, so the replacement has number 2. It is an app key of
         // scope 2 for this very folder, which may sign content but does not qualify its account
         // as owner.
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
         // The certificate is bound to a folder other than the one whose chain it would join.
         return f.next(f.owner_device,
                       f.add_writer(f.device(f.owner, 2, ChainFixture::kAppKey, 1, test::id(0xf0, 9))));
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
         // Trusting the stranger's keys first leaves membership as the only reason to refuse.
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
         // Every field of the certificate fits the editor and the device, but the owner's secret
         // signs it. A writer must be certified by the account it belongs to.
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
         // Revoking takes the writer off the live list, so this is not the "writer-exists" case:
         // the id stays on record and cannot be admitted again.
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, device.writer}}));
         return f.next(f.owner_device, f.add_writer(device));
       },
       refused("writer-revoked")},
      // RevokeWriter
      {"revoke a writer that is not present",
       [](ChainFixture& f) {
         return f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, test::id(0xd0, 99)}});
       },
       refused("unknown-writer")},
      {"editor revokes the owner's writer",
       [](ChainFixture& f) {
         const auto m = populate(f);
         // A second owner device keeps the rule about the owner's last writer out of play, so the
         // refusal must come from the editor touching another account's writer.
         f.commit(f.next(f.owner_device, f.add_writer(f.device(f.owner, 2))));
         return f.next(m.editor_device, P{P::RevokeWriter{f.owner.user, f.owner_device.writer}});
       },
       refused("others-writer")},
      {"revoke the owner's last scope-1 writer",
       [](ChainFixture& f) {
         const auto second = f.device(f.owner, 2);
         f.commit(f.next(f.owner_device, f.add_writer(second)));
         // Adding and revoking a second device shows that the rule counts the writers still
         // present. One remains, and revoking it would leave the owner unable to sign.
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, second.writer}}));
         return f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, f.owner_device.writer}});
       },
       refused("last-owner-writer")},
      // SetAppendKey
      {"append key of the previous generation",
       [](ChainFixture& f) {
         // Taken before the rotation and used after its commit, so the key says generation 1 while
         // the folder is at 2.
         const auto old_key = f.signed_append_key();
         f.commit(f.next(f.owner_device, f.rotate({&f.owner})));
         return f.next(f.owner_device, P{P::SetAppendKey{old_key}});
       },
       broken("append-key-generation")},
      {"append key for another folder",
       [](ChainFixture& f) {
         // The separate ring also starts at generation 1 and the owner signs the key, which leaves
         // the folder id as the only mismatch.
         auto ring = FolderKeyRing::create(test::id(0xf0, 9), f.random);
         return f.next(
             f.owner_device,
             P{P::SetAppendKey{
                 SignedAppendPublicKey::sign(ring, test::id(0xf0, 9), f.owner.user, f.owner.secret).value()}});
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
    // A failed ASSERT inside a helper ends only that helper. Without this check the loop would go
    // on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Taken after build, because rows commit steps or edit the state themselves, and those changes
    // must not count against apply.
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
  // The state keeps a hash of a member's public keys, which is what trusted keys are later
  // compared with.
  EXPECT_EQ(f.state.member_keys.at(m.viewer.user), state::account_keys_hash(m.viewer.keys));

  // Adding and revoking this device leaves one entry in revoked_writers, so the comparison after
  // the removal is not between two empty sets.
  const auto second = f.device(m.editor, 2);
  f.commit(f.next(m.editor_device, f.add_writer(second)));
  f.commit(f.next(m.editor_device, P{P::RevokeWriter{m.editor.user, second.writer}}));
  const auto revoked = f.state.revoked_writers;
  f.commit(f.next(f.owner_device, P{P::RemoveMember{m.editor.user}}));
  EXPECT_FALSE(f.state.members.contains(m.editor.user));
  EXPECT_FALSE(f.state.member_keys.contains(m.editor.user));
  // The first half of a writer id is the user, so this finds any device the removed member left
  // behind.
  for (const auto& [id, entry] : f.state.writers) EXPECT_NE(id.first, m.editor.user);
  // editor_device was live when its user was removed. It leaves the writer list without being
  // recorded as revoked.
  EXPECT_EQ(f.state.revoked_writers, revoked);
  // Removing a member does not turn the key by itself; that takes a separate Rotate change.
  EXPECT_EQ(f.state.generation, 1u);
}

TEST(MembershipRules, RotateChangesOnlyGenerationAppendKeyAndRingHash) {
  ChainFixture f;
  const auto m = populate(f);
  const FolderState before = f.state;
  // The owner is deliberately not first, as grants may come in any order so long as each member
  // has exactly one. The editor's is at index 2.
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
  // Acceptance uses the editor's secret to open the grant and the owner's public keys to check who
  // made it.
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
  // The owner is recorded twice, in `owner` and as a role in `members`. Counting the roles shows
  // that the transfer left no second one.
  std::size_t owners = 0;
  for (const auto& [user, role] : f.state.members) owners += role == Role::Owner ? 1 : 0;
  EXPECT_EQ(owners, 1u);
  // The former owner may no longer add members; the new owner may.
  const auto newcomer = f.account(5);
  // Keeps missing account keys from being a reason for refusal, so that the role decides.
  f.trust(newcomer);
  const Step by_former = f.next(f.owner_device, f.add_member(newcomer, Role::Viewer));
  auto refused = state::apply(f.state, by_former.change, by_former.payload_view(), f.keys_of());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CryptoError::not_allowed("role"));
  P payload = f.add_member(newcomer, Role::Viewer);
  // add_member makes its grant as the fixture's original owner. The author is now the editor, so
  // the grant has to be made again or it would fail as "sharer".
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
  // Only the owner has to keep a scope-1 writer, so an editor's count may fall from 1 to 0.
  EXPECT_EQ(state::full_writer_count(f.state, m.editor.user), 0u);
}

TEST(MembershipRules, SetAppendKeyReplacesOnlyTheAppendKey) {
  ChainFixture f;
  const FolderState before = f.state;
  // A second ring for the same folder yields a different append key that is still of generation 1,
  // which is what lets the change through without a rotation.
  auto ring = FolderKeyRing::create(f.folder, f.random);
  const auto key = SignedAppendPublicKey::sign(ring, f.folder, f.owner.user, f.owner.secret).value();
  f.commit(f.next(f.owner_device, P{P::SetAppendKey{key}}));
  EXPECT_EQ(f.state.append_key, key.public_key);
  EXPECT_EQ(f.state.generation, before.generation);
  EXPECT_EQ(f.state.ring_hash, before.ring_hash);
}

// The permission table, written out as the rules state it: which author roles and which writer scopes may sign
// each change kind after genesis. The table test below checks the state machine against every cell of it.
struct Permitted {
  // A change needs both halves: a role that is true and a scope that is true. There is no field
  // for viewers because they may sign nothing.
  bool owner = false;
  bool editor = false;
  std::array<bool, 5> scope{};  // indexed by scope code 1 to 4
};
// Row 9, for example, lets owner and editor append with scopes 1, 2 and 3. Index 0 of each scope
// array is filler that lets the scope code serve as the index, and scope 4 is false in every row.
constexpr Permitted kPermitted[10] = {
    {},                                           // 0: genesis, never applied
    {true, true, {false, true, true, false, false}},   // 1: content
    {true, false, {false, true, false, false, false}},  // 2: AddMember
    {true, false, {false, true, false, false, false}},  // 3: RemoveMember
    {true, false, {false, true, false, false, false}},  // 4: Rotate
    {true, false, {false, true, false, false, false}},  // 5: TransferOwner
    {true, true, {false, true, false, false, false}},   // 6: AddWriter
    {true, true, {false, true, false, false, false}},   // 7: RevokeWriter
    {true, false, {false, true, false, false, false}},  // 8: SetAppendKey
    {true, true, {false, true, true, true, false}},     // 9: append
};

// A folder with an owner, an editor (with one scope-1 device), two viewers, and a signer: a writer of the
// chosen role's account with the chosen scope, admitted by the owner (a viewer's writer is placed in the state
// directly, since the rules never admit one).
struct Cast {
  TestAccount editor;
  TestDevice editor_device;
  TestAccount viewer;
  TestAccount spare;  // a viewer that changes may remove
  // Points at the fixture's owner or at a member of this same object, so a Cast must not be moved
  // or copied once it is set.
  const TestAccount* author = nullptr;
  std::optional<TestDevice> signer;
};

// Scope 1 gives an ordinary device; the other scopes become app keys bound to this folder, since a
// plain device may not carry scope 4. Ids start at 0x80 to stay clear of the low device numbers
// used elsewhere in the cast and in payload_for.
TestDevice signer_device(ChainFixture& f, const TestAccount& of, std::uint8_t scope,
                         std::optional<Id16> writer = std::nullopt) {
  const Id16 id = writer.value_or(test::id(0xd0, static_cast<std::uint8_t>(0x80 + of.user.bytes[15])));
  if (scope == 1) return f.device_with_id(of, id);
  return f.device_with_id(of, id, ChainFixture::kAppKey, scope, f.folder);
}

void admit(ChainFixture& f, const TestDevice& device, Role role) {
  if (role == Role::Viewer) {
    // Bypasses apply, so no change is added to the chain. The entry takes its folder, scope and
    // public key from the certificate.
    f.state.writers[WriterId{device.user, device.writer}] =
        WriterEntry{device.cert.app_key_folder, static_cast<std::uint8_t>(device.cert.scope), device.cert.public_key};
    return;
  }
  f.commit(f.next(f.owner_device, f.add_writer(device)));
}

// Members join first because writers are accepted only for members. The result is held by pointer
// so that `author`, which may point into it, stays valid when it is returned.
std::unique_ptr<Cast> cast(ChainFixture& f, Role role, std::uint8_t scope) {
  auto editor = f.account(2);
  auto editor_device = f.device(editor, 1);
  auto c = std::make_unique<Cast>(Cast{std::move(editor), std::move(editor_device), f.account(3), f.account(4)});
  f.join(c->editor, Role::Editor);
  f.join(c->viewer, Role::Viewer);
  f.join(c->spare, Role::Viewer);
  f.commit(f.next(f.owner_device, f.add_writer(c->editor_device)));
  // Set only after the object has its final address on the heap.
  c->author = role == Role::Owner ? &f.owner : role == Role::Editor ? &c->editor : &c->viewer;
  c->signer = signer_device(f, *c->author, scope);
  admit(f, *c->signer, role);
  return c;
}

// A payload of `kind` that the rules accept when `author` may sign that kind: grants and append keys are the
// author's own, so only the permission table stands between a wrong author and an accepted change.
Bytes payload_for(ChainFixture& f, const Cast& c, std::uint8_t kind) {
  const TestAccount& author = *c.author;
  switch (kind) {
    case 1:
      return ContentPayload{}.encode();
    case 2: {
      const auto newcomer = f.account(5);
      f.trust(newcomer);
      P payload = f.add_member(newcomer, Role::Viewer);
      // The helper's grant is the owner's. Replacing it means an editor or viewer as author is
      // stopped by its role and not by the sharer check.
      std::get<P::AddMember>(payload.action).grant = f.grant(newcomer, author, f.ring.current());
      return payload.encode();
    }
    case 3:
      return P{P::RemoveMember{c.spare.user}}.encode();
    case 4: {
      // Turns the fixture's ring but not the folder state, which stays a generation behind until
      // the change is applied. The generation, grants and append key below must therefore be read
      // after this line.
      EXPECT_TRUE(f.ring.rotate(f.random).has_value());
      P::Rotate rotation;
      rotation.generation = f.ring.generation();
      // These four are all the members cast creates; leaving one out would be refused as a missing
      // grant.
      for (const TestAccount* to : std::array<const TestAccount*, 4>{&f.owner, &c.editor, &c.viewer, &c.spare}) {
        rotation.grants.push_back(f.grant(*to, author, f.ring.current()));
      }
      rotation.append_key = SignedAppendPublicKey::sign(f.ring, f.folder, author.user, author.secret).value();
      rotation.ring_hash = f.ring_hash();
      return P{std::move(rotation)}.encode();
    }
    case 5:
      // The editor qualifies as new owner because cast gave it a scope-1 device.
      return P{P::TransferOwner{c.editor.user}}.encode();
    case 6:
      // Number 9 is not used by the cast, so the writer is neither present nor revoked.
      return f.add_writer(f.device(author, 9)).encode();
    case 7:
      // The signer revokes itself. When the author is the owner, owner_device remains, so the
      // last-writer rule does not step in.
      return P{P::RevokeWriter{author.user, c.signer->writer}}.encode();
    case 8:
      return P{P::SetAppendKey{f.signed_append_key()}}.encode();
    case 9:
      // The body of an append is not interpreted here: the permitted cells expect these arbitrary
      // bytes to be accepted.
      return Bytes{1, 2, 3};
    default:
      ADD_FAILURE() << "no payload for kind " << int{kind};
      return {};
  }
}

std::string_view role_name(Role role) {
  return role == Role::Owner ? "owner" : role == Role::Editor ? "editor" : "viewer";
}

// Runs 9 kinds, 3 roles and 4 scopes, 108 cells in all, each on a fresh fixture. The table permits
// 19 of them: 4 for content, 5 for the kinds only an owner may sign, 4 for adding and revoking
// writers, and 6 for append.
TEST(MembershipRules, EveryKindRoleAndScopeFollowsThePermissionTable) {
  for (std::uint8_t kind = 1; kind <= 9; ++kind) {
    for (const Role role : {Role::Owner, Role::Editor, Role::Viewer}) {
      for (std::uint8_t scope = 1; scope <= 4; ++scope) {
        SCOPED_TRACE(testing::Message() << "kind " << int{kind} << ", " << role_name(role) << ", scope " << int{scope});
        ChainFixture f;
        const auto c = cast(f, role, scope);
        if (HasFatalFailure()) return;
        const Step step = f.next(*c->signer, kind, payload_for(f, *c, kind));
        const FolderState before = f.state;
        auto applied = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
        const Permitted& allowed = kPermitted[kind];
        // A viewer falls through to false whatever the row says.
        const bool role_ok = role == Role::Owner ? allowed.owner : role == Role::Editor && allowed.editor;
        // Every cell is checked, so a broken rule shows all the cells it opens or closes.
        if (role_ok && allowed.scope[scope]) {
          EXPECT_TRUE(applied.has_value()) << applied.error().message();
          if (applied) {
            // An accepted change moves the chain forward by exactly one place, and does so in the
            // returned state, not in f.state.
            EXPECT_EQ(applied->state.anchor_seq, before.anchor_seq + 1);
          }
        } else {
          // The role is checked first. A viewer with scope 4 signing kind 2 gets "role"; an owner
          // with scope 2 signing it gets "scope".
          const CryptoError expected = CryptoError::not_allowed(role_ok ? "scope" : "role");
          EXPECT_FALSE(applied.has_value()) << "accepted";
          if (!applied) {
            EXPECT_EQ(applied.error(), expected) << applied.error().message();
          }
        }
        EXPECT_EQ(f.state, before);
      }
    }
  }
}

// Changes of every kind must carry the folder's current key generation, whichever writer signs them.
TEST(MembershipRules, EveryKindNeedsTheCurrentGeneration) {
  for (std::uint8_t kind = 1; kind <= 9; ++kind) {
    for (const int offset : {-1, +1}) {
      SCOPED_TRACE(testing::Message() << "kind " << int{kind} << ", generation " << (offset < 0 ? "old" : "future"));
      ChainFixture f;
      // Picks a scope that the table permits for the kind: 3 for append, 2 for content, 1 for the
      // rest. The owner's role is permitted everywhere, so only the generation can be at fault.
      const auto c = cast(f, Role::Owner, kind == 9 ? 3 : kind == 1 ? 2 : 1);
      if (HasFatalFailure()) return;
      // Brings the folder to generation 2, so that both neighbours are real numbers: 1 is old and
      // 3 is still to come.
      f.commit(f.next(f.owner_device, f.rotate({&f.owner, &c->editor, &c->viewer, &c->spare})));
      // The offset is converted to unsigned, so -1 becomes 4294967295 and the sum wraps: 2 +
      // 4294967295 gives 1.
      const std::uint32_t generation = f.state.generation + offset;
      const Step step = f.next(*c->signer, kind, payload_for(f, *c, kind),
                               [&](Change& change) { change.generation = generation; });
      auto applied = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error(), CryptoError::chain_broken("generation")) << applied.error().message();
    }
  }
}

// Writer ids are unique per user only. A writer is the pair (user, writer id): another user's device that shares
// the owner's writer id signs only as its own user.
TEST(MembershipRules, WritersThatShareAnIdSignOnlyForTheirOwnUser) {
  // Account 0 sorts before the owner (account 1) and account 2 after it, so a lookup by writer id alone would
  // find the impostor's entry first in one of the two cases.
  for (const std::uint8_t n : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "editor account " << int{n});
    ChainFixture f;
    const auto editor = f.account(n);
    const auto spare = f.account(4);
    f.join(editor, Role::Editor);
    f.join(spare, Role::Viewer);
    const auto twin = f.device_with_id(editor, f.owner_device.writer);
    f.commit(f.next(f.owner_device, f.add_writer(twin)));
    // The owner's device and its twin are both present, so the equal writer id neither overwrote
    // an entry nor was refused as a duplicate.
    ASSERT_EQ(f.state.writers.size(), 2u);

    // The editor's device names the owner as author: only the owner's key may sign as (owner, writer id).
    for (const std::uint8_t kind : {3, 1}) {
      SCOPED_TRACE(testing::Message() << "kind " << int{kind});
      const Bytes payload = kind == 3 ? P{P::RemoveMember{spare.user}}.encode() : ContentPayload{}.encode();
      const Step forged = f.next(twin, kind, payload, [&](Change& change) { change.user = f.owner.user; });
      auto applied = state::apply(f.state, forged.change, forged.payload_view(), f.keys_of());
      ASSERT_FALSE(applied.has_value());
      // The pair (owner, shared id) does exist, so the lookup succeeds and finds the owner's
      // public key, which does not fit a signature by the twin.
      EXPECT_EQ(applied.error(), CryptoError::bad_signature()) << applied.error().message();
    }
    // Under its own user the editor's device signs what an editor may, and is still not the owner.
    const Step as_editor = f.next(twin, P{P::RemoveMember{spare.user}});
    auto refused = state::apply(f.state, as_editor.change, as_editor.payload_view(), f.keys_of());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CryptoError::not_allowed("role"));
    f.commit(f.content(twin));
    // The owner's device still signs with full rights after the twin has signed under the same id,
    // so neither entry hides the other.
    f.commit(f.next(f.owner_device, P{P::RemoveMember{spare.user}}));
  }
}

// A writer id that only the editor has: a change naming the owner as author finds no writer of the owner's and
// can only be the owner's own device registering itself, which it is not.
TEST(MembershipRules, AWriterSignsOnlyForItsOwnUserEvenWithAnIdNoOtherUserHas) {
  ChainFixture f;
  const auto editor = f.account(2);
  const auto spare = f.account(4);
  f.join(editor, Role::Editor);
  f.join(spare, Role::Viewer);
  const auto own = f.device_with_id(editor, test::id(0xd1, 7));
  f.commit(f.next(f.owner_device, f.add_writer(own)));
  // Confirms the setup: if the owner had this id as well, the test would end in a bad signature,
  // as in the case of the twins.
  ASSERT_FALSE(f.state.writers.contains(WriterId{f.owner.user, own.writer}));

  for (const std::uint8_t kind : {3, 1}) {
    SCOPED_TRACE(testing::Message() << "kind " << int{kind});
    const Bytes payload = kind == 3 ? P{P::RemoveMember{spare.user}}.encode() : ContentPayload{}.encode();
    const Step forged = f.next(own, kind, payload, [&](Change& change) { change.user = f.owner.user; });
    auto applied = state::apply(f.state, forged.change, forged.payload_view(), f.keys_of());
    ASSERT_FALSE(applied.has_value());
    // No entry exists for (owner, this id), so the refusal is about the writer itself and not a
    // signature that failed against a known key.
    EXPECT_EQ(applied.error(), CryptoError::not_allowed("writer")) << applied.error().message();
  }
  EXPECT_TRUE(f.state.members.contains(spare.user));
}

// The append key a rotation brings in must be the owner's, signed by the owner.
TEST(MembershipRules, RotateTakesOnlyAnAppendKeySignedByTheOwner) {
  // `claims_owner` separates two checks: whether the append key names the owner, and whether the
  // owner's key really signed it.
  struct Case {
    std::string_view name;
    bool claims_owner;  // the key names the owner, but the editor's key signed it
    CryptoError error;
  };
  const Case cases[] = {
      {"append key of the editor", false, CryptoError::not_allowed("owner")},
      {"append key naming the owner, signed by the editor", true, CryptoError::bad_signature()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    const auto editor = f.account(2);
    f.join(editor, Role::Editor);
    P payload = f.rotate({&f.owner, &editor});
    // The payload is complete and valid until here. The ring has already rotated, so the
    // substitute key has the right folder and generation and differs only in its signer and, in
    // the first case, in the user it names.
    std::get<P::Rotate>(payload.action).append_key =
        SignedAppendPublicKey::sign(f.ring, f.folder, c.claims_owner ? f.owner.user : editor.user, editor.secret)
            .value();
    const Step step = f.next(f.owner_device, payload);
    auto applied = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error) << applied.error().message();
  }
}

}  // namespace
}  // namespace kestrove::core
