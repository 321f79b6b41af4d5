/*
 * Tests the checks that decide whether a chain sent by the server can be believed: its length, its
 * head, its genesis, its replay, and the signed heads that members published. A ChainBuilder
 * supplies a valid chain, and each test spoils one thing in it and expects the matching refusal.
 * Messages are compared literally, apart from the replay error, where only the fixed start and end
 * are compared. The last test also watches a RecordingIo, because some bad heads are reported or
 * passed over without failing the load.
 */
#include "kestrove/client/chain/verify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/chain_builder.h"
#include "fakes/recording_io.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::ChainBuilder;
using kestrove::test::RecordingIo;

TEST(ChainChecks, BoundsTheChainAndMatchesTheHead) {
  // The bound is inclusive: ten million links pass and one more is refused.
  EXPECT_TRUE(check_chain_bound(10'000'000).has_value());
  EXPECT_EQ(check_chain_bound(10'000'001).error(),
            ClientError::integrity("De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd."));

  ChainBuilder b;
  const Link& last = b.links.back();
  api::FolderInfo info;
  info.head = api::HeadJson{1, core::Bytes(last.hash.begin(), last.hash.end())};
  EXPECT_TRUE(check_unit_head(info, &last).has_value());
  const auto mismatch =
      ClientError::integrity("De kop die de server noemt past niet bij zijn keten; er is niets gewijzigd.");
  // A head without any link to hold it against counts as a mismatch, just like a differing hash.
  EXPECT_EQ(check_unit_head(info, nullptr).error(), mismatch);
  auto other = info;
  other.head.hash[3] ^= 1;
  EXPECT_EQ(check_unit_head(other, &last).error(), mismatch);
  // One byte either side of the 32 a hash has. A head of the wrong length gets its own message and
  // not the mismatch text.
  for (std::size_t size : {31u, 33u}) {
    auto bad = info;
    bad.head.hash.resize(size);
    EXPECT_EQ(check_unit_head(bad, &last).error(), ClientError::integrity("De server gaf een ongeldige kop."));
  }
}

TEST(ChainChecks, ReadsTheGenesisOrSaysWhatIsWrong) {
  ChainBuilder b;
  EXPECT_EQ(read_genesis(&b.links[0]).value().owner_keys, b.f.owner.keys);
  EXPECT_EQ(read_genesis(nullptr).error(), ClientError::integrity("De server gaf een lege keten voor deze map."));
  // Copied so that the builder's chain stays whole; the copy first loses its payload and then gets
  // one that cannot be decoded.
  auto bare = b.links[0];
  bare.payload.reset();
  EXPECT_EQ(read_genesis(&bare).error(), ClientError::integrity("De genesis van deze map mist haar payload."));
  bare.payload = core::Bytes{1, 2};
  EXPECT_EQ(read_genesis(&bare).error(), ClientError::integrity("De genesis van deze map is onleesbaar."));
}

TEST(ChainChecks, ReplayRefusesABrokenChain) {
  ChainBuilder b;
  b.content({});
  b.content({});
  auto state = replay_genesis(b.links[0]);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  const MemberKeys keys{{b.f.owner.user, b.f.owner.keys}};
  auto replayed = replay_from(*state, std::span(b.links).subspan(1), keys);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  // Replaying the links after the genesis must reach the very state the builder kept while making
  // them.
  EXPECT_EQ(*replayed, b.f.state);

  // Leaves out the second link, so the third is offered directly on top of the genesis state.
  std::vector<Link> skipped = {b.links[2]};
  auto broken = replay_from(*state, skipped, keys);
  ASSERT_FALSE(broken.has_value());
  ASSERT_NE(broken.error().get_if<ClientError::Integrity>(), nullptr);
  EXPECT_TRUE(broken.error().get_if<ClientError::Integrity>()->text.starts_with("De keten van deze map klopt niet ("));
  EXPECT_TRUE(broken.error().get_if<ClientError::Integrity>()->text.ends_with("); er is niets gewijzigd."));
}

