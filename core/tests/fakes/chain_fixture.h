// Builds real signed folder chains for tests: accounts, devices with writer certificates, a key ring, and
// changes that follow the current state's anchor, signed by a chosen device. `commit` applies a step and
// keeps the new state; tests that expect a refusal call state::apply themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/content.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

#include "fakes/fixed_random.h"
#include "kestrove/test/ids.h"

namespace kestrove::test {

// An account with both halves of its keys: secret issues writer certificates and signs grants,
// while keys is what trust() hands to the lookup used when changes are applied.
struct TestAccount {
  core::Id16 user;
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
};

// A writer of one account. Its own secret signs changes; cert, issued with the account's secret,
// ties that writer key to the user.
struct TestDevice {
  core::Id16 user;
  core::Id16 writer;
  core::WriterSecret secret;
  core::WriterCert cert;
};

// A change with its payload, ready to apply.
struct Step {
  core::SignedChange change;
  std::optional<core::Bytes> payload;

  // nullopt says there is no payload at all, which differs from a view of zero bytes. The view
  // points into this Step, so the Step must outlive it.
  std::optional<core::ByteView> payload_view() const {
    if (!payload) return std::nullopt;
    return core::ByteView(*payload);
  }
};

class ChainFixture {
 public:
  static constexpr core::WriterKind kDevice = core::WriterKind::Device;
  static constexpr core::WriterKind kAppKey = core::WriterKind::AppKey;

  ChainFixture()
      : folder(id(0xf0, 1)),
        owner(account(1)),
        owner_device(device(owner, 1)),
        ring(core::FolderKeyRing::create(folder, random)) {
    // Later commits look the owner up through keys_of(). The genesis call below gets no such
    // lookup; the owner's keys travel in its payload.
    trust(owner);
    genesis_step = make_genesis({});
    auto made = core::state::genesis(genesis_step.change, *genesis_step.payload);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    state = std::move(*made);
  }

  // The user id depends on n alone, but the secret is drawn from random. A second call with the
  // same n therefore names the same user with newly drawn keys.
  TestAccount account(std::uint8_t n) {
    auto secret = core::AccountSecret::generate(random);
    const auto user = id(0xa0, n);
    auto keys = secret.public_keys(user);
    return TestAccount{user, std::move(secret), keys};
  }

  TestDevice device(const TestAccount& of, std::uint8_t n, core::WriterKind kind = kDevice, std::uint8_t scope = 1,
                    std::optional<core::Id16> app_key_folder = std::nullopt) {
    // Mixes the last byte of the user id into the writer number, so n = 1 gives 33 for a user byte
    // of 2 and 49 for 3. Keep both below 16: n = 17 under user byte 1 also gives 33, and the cast
    // wraps at 256.
    return device_with_id(of, id(0xd0, static_cast<std::uint8_t>(n + 16 * of.user.bytes[15])), kind, scope,
                          app_key_folder);
  }

  // A device with a chosen writer id; writer ids are unique per user only, so two users may share one.
  TestDevice device_with_id(const TestAccount& of, const core::Id16& writer, core::WriterKind kind = kDevice,
                            std::uint8_t scope = 1, std::optional<core::Id16> app_key_folder = std::nullopt) {
    auto secret = core::WriterSecret::generate(random);
    auto cert = core::WriterCert::issue(of.secret, of.user, writer, kind, static_cast<core::WriterScope>(scope),
                                        app_key_folder, secret.public_key(), 1000);
    EXPECT_TRUE(cert.has_value()) << cert.error().message();
    return TestDevice{of.user, writer, std::move(secret), std::move(*cert)};
  }

  void trust(const TestAccount& of) { trusted[of.user] = of.keys; }

  // The lookup reads trusted when it is called, so accounts trusted after keys_of() returned are
  // found too. It holds a pointer to this fixture and must not outlive it.
  core::KeysOf keys_of() const {
    return [this](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
      const auto found = trusted.find(user);
      if (found == trusted.end()) return std::nullopt;
      return found->second;
    };
  }

  // The genesis change of this fixture's folder, with the payload and change adjustable before signing.
  Step make_genesis(std::function<void(core::GenesisPayload&)> tweak_payload,
                    std::function<void(core::Change&)> tweak_change = {}) {
    core::GenesisPayload payload{owner.keys, owner_device.cert, signed_append_key(), ring_hash()};
    // Runs before encoding and hashing, so an altered payload still matches the hash in the
    // change.
    if (tweak_payload) tweak_payload(payload);
    core::Change change;
    change.folder = folder;
    change.seq = 1;
    change.user = owner.user;
    change.writer = owner_device.writer;
    change.kind = 0;
    change.generation = 1;
    change.time = 2000;
    auto bytes = payload.encode();
    change.payload_hash = core::state::payload_hash(bytes);
    // Runs after the payload hash is set but before signing. A test can break any field, the hash
    // included, and still get a valid signature over the broken change.
    if (tweak_change) tweak_change(change);
    return Step{core::chain::sign_change(change, owner_device.secret), std::move(bytes)};
  }

