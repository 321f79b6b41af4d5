#include "kestrove/core/state.h"

#include <functional>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/labels.h"

#include "fakes/chain_fixture.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::ChainFixture;
using test::Step;
using test::TestAccount;
using test::TestDevice;
using P = MembershipPayload;

TEST(StateGenesis, FoundsTheFolderWithItsOwnerAsOnlyMemberAndWriter) {
  ChainFixture f;
  const FolderState& s = f.state;
  EXPECT_EQ(s.folder_id, f.folder);
  EXPECT_EQ(s.anchor_seq, 1u);
  EXPECT_EQ(s.anchor_hash, chain::change_hash(f.genesis_step.change));
  EXPECT_EQ(s.owner, f.owner.user);
  EXPECT_EQ(s.members, (std::map<Id16, Role>{{f.owner.user, Role::Owner}}));
  EXPECT_EQ(s.member_keys.at(f.owner.user), state::account_keys_hash(f.owner.keys));
  ASSERT_EQ(s.writers.size(), 1u);
  const auto& entry = s.writers.at(WriterId{f.owner.user, f.owner_device.writer});
  EXPECT_EQ(entry.scope, 1);
  EXPECT_EQ(entry.folder_id, std::nullopt);
  EXPECT_EQ(entry.ed25519, f.owner_device.cert.public_key);
  EXPECT_TRUE(s.revoked_writers.empty());
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.append_key, f.ring.current_append().public_key);
  EXPECT_EQ(state::full_writer_count(s, f.owner.user), 1u);
}

TEST(StateGenesis, AccountKeysHashCoversTheFramedKeyRecord) {
  ChainFixture f;
  Encoder framed(labels::kAccountKeysHash);
  framed.put_bytes(f.owner.keys.encode());
  EXPECT_EQ(framed.size(), 4u + 29 + 4 + 123);
  EXPECT_EQ(state::account_keys_hash(f.owner.keys), crypto::blake3(framed.view()));
}

struct GenesisRow {
  std::string_view name;
  std::function<Step(ChainFixture&)> build;
  CryptoError error;
};