TEST(ChainChecks, FixedRollbackAndForkTexts) {
  EXPECT_EQ(rollback_message(7),
            "De server toont een andere geschiedenis van deze map dan je eerder zag (kop 7 ontbreekt of verschilt). "
            "Dit kan knoeien zijn; er is niets gewijzigd.");
  EXPECT_EQ(fork_message(kestrove::test::id(0xa0, 1)),
            "Splitsing: de kop van a0000000-0000-0000-0000-000000000001 past niet op deze keten.");
  // Ties the prefix constants to the full texts, so that changing one without the other fails
  // here.
  EXPECT_TRUE(rollback_message(1).starts_with(kRollbackPrefix));
  EXPECT_TRUE(fork_message({}).starts_with(kForkPrefix));
}

TEST(HeadChecks, OnlyValidHeadsOffTheChainFailALoad) {
  ChainBuilder b;
  b.content({});
  b.content({});
  const auto& f = b.f;
  LinkHashes hashes;
  for (const auto& link : b.links) hashes[link.seq] = link.hash;
  const MemberKeys keys{{f.owner.user, f.owner.keys}};
  // Signs any position and hash with the owner's real device secret. The refused cases therefore
  // carry a valid signature and fail only because of what they claim about the chain.
  const auto head = [&](std::uint64_t seq, const Hash32& hash) {
    const auto signed_head =
        core::chain::sign_head(f.folder, core::ChainAnchor{seq, hash}, f.owner.user, f.owner_device.writer, 9, f.owner_device.secret);
    return api::HeadEntry{f.owner.user, f.owner_device.writer, signed_head.encode()};
  };
  const auto fork = fork_error(f.owner.user);
  struct Case {
    std::string name;
    api::HeadEntry entry;
    bool passes;
  };
  auto bad_signature = head(3, b.links[2].hash);
  // Flips one bit in the last byte, which leaves an entry that can be read but whose signature no
  // longer holds.
  bad_signature.signed_head.back() ^= 1;
  // Position 9 lies beyond the chain's end at 3 and would count as a fork. It passes because the
  // user it is listed under is not the one who signed it.
  auto foreign_user = head(9, {});
  foreign_user.user_id = kestrove::test::id(0xa0, 7);
  std::vector<Case> cases = {
      {"on the chain", head(3, b.links[2].hash), true},
      {"beyond the chain end", head(4, b.links[2].hash), false},
      {"contrary to the chain", head(2, b.links[2].hash), false},
      {"seq 0", head(0, {}), true},
      {"undecodable", api::HeadEntry{f.owner.user, f.owner_device.writer, {1, 2, 3}}, true},
      {"listed under another user", foreign_user, true},
  };
  // The chain ends at 3, so a head at 4 is a fork, and so is a head at 2 that carries the hash of
  // link 3. None of these cases, passing or failing, may print an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIo io;
    const auto result = check_heads_with(std::span(&c.entry, 1), hashes, 3, f.state, api::FolderInfo{}, keys, io);
    EXPECT_EQ(result.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(result.error(), fork);
    }
    EXPECT_TRUE(io.errors.empty());
  }
  // A seq the hashes do not hold passes when it is at most the chain end.
  LinkHashes sparse{{3, b.links[2].hash}};
  RecordingIo io;
  // Position 2 is missing from the sparse map but lies below the end at 3, so there is nothing to
  // contradict it.
  const auto middle = head(2, {});
  EXPECT_TRUE(check_heads_with(std::span(&middle, 1), sparse, 3, f.state, api::FolderInfo{}, keys, io).has_value());
  // A bad signature is reported and never fails the load.
  EXPECT_TRUE(check_heads_with(std::span(&bad_signature, 1), hashes, 3, f.state, api::FolderInfo{}, keys, io).has_value());
  // The same io also served the sparse check, so a list of exactly one message shows that check
  // stayed silent.
  EXPECT_EQ(io.errors, std::vector<std::string>{"Een kop van " + f.owner.user.to_uuid_text() +
                                                " heeft een ongeldige handtekening en is genegeerd."});
}

}  // namespace
}  // namespace kestrove::client::chain
