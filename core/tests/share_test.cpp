#include "kestrove/core/share.h"

#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "test_bytes.h"
#include "kestrove/test/ids.h"

namespace kestrove::core {
namespace {

using test::FixedRandom;

using test::id;

struct ShareFixture {
  FixedRandom random;
  AccountSecret sharer = AccountSecret::generate(random);
  AccountSecret recipient = AccountSecret::generate(random);
  AccountPublicKeys sharer_keys = sharer.public_keys(id(1));
  AccountPublicKeys recipient_keys = recipient.public_keys(id(2));
  FolderKeyRing ring = FolderKeyRing::create(id(9), random);
  ChainAnchor anchor{5, {0xab}};

  ShareGrant grant() {
    return share::grant_folder_key(sharer, id(1), recipient_keys, id(9), ring.current(), anchor, 1234, random).value();
  }
  // The grant with its fields changed by `change` and signed again by the sharer.
  ShareGrant resigned(ShareGrant g, auto change) {
    change(g);
    g.signature = sharer.sign(g.signing_bytes());
    return g;
  }
};

TEST(ShareGrant, GrantEncodesTo285BytesDecodesVerifiesAndIsAccepted) {
  ShareFixture f;
  const auto grant = f.grant();
  EXPECT_EQ(grant.sealed_key.size(), 82u);
  EXPECT_EQ(grant.signing_bytes().size(), 217u);
  EXPECT_EQ(share::hpke_aad(id(9), id(2), id(1), 1).size(), share::kHpkeAadSize);
  const auto encoded = grant.encode();
  ASSERT_EQ(encoded.size(), ShareGrant::kEncodedSize);
  auto decoded = ShareGrant::decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, grant);
  EXPECT_EQ(decoded->anchor_seq, 5u);
  EXPECT_TRUE(decoded->verify(id(2), f.sharer_keys).has_value());

  auto key = share::accept_grant(*decoded, f.recipient, id(2), f.sharer_keys);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->generation, 1u);
  EXPECT_TRUE(equal(key->key, f.ring.current().key));
}

TEST(ShareGrant, RefusesOtherMembersSharersAndChangedFields) {
  ShareFixture f;
  const auto grant = f.grant();
  EXPECT_EQ(share::accept_grant(grant, f.recipient, id(3), f.sharer_keys).error(),
            CryptoError::not_allowed("recipient"));
  EXPECT_EQ(grant.verify(id(2), f.recipient_keys).error(), CryptoError::not_allowed("sharer"));

  auto later = grant;
  later.issued_ms += 1;
  EXPECT_EQ(later.verify(id(2), f.sharer_keys).error(), CryptoError::bad_signature());
  auto other_anchor = grant;
  other_anchor.anchor_seq += 1;
  EXPECT_EQ(other_anchor.verify(id(2), f.sharer_keys).error(), CryptoError::bad_signature());
  const auto encoded = grant.encode();
  for (std::size_t at = 27; at < 217; ++at) {
    if ((at >= 87 && at < 91) || (at >= 131 && at < 135)) continue;  // count fields: layout faults
    SCOPED_TRACE(at);
    auto changed = ShareGrant::decode(test::flip_bit(encoded, at));
    ASSERT_TRUE(changed.has_value());
    if (changed->recipient != id(2) || changed->sharer != id(1)) continue;  // identity faults come first
    EXPECT_EQ(changed->verify(id(2), f.sharer_keys).error(), CryptoError::bad_signature());
  }

  // Re-signed with another generation it verifies, but the generation is bound into the HPKE associated data.
  const auto other_generation = f.resigned(grant, [](ShareGrant& g) { g.generation = 2; });
  EXPECT_TRUE(other_generation.verify(id(2), f.sharer_keys).has_value());
  EXPECT_EQ(share::accept_grant(other_generation, f.recipient, id(2), f.sharer_keys).error(),
            CryptoError::decrypt_failed());
  // An empty envelope decodes, but does not open.
  const auto empty = f.resigned(grant, [](ShareGrant& g) { g.sealed_key.clear(); });
  ASSERT_TRUE(ShareGrant::decode(empty.encode()).has_value());
  EXPECT_EQ(share::accept_grant(empty, f.recipient, id(2), f.sharer_keys).error(), CryptoError::malformed());
}

TEST(ShareGrant, DecodeRefusesDamagedLayouts) {
  ShareFixture f;
  const auto encoded = f.grant().encode();
  const Bytes cases[] = {
      test::with_byte(encoded, 90, 31),   // anchor hash count 31
      test::with_byte(encoded, 220, 63),  // signature count 63
      test::plus_byte(encoded, 0),
      test::drop_last(encoded, 1),
      test::with_byte(encoded, 134, 83),  // sealed key count past the signature
      Bytes(encoded.begin(), encoded.begin() + 27),
  };
  for (const auto& bytes : cases) EXPECT_EQ(ShareGrant::decode(bytes).error(), CryptoError::malformed());
}

}  // namespace
}  // namespace kestrove::core