TEST(StateGenesis, RefusesEveryFaultWithItsCode) {
  const auto broken = CryptoError::chain_broken;
  const auto refused = CryptoError::not_allowed;
  const GenesisRow rows[] = {
      {"kind 1", [](ChainFixture& f) { return f.make_genesis({}, [](Change& c) { c.kind = 1; }); }, broken("genesis")},
      {"seq 2", [](ChainFixture& f) { return f.make_genesis({}, [](Change& c) { c.seq = 2; }); }, broken("seq")},
      {"previous hash not zero",
       [](ChainFixture& f) { return f.make_genesis({}, [](Change& c) { c.prev_hash[31] = 1; }); }, broken("prev_hash")},
      {"generation 2", [](ChainFixture& f) { return f.make_genesis({}, [](Change& c) { c.generation = 2; }); },
       broken("generation")},
      {"seq, previous hash and generation all wrong: seq first",
       [](ChainFixture& f) {
         return f.make_genesis({}, [](Change& c) {
           c.seq = 2;
           c.prev_hash[0] = 1;
           c.generation = 2;
         });
       },
       broken("seq")},
      {"payload hash differs",
       [](ChainFixture& f) { return f.make_genesis({}, [](Change& c) { c.payload_hash[0] ^= 1; }); },
       broken("payload-hash")},
      {"payload does not decode",
       [](ChainFixture& f) {
         Step step = f.make_genesis({});
         step.payload->push_back(0);
         Change change = step.change.change;
         change.payload_hash = state::payload_hash(*step.payload);
         return Step{chain::sign_change(change, f.owner_device.secret), step.payload};
       },
       CryptoError::malformed()},
      {"owner keys of another account",
       [](ChainFixture& f) {
         const auto other = f.account(2);
         return f.make_genesis([&](GenesisPayload& p) { p.owner_keys = other.keys; });
       },
       refused("author")},
      {"certificate for another writer",
       [](ChainFixture& f) {
         const auto other = f.device(f.owner, 2);
         return f.make_genesis([&](GenesisPayload& p) { p.writer_cert = other.cert; });
       },
       refused("writer")},
      {"certificate signed by another account",
       [](ChainFixture& f) {
         const auto other = f.account(2);
         return f.make_genesis([&](GenesisPayload& p) {
           p.writer_cert = WriterCert::issue(other.secret, f.owner.user, f.owner_device.writer, WriterKind::Device,
                                             WriterScope::Full, std::nullopt, f.owner_device.secret.public_key(), 1000)
                               .value();
         });
       },
       CryptoError::bad_signature()},
      {"device certificate of scope 4",
       [](ChainFixture& f) {
         f.owner_device = f.device(f.owner, 1, ChainFixture::kDevice, 4);
         return f.make_genesis({});
       },
       refused("scope")},
      {"app-key certificate bound to another folder",
       [](ChainFixture& f) {
         f.owner_device = f.device(f.owner, 1, ChainFixture::kAppKey, 1, test::id(0xf0, 9));
         return f.make_genesis({});
       },
       refused("folder")},
      {"signed by another key than the certificate's",
       [](ChainFixture& f) {
         Step step = f.make_genesis({});
         const auto other = f.device(f.owner, 2);
         return Step{chain::sign_change(step.change.change, other.secret), step.payload};
       },
       CryptoError::bad_signature()},
      {"append key for another folder",
       [](ChainFixture& f) {
         return f.make_genesis([&](GenesisPayload& p) {
           auto other_ring = FolderKeyRing::create(test::id(0xf0, 9), f.random);
           p.append_key =
               SignedAppendPublicKey::sign(other_ring, test::id(0xf0, 9), f.owner.user, f.owner.secret).value();
         });
       },
       broken("append-key-folder")},
      {"append key for generation 2",
       [](ChainFixture& f) {
         return f.make_genesis([&](GenesisPayload& p) {
           auto ring = FolderKeyRing::create(f.folder, f.random);
           EXPECT_TRUE(ring.rotate(f.random).has_value());
           p.append_key = SignedAppendPublicKey::sign(ring, f.folder, f.owner.user, f.owner.secret).value();
         });
       },
       broken("append-key-generation")},
      {"append key signed by another account",
       [](ChainFixture& f) {
         const auto other = f.account(2);
         return f.make_genesis([&](GenesisPayload& p) {
           p.append_key = SignedAppendPublicKey::sign(f.ring, f.folder, f.owner.user, other.secret).value();
         });
       },
       CryptoError::bad_signature()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChainFixture f;
    const Step step = row.build(f);
    auto made = state::genesis(step.change, *step.payload);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), row.error) << made.error().message();
  }
}

TEST(StateGenesis, AppKeyCertificateOfScope1BoundToThisFolderMayFoundIt) {
  ChainFixture f;
  f.owner_device = f.device(f.owner, 1, ChainFixture::kAppKey, 1, f.folder);
  const Step step = f.make_genesis({});
  auto made = state::genesis(step.change, *step.payload);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->writers.begin()->second.folder_id, f.folder);
}

// One refusal: `build` brings the fixture to the state before the refused change and returns that change.
struct StateRow {
  std::string_view name;
  std::function<Step(ChainFixture&)> build;
  CryptoError error;
};

void expect_refused(const StateRow& row) {
  SCOPED_TRACE(row.name);
  ChainFixture f;
  const Step step = row.build(f);
  if (::testing::Test::HasFatalFailure()) return;
  const FolderState before = f.state;
  auto applied = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), row.error) << applied.error().message();
  EXPECT_EQ(f.state, before);
}

