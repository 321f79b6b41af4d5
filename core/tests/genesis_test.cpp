/*
 * Checks that genesis and membership payloads decode to what was encoded, and that altered bytes
 * are refused as malformed. The good payloads come from ChainFixture, so they hold real
 * certificates, grants and signatures. Damage is done by editing single bytes at fixed offsets or
 * by writing a tag and raw fields by hand. Decoding judges the form alone; no change is applied to
 * a folder state after the fixture is set up.
 */
#include "kestrove/core/genesis.h"

#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/labels.h"

#include "fakes/chain_fixture.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::ChainFixture;
using test::drop_last;
using test::plus_byte;
using P = MembershipPayload;

// One payload of every action, built from real records.
std::vector<P> every_action(ChainFixture& f) {
  // The order matters: the tests expect tags 2 to 8 in sequence and pick out index 0 as the added
  // member and index 2 as the rotation.
  const auto member = f.account(2);
  const auto device = f.device(member, 1);
  std::vector<P> all;
  all.push_back(f.add_member(member, Role::Editor));
  all.push_back(P{P::RemoveMember{member.user}});
  all.push_back(f.rotate({&f.owner, &member}));
  all.push_back(P{P::TransferOwner{member.user}});
  all.push_back(f.add_writer(device));
  all.push_back(P{P::RevokeWriter{member.user, device.writer}});
  // Built after f.rotate() has advanced the ring, so the append key is signed from the rotated
  // ring.
  all.push_back(P{P::SetAppendKey{f.signed_append_key()}});
  return all;
}

TEST(GenesisPayload, RoundTripsAndRefusesTrailingOrShortBytes) {
  ChainFixture f;
  const Bytes bytes = *f.genesis_step.payload;
  auto decoded = GenesisPayload::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->encode(), bytes);
  EXPECT_EQ(decoded->owner_keys, f.owner.keys);
  EXPECT_EQ(decoded->append_key, f.signed_append_key());
  // Five fields, each behind a four-byte count: the 27-character label, the owner's keys, the
  // certificate, the append key and the ring hash.
  EXPECT_EQ(bytes.size(), 4u + 27 + 4 + 123 + 4 + decoded->writer_cert.encode().size() + 4 + 173 + 4 + 32);
  // The last 32 bytes are the ring hash, so the byte at size - 33 is the low byte of its count,
  // changed here from 32 to 31. The 31-byte case keeps the label field and nothing else.
  for (const auto& bad : {plus_byte(bytes, 0), drop_last(bytes, 1), test::with_byte(bytes, bytes.size() - 33, 31),
                          Bytes(bytes.begin(), bytes.begin() + 31)}) {
    EXPECT_EQ(GenesisPayload::decode(bad).error(), CryptoError::malformed());
  }
}

TEST(MembershipPayload, EveryActionRoundTripsWithItsTag) {
  ChainFixture f;
  std::uint8_t tag = 2;
  for (const auto& payload : every_action(f)) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(payload.tag(), tag);
    const Bytes bytes = payload.encode();
    // The tag follows 4 count bytes and 30 label characters.
    EXPECT_EQ(bytes[34], tag);
    auto decoded = P::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->tag(), tag);
    EXPECT_EQ(decoded->encode(), bytes);
    EXPECT_EQ(P::decode(plus_byte(bytes, 0)).error(), CryptoError::malformed());
    EXPECT_EQ(P::decode(drop_last(bytes, 1)).error(), CryptoError::malformed());
    ++tag;
  }
}

Bytes raw_membership(std::uint8_t tag, const Bytes& fields) {
  Encoder out(labels::kMembershipPayload);
  // put_raw adds no count, so the fields stand directly after the tag and a case can be one byte
  // too short or too long.
  out.put_u8(tag).put_raw(fields);
  return std::move(out).finish();
}

TEST(MembershipPayload, RefusesEveryDamagedForm) {
  ChainFixture f;
  const auto actions = every_action(f);
  const Bytes add = actions[0].encode();
  const std::size_t grant_size = std::get<P::AddMember>(actions[0].action).grant.encode().size();
  const Bytes rotate = actions[2].encode();
  Bytes rotate_count_5 = rotate;
  // The other three count bytes are zero and the number is big-endian, so this byte alone sets the
  // count.
  rotate_count_5[42] = 5;  // two grants written, count byte at 35 + 4 + 3
  Bytes rotate_one_grant_short = rotate;
  rotate_one_grant_short[42] = 3;

  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // Offsets into add: the frame and tag take 35 bytes and the user id 16, which puts the role at
  // 51. The grant's count fills 52 to 55 and the grant starts at 56, so the low byte of the hash
  // count is at 56 + grant_size + 3. A remove or transfer holds one 16-byte id, a revoke two.
  const Case cases[] = {
      {"frame only, 34 bytes", raw_membership(2, {}).size() == 35 ? drop_last(raw_membership(2, {}), 1) : Bytes{}},
      {"tag 1", raw_membership(1, Bytes(16))},
      {"tag 9", raw_membership(9, Bytes(16))},
      {"tag 0", raw_membership(0, Bytes(16))},
      {"role 0", test::with_byte(add, 51, 0)},
      {"role 4", test::with_byte(add, 51, 4)},
      {"keys hash count 31", test::with_byte(add, 56 + grant_size + 3, 31)},
      {"keys hash count 33", test::with_byte(add, 56 + grant_size + 3, 33)},
      {"remove with 15 bytes", raw_membership(3, Bytes(15))},
      {"remove with 17 bytes", raw_membership(3, Bytes(17))},
      {"transfer with 15 bytes", raw_membership(5, Bytes(15))},
      {"transfer with 17 bytes", raw_membership(5, Bytes(17))},
      {"revoke with 31 bytes", raw_membership(7, Bytes(31))},
      {"revoke with 33 bytes", raw_membership(7, Bytes(33))},
      {"rotate count 5 holding 2 grants", rotate_count_5},
      {"rotate count 3 holding 2 grants", rotate_one_grant_short},
      {"rotate count u32::MAX",
       [&] {
         Bytes b = rotate;
         // The count becomes 4294967295. The decoder has to answer malformed and cannot rely on
         // reserving room for that many grants first.
         b[39] = b[40] = b[41] = b[42] = 0xff;
         return b;
       }()},
      {"other label", test::with_byte(add, 10, 'X')},
  };
  // Guards the first case: had the frame and tag not come to 35 bytes, it would have turned into
  // an empty input and tested something else.
  EXPECT_EQ(cases[0].bytes.size(), 34u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = P::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), CryptoError::malformed());
  }
  // Role 1 decodes; the rules refuse it later.
  auto owner_role = P::decode(test::with_byte(add, 51, 1));
  ASSERT_TRUE(owner_role.has_value());
  EXPECT_EQ(std::get<P::AddMember>(owner_role->action).role, Role::Owner);
  // A rotation without grants decodes to an empty list.
  P::Rotate empty = std::get<P::Rotate>(actions[2].action);
  // Clears a copy, so the rotation in actions keeps its two grants.
  empty.grants.clear();
  auto no_grants = P::decode(P{empty}.encode());
  ASSERT_TRUE(no_grants.has_value());
  EXPECT_TRUE(std::get<P::Rotate>(no_grants->action).grants.empty());
}

}  // namespace
}  // namespace kestrove::core