  core::SignedAppendPublicKey signed_append_key() {
    return core::SignedAppendPublicKey::sign(ring, folder, owner.user, owner.secret).value();
  }
  // Sealing draws from random, so two calls need not give the same hash for the same ring. The
  // sealed blob itself is dropped.
  core::Hash32 ring_hash() { return core::state::payload_hash(ring.seal_ring(random)); }

  // The next change after the current state, signed by `by`.
  Step next(const TestDevice& by, std::uint8_t kind, std::optional<core::Bytes> payload,
            std::function<void(core::Change&)> tweak = {}) {
    core::Change change;
    change.folder = folder;
    // With the anchor at seq 1 this change gets seq 2 and time 3001, later than the genesis time
    // of 2000.
    change.seq = state.anchor_seq + 1;
    change.prev_hash = state.anchor_hash;
    change.user = by.user;
    change.writer = by.writer;
    change.kind = kind;
    // Taken from the state and not from the ring, because rotate() has already moved the ring on
    // by the time its payload is wrapped in a change.
    change.generation = state.generation;
    change.time = 3000 + state.anchor_seq;
    // A missing payload is hashed as empty bytes, so the hash alone does not tell the two apart.
    change.payload_hash = core::state::payload_hash(payload ? core::ByteView(*payload) : core::ByteView{});
    if (tweak) tweak(change);
    return Step{core::chain::sign_change(change, by.secret), std::move(payload)};
  }

  Step next(const TestDevice& by, const core::MembershipPayload& payload) {
    // Takes the kind from the payload's tag, which keeps the two in agreement. A mismatch has to
    // be built with the longer overload or a tweak.
    return next(by, payload.tag(), payload.encode());
  }
  Step content(const TestDevice& by, std::uint8_t kind = 1) { return next(by, kind, core::ContentPayload{}.encode()); }

  // Applies `step`, which must be accepted, and keeps the new state.
  void commit(const Step& step) {
    auto applied = core::state::apply(state, step.change, step.payload_view(), keys_of());
    // On refusal this leaves commit() with state unchanged, but the calling test runs on, since a
    // gtest ASSERT returns only from the function it stands in.
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    state = std::move(applied->state);
  }

  // Payloads.
  core::ShareGrant grant(const TestAccount& to, const TestAccount& by, const core::FolderKey& key) {
    // The grant names the current state as its anchor. Build it after the last commit, or it
    // carries an older seq and hash.
    return core::share::grant_folder_key(by.secret, by.user, to.keys, folder, key,
                                         core::ChainAnchor{state.anchor_seq, state.anchor_hash}, 5000, random)
        .value();
  }
  core::MembershipPayload add_member(const TestAccount& member, core::Role role) {
    return {core::MembershipPayload::AddMember{member.user, role, grant(member, owner, ring.current()),
                                               core::state::account_keys_hash(member.keys)}};
  }
  // Adds `member` with `role`, trusted, through the owner's device.
  void join(const TestAccount& member, core::Role role) {
    // Trusted first, so that keys_of() can already answer for the member while the change is being
    // applied.
    trust(member);
    commit(next(owner_device, add_member(member, role)));
  }
  core::MembershipPayload add_writer(const TestDevice& device) {
    return {core::MembershipPayload::AddWriter{device.cert}};
  }
  // Rotates the ring and grants the new key to `recipients` (normally every member).
  core::MembershipPayload rotate(const std::vector<const TestAccount*>& recipients) {
    // Advances the fixture's ring at once, whether or not the resulting step is ever applied. It
    // must come first: the generation, grants, append key and ring hash below all read the ring
    // and have to describe the new key.
    EXPECT_TRUE(ring.rotate(random).has_value());
    core::MembershipPayload::Rotate rotation;
    rotation.generation = ring.generation();
    for (const auto* to : recipients) rotation.grants.push_back(grant(*to, owner, ring.current()));
    rotation.append_key = signed_append_key();
    rotation.ring_hash = ring_hash();
    return {std::move(rotation)};
  }

  // Members are built in this order, whatever the constructor's list says. random has to stay
  // ahead of owner, owner_device and ring, which draw from it, folder ahead of ring, and owner
  // ahead of the device it certifies.
  FixedRandom random;
  std::map<core::Id16, core::AccountPublicKeys> trusted;
  core::Id16 folder;
  TestAccount owner;
  TestDevice owner_device;
  core::FolderKeyRing ring;
  Step genesis_step;
  core::FolderState state;
};

}  // namespace kestrove::test