TEST(StateApply, RefusesEveryChainAndPermissionFaultAndLeavesTheStateAsItWas) {
  const auto broken = CryptoError::chain_broken;
  const auto refused = CryptoError::not_allowed;
  const StateRow rows[] = {
      {"kind 0 after genesis", [](ChainFixture& f) { return f.next(f.owner_device, 0, Bytes{}); }, broken("genesis")},
      {"another folder",
       [](ChainFixture& f) {
         return f.next(f.owner_device, 1, ContentPayload{}.encode(),
                       [](Change& c) { c.folder = test::id(0xf0, 9); });
       },
       broken("folder")},
      {"seq anchor + 2",
       [](ChainFixture& f) { return f.next(f.owner_device, 1, ContentPayload{}.encode(), [](Change& c) { ++c.seq; }); },
       broken("seq")},
      {"state at u64::MAX accepts nothing",
       [](ChainFixture& f) {
         f.state.anchor_seq = std::numeric_limits<std::uint64_t>::max();
         return f.next(f.owner_device, 1, ContentPayload{}.encode(), [](Change& c) { c.seq = 0; });
       },
       broken("seq")},
      {"previous hash of an older change",
       [](ChainFixture& f) {
         const Hash32 older = f.state.anchor_hash;
         f.commit(f.content(f.owner_device));
         return f.next(f.owner_device, 1, ContentPayload{}.encode(), [&](Change& c) { c.prev_hash = older; });
       },
       broken("prev_hash")},
      {"signature by another key",
       [](ChainFixture& f) {
         Step step = f.content(f.owner_device);
         const auto other = f.device(f.owner, 2);
         return Step{chain::sign_change(step.change.change, other.secret), step.payload};
       },
       CryptoError::bad_signature()},
      {"writer bound to another folder",
       [](ChainFixture& f) {
         f.state.writers.begin()->second.folder_id = test::id(0xf0, 9);
         return f.content(f.owner_device);
       },
       refused("folder")},
      {"author no longer a member",
       [](ChainFixture& f) {
         const auto editor = f.account(2);
         const auto device = f.device(editor, 1);
         f.join(editor, Role::Editor);
         f.commit(f.next(f.owner_device, f.add_writer(device)));
         f.state.members.erase(editor.user);  // a state the rules never make
         return f.content(device);
       },
       refused("member")},
      {"payload hash differs",
       [](ChainFixture& f) {
         Step step = f.content(f.owner_device);
         step.payload->push_back(0);
         return step;
       },
       broken("payload-hash")},
      {"membership change without payload", [](ChainFixture& f) { return f.next(f.owner_device, 3, std::nullopt); },
       broken("payload")},
      {"membership payload that does not decode",
       [](ChainFixture& f) {
         return f.next(f.owner_device, 3, Bytes{1, 2, 3});
       },
       CryptoError::malformed()},
      {"kind 4 carrying a tag-3 payload",
       [](ChainFixture& f) { return f.next(f.owner_device, 4, P{P::RemoveMember{test::id(0xa0, 9)}}.encode()); },
       broken("kind")},
      {"unknown writer, not a self-registration", [](ChainFixture& f) { return f.content(f.device(f.owner, 2)); },
       refused("writer")},
      {"self-registration whose payload does not decode",
       [](ChainFixture& f) { return f.next(f.device(f.owner, 2), 6, Bytes{0}); }, refused("writer")},
      {"self-registration of another writer's certificate",
       [](ChainFixture& f) {
         const auto signer = f.device(f.owner, 2);
         return f.next(signer, f.add_writer(f.device(f.owner, 3)));
       },
       refused("writer")},
      {"self-registration with a wrong payload hash",
       [](ChainFixture& f) {
         const auto device = f.device(f.owner, 2);
         return f.next(device, 6, f.add_writer(device).encode(), [](Change& c) { c.payload_hash[0] ^= 1; });
       },
       broken("payload-hash")},
      {"self-registration by a non-member",
       [](ChainFixture& f) {
         const auto stranger = f.account(2);
         f.trust(stranger);
         const auto device = f.device(stranger, 1);
         return f.next(device, f.add_writer(device));
       },
       refused("member")},
      {"self-registration by a viewer",
       [](ChainFixture& f) {
         const auto viewer = f.account(2);
         f.join(viewer, Role::Viewer);
         const auto device = f.device(viewer, 1);
         return f.next(device, f.add_writer(device));
       },
       refused("viewer-writer")},
      {"self-registration without trusted keys",
       [](ChainFixture& f) {
         const auto editor = f.account(2);
         f.join(editor, Role::Editor);
         f.trusted.erase(editor.user);
         const auto device = f.device(editor, 1);
         return f.next(device, f.add_writer(device));
       },
       refused("account")},
      {"self-registration with an app-key certificate",
       [](ChainFixture& f) {
         const auto app = f.device(f.owner, 2, ChainFixture::kAppKey, 1, f.folder);
         return f.next(app, f.add_writer(app));
       },
       refused("self-register-kind")},
      {"self-registration signed by another key",
       [](ChainFixture& f) {
         const auto device = f.device(f.owner, 2);
         Step step = f.next(device, f.add_writer(device));
         return Step{chain::sign_change(step.change.change, f.device(f.owner, 3).secret), step.payload};
       },
       CryptoError::bad_signature()},
      {"self-registration of a scope-4 device",
       [](ChainFixture& f) {
         const auto device = f.device(f.owner, 2, ChainFixture::kDevice, 4);
         return f.next(device, f.add_writer(device));
       },
       refused("scope")},
      {"self-registration at an old generation",
       [](ChainFixture& f) {
         f.commit(f.next(f.owner_device, f.rotate({&f.owner})));
         const auto device = f.device(f.owner, 2);
         return f.next(device, 6, f.add_writer(device).encode(), [](Change& c) { c.generation = 1; });
       },
       broken("generation")},
      {"self-registration of a revoked writer",
       [](ChainFixture& f) {
         const auto device = f.device(f.owner, 2);
         f.commit(f.next(f.owner_device, f.add_writer(device)));
         f.commit(f.next(f.owner_device, P{P::RevokeWriter{f.owner.user, device.writer}}));
         return f.next(device, f.add_writer(device));
       },
       refused("writer-revoked")},
  };
  for (const auto& row : rows) expect_refused(row);
}

