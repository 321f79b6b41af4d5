// HPKE base mode against the published RFC 9180 values, and the kind-2 envelope built on it.
#include "kestrove/core/primitives/hpke.h"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/signing.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core::hpke {
namespace {

using test::from_hex;
using test::to_hex;

// RFC 9180 A.2: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, base mode, sequence 0.
constexpr std::string_view kInfo = "4f6465206f6e2061204772656369616e2055726e";
// Key material from which derive_key_pair must produce the sender's ephemeral secret kSkEm, and
// from that the public key kPkEm.
constexpr std::string_view kIkmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
constexpr std::string_view kPkEm = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
constexpr std::string_view kSkEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
// The same for the receiver: this material leads to kSkRm and then to kPkRm.
constexpr std::string_view kIkmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
constexpr std::string_view kPkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
constexpr std::string_view kSkRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
constexpr std::string_view kSharedSecret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
constexpr std::string_view kKey = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
constexpr std::string_view kBaseNonce = "5c4d98150661b848853b547f";
constexpr std::string_view kPt = "4265617574792069732074727574682c20747275746820626561757479";
constexpr std::string_view kAad = "436f756e742d30";
// 45 bytes: the 29 of kPt followed by the 16-byte tag.
constexpr std::string_view kCt =
    "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";

// Sealing and opening take the info as text, while setup_base_sender takes it as bytes, so the hex
// is turned into a string here.
std::string info_text() {
  const auto bytes = from_hex(kInfo);
  return std::string(bytes.begin(), bytes.end());
}

TEST(HpkeKnownAnswer, MatchesRfc9180BaseModeValues) {
  // The values are checked in the order they are derived: secrets, public keys, shared secret,
  // then key and nonce. The first failing check therefore points to the step that went wrong.
  const SecretKey32 sk_e = derive_key_pair(from_hex(kIkmE));
  const SecretKey32 sk_r = derive_key_pair(from_hex(kIkmR));
  EXPECT_EQ(to_hex(sk_e.view()), kSkEm);
  EXPECT_EQ(to_hex(sk_r.view()), kSkRm);
  const auto pk_e = crypto::x25519_public_key(sk_e);
  const auto pk_r = crypto::x25519_public_key(sk_r);
  EXPECT_EQ(to_hex(pk_e), kPkEm);
  EXPECT_EQ(to_hex(pk_r), kPkRm);

  // The ephemeral secret is passed in and not drawn, which is what makes the published values
  // reproducible.
  const auto context = setup_base_sender(pk_r, from_hex(kInfo), sk_e);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(to_hex(context->enc), kPkEm);
  EXPECT_EQ(to_hex(context->shared_secret.view()), kSharedSecret);
  EXPECT_EQ(to_hex(context->key.view()), kKey);
  EXPECT_EQ(to_hex(context->base_nonce), kBaseNonce);

  // Sequence 0 of the sender: the nonce is the base nonce itself.
  const auto pt = from_hex(kPt);
  // The output buffer needs room for the tag as well as the text: 29 + 16 = 45 bytes.
  std::vector<std::uint8_t> ct(pt.size() + crypto::kAeadTagSize);
  crypto::chacha20poly1305_encrypt(context->key, context->base_nonce, from_hex(kAad), pt, ct);
  EXPECT_EQ(to_hex(ct), kCt);

  // The receiver side of the same exchange: enc followed by the published ciphertext.
  auto body = from_hex(kPkEm);
  const auto published_ct = from_hex(kCt);
  // The body is 32 bytes of encapsulated key and 45 of ciphertext, 77 in all. open_body takes it
  // without the two header bytes that hpke_seal puts in front.
  body.insert(body.end(), published_ct.begin(), published_ct.end());
  const auto opened = open_body(sk_r, info_text(), from_hex(kAad), body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_hex(opened->view()), kPt);
}

TEST(HpkeKnownAnswer, SealDrawsTheEphemeralKeyByDerivingItFromRandomBytes) {
  // With ikmE as the random bytes, the sealed envelope carries the published encapsulated key.
  test::FixedRandom random(from_hex(kIkmE));
  const SecretKey32 sk_r = derive_key_pair(from_hex(kIkmR));
  const auto envelope = hpke_seal(crypto::x25519_public_key(sk_r), info_text(), from_hex(kAad), from_hex(kPt), random);
  ASSERT_TRUE(envelope.has_value());
  // 50 bytes are added to any plaintext: 2 of header, 32 of encapsulated key and 16 of tag. These
  // 29 bytes become 79.
  ASSERT_EQ(envelope->size(), from_hex(kPt).size() + 50);
  EXPECT_EQ(to_hex(std::span(*envelope).first(2)), "0102");
  EXPECT_EQ(to_hex(std::span(*envelope).subspan(2, 32)), kPkEm);
  // The header is bound into the associated data, so the ciphertext differs from the bare exchange's.
  EXPECT_NE(to_hex(std::span(*envelope).subspan(34)), kCt);
}

// gtest builds a new fixture for each test, so random starts again from zero every time. secret
// has to stay declared before recipient, which is computed from it.
class HpkeEnvelope : public ::testing::Test {
 protected:
  static constexpr std::string_view kLabel = "kestrove/v1/share-folder-key";
  SecretKey32 secret = derive_key_pair(from_hex("01"));
  crypto::X25519PublicKey recipient = crypto::x25519_public_key(secret);
  std::vector<std::uint8_t> aad = from_hex("a1a2a3");
  test::FixedRandom random;
};

TEST_F(HpkeEnvelope, SealedPlaintextOpensOnlyWithTheRecipientSecretInfoAndAad) {
  // An empty plaintext is allowed and gives an envelope of exactly 50 bytes, which must open again
  // to zero bytes.
  for (std::size_t size : {0u, 1u, 1000u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> plaintext(size, 0x5a);
    const auto envelope = hpke_seal(recipient, kLabel, aad, plaintext, random);
    ASSERT_TRUE(envelope.has_value());
    ASSERT_EQ(envelope->size(), size + 50);
    const auto opened = hpke_open(secret, kLabel, aad, *envelope);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::ranges::equal(opened->view(), plaintext));

    // Each of the next three attempts changes one input and keeps the others right. All give the
    // same error, so the caller cannot tell whether the key, the info or the associated data was
    // wrong.
    const SecretKey32 other = derive_key_pair(from_hex("02"));
    EXPECT_EQ(hpke_open(other, kLabel, aad, *envelope).error(), CryptoError::decrypt_failed());
    EXPECT_EQ(hpke_open(secret, "kestrove/v1/link-wrap", aad, *envelope).error(), CryptoError::decrypt_failed());
    EXPECT_EQ(hpke_open(secret, kLabel, {}, *envelope).error(), CryptoError::decrypt_failed());
  }
}

TEST_F(HpkeEnvelope, WrongKeyMessageIsOntcijferenMislukt) {
  const auto envelope = hpke_seal(recipient, kLabel, aad, from_hex("00"), random);
  ASSERT_TRUE(envelope.has_value());
  const auto opened = hpke_open(derive_key_pair(from_hex("03")), kLabel, aad, *envelope);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "ontcijferen mislukt");
}

TEST_F(HpkeEnvelope, TwoSealsOfOnePlaintextDiffer) {
  const auto first = hpke_seal(recipient, kLabel, aad, from_hex("00"), random);
  // The counter in random has moved on since the first seal, so this one gets another ephemeral
  // key and with it another envelope, though the arguments are the same.
  const auto second = hpke_seal(recipient, kLabel, aad, from_hex("00"), random);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
}

TEST_F(HpkeEnvelope, SmallOrderRecipientKeyIsRefusedWhenSealing) {
  // X25519 with this point gives an all-zero shared secret whatever the ephemeral key is. Sealing
  // has to stop there, because the encryption key would then depend on public values alone.
  const std::array<std::uint8_t, 32> small_order{};  // the zero point
  const auto envelope = hpke_seal(small_order, kLabel, aad, from_hex("00"), random);
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error(), CryptoError::hpke_failed());
}

}  // namespace
}  // namespace kestrove::core::hpke