TEST(StateApply, ContentWithoutPayloadIsAcceptedButMarkedAbsent) {
  ChainFixture f;
  const Step step = f.content(f.owner_device);
  auto without = state::apply(f.state, step.change, std::nullopt, f.keys_of());
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_EQ(without->payload, PayloadCheck::Absent);
  EXPECT_EQ(without->state.anchor_seq, 2u);
  EXPECT_EQ(without->state.anchor_hash, chain::change_hash(step.change));
  auto with = state::apply(f.state, step.change, step.payload_view(), f.keys_of());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->payload, PayloadCheck::Checked);
  EXPECT_EQ(with->state, without->state);
  EXPECT_EQ(f.state.anchor_seq, 1u);
}

TEST(StateApply, SelfRegisteredDeviceMayWrite) {
  ChainFixture f;
  const auto editor = f.account(2);
  f.join(editor, Role::Editor);
  const auto laptop = f.device(editor, 1);
  f.commit(f.next(laptop, f.add_writer(laptop)));
  EXPECT_EQ(f.state.writers.at(WriterId{editor.user, laptop.writer}).ed25519, laptop.cert.public_key);
  f.commit(f.content(laptop));
  EXPECT_EQ(f.state.anchor_seq, 4u);
}

TEST(StateReplay, EmptyRunKeepsTheStateAndTheFirstRefusalWins) {
  ChainFixture f;
  const FolderState start = f.state;
  EXPECT_EQ(state::replay(start, {}, f.keys_of()).value(), start);

  std::vector<ChainLink> links;
  auto add = [&](const Step& step) {
    links.push_back(ChainLink{step.change, step.payload});
    f.commit(step);
  };
  add(f.content(f.owner_device));
  add(f.content(f.owner_device));
  add(f.content(f.owner_device));
  const FolderState end = f.state;
  EXPECT_EQ(state::replay(start, links, f.keys_of()).value(), end);

  links[1].payload->push_back(0);  // the second change's payload no longer matches its hash
  links[2].payload.reset();
  auto refused = state::replay(start, links, f.keys_of());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CryptoError::chain_broken("payload-hash"));
}

TEST(StateRing, BlobMustHashToTheRingHash) {
  ChainFixture f;
  const Bytes blob = f.ring.seal_ring(f.random);
  f.state.ring_hash = state::payload_hash(blob);
  EXPECT_TRUE(state::verify_ring_blob(f.state, blob).has_value());
  EXPECT_EQ(state::verify_ring_blob(f.state, test::flip_bit(blob, 60)).error(), CryptoError::chain_broken("ring"));
}

}  // namespace
}  // namespace kestrove::core
