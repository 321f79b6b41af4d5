// Sealed envelopes: sizes, nonces and generations of sealing, and the order in which opening checks an
// envelope, the same table for all four kinds. Kind 3 is never sealed by the system; the tests build it from
// the HPKE building blocks to open it.
#include "kestrove/core/primitives/seal.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/primitives/hpke.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core::primitives {
namespace {

using test::drop_last;
using test::from_hex;
using test::with_byte;

SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return SecretKey32::from(raw);
}

// The error's text, or "geopend": compared as text so a failing row prints what it got.
std::string describe(const std::optional<CryptoError>& error) { return error ? error->message() : "geopend"; }

std::vector<std::uint8_t> first_bytes(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// --- Sealing -----------------------------------------------------------------------------------------------------

TEST(SealEnvelope, EmptyPlaintextGivesA42ByteEnvelopeThatOpens) {
  test::FixedRandom random;
  const auto key = key_of(0x11);
  const Bytes envelope = seal(key, from_hex("aa"), {}, random);
  ASSERT_EQ(envelope.size(), 42u);
  const auto opened = open(key, from_hex("aa"), envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(SealEnvelope, SealsPlaintextWithTheDrawnNonceAndOpensIt) {
  const std::vector<std::uint8_t> nonce(24, 0x4e);
  test::FixedRandom random(nonce);
  const auto key = key_of(0x11);
  const auto plaintext = from_hex("00112233445566778899");
  const Bytes envelope = seal(key, from_hex("aabbcc"), plaintext, random);
  ASSERT_EQ(envelope.size(), plaintext.size() + kSymmetricOverhead);
  EXPECT_EQ(first_bytes(envelope, 2), from_hex("0101"));
  EXPECT_EQ(std::vector<std::uint8_t>(envelope.begin() + 2, envelope.begin() + 26), nonce);
  // The same nonce given explicitly gives the same bytes: seal is seal_with_nonce with a drawn nonce.
  EXPECT_EQ(seal_with_nonce(key, from_hex("aabbcc"), std::span<const std::uint8_t, 24>(nonce.data(), 24), plaintext),
            envelope);
  const auto opened = open(key, from_hex("aabbcc"), envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->view(), plaintext));
  EXPECT_EQ(open(key_of(0x12), from_hex("aabbcc"), envelope).error(), CryptoError::decrypt_failed());
}

TEST(SealEnvelope, TwoSealsOfOnePlaintextDiffer) {
  test::FixedRandom random;
  const auto key = key_of(0x11);
  EXPECT_NE(seal(key, {}, from_hex("00"), random), seal(key, {}, from_hex("00"), random));
}

TEST(SealEnvelope, GenerationEnvelopeCarriesAndReturnsItsGeneration) {
  test::FixedRandom random;
  const auto key = key_of(0x21);
  const auto plaintext = from_hex("0a0b0c");
  const Bytes envelope = seal_gen(key, 0x01020304, from_hex("ff"), plaintext, random);
  ASSERT_EQ(envelope.size(), plaintext.size() + kSymmetricGenOverhead);
  EXPECT_EQ(first_bytes(envelope, 6), from_hex("0104 01020304"));
  const auto opened = open_gen(expect_generation(0x01020304, key), from_hex("ff"), envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->generation, 0x01020304u);
  EXPECT_TRUE(std::ranges::equal(opened->plaintext.view(), plaintext));
  EXPECT_EQ(open_gen(expect_generation(7, key), from_hex("ff"), envelope).error(),
            CryptoError::no_key_for_generation(0x01020304));
}

TEST(SealEnvelope, ListChooserTakesEntryGenerationMinusOne) {
  const std::array<SecretKey32, 2> keys{key_of(1), key_of(2)};
  const KeyChooser chooser = from_list(keys);
  EXPECT_EQ(chooser(0), nullptr);
  EXPECT_EQ(chooser(1), &keys[0]);
  EXPECT_EQ(chooser(2), &keys[1]);
  EXPECT_EQ(chooser(3), nullptr);
  EXPECT_EQ(chooser(0xffffffff), nullptr);
}

// --- Opening: the check order of every kind ----------------------------------------------------------------------

enum class Opener { Symmetric, SymmetricGen, Hpke, HpkeGen };

// Builds a kind-3 envelope the way a peer seals one: header 01 03 generation, then a single-shot HPKE
// exchange whose associated data is the header followed by the caller's.
Bytes seal_kind3(std::span<const std::uint8_t, 32> recipient, std::string_view info, ByteView aad, ByteView plaintext,
                 std::uint32_t generation) {
  const SecretKey32 ephemeral = hpke::derive_key_pair(from_hex("e0e1e2"));
  const auto context = hpke::setup_base_sender(recipient, as_bytes(info), ephemeral);
  EXPECT_TRUE(context.has_value());
  Bytes out{kEnvelopeVersion, kKindHpkeGen, 0, 0, 0, 0};
  store_u32_be(out.data() + 2, generation);
  const Bytes full_aad = prefixed_aad(out, aad);
  out.insert(out.end(), context->enc.begin(), context->enc.end());
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + crypto::kAeadTagSize);
  crypto::chacha20poly1305_encrypt(context->key, context->base_nonce, full_aad, plaintext, std::span(out).subspan(at));
  return out;
}

class SealEnvelopeCheckOrder : public ::testing::Test {
 protected:
  static constexpr std::string_view kInfo = "kestrove/v1/append-node-key";

  // Opens `envelope` with the opener of one kind; nullopt when it opens to the expected plaintext.
  std::optional<CryptoError> open_as(Opener opener, const std::vector<std::uint8_t>& envelope,
                                     ByteView caller_aad) const {
    CryptoResult<SecretBuffer> plaintext = std::unexpected(CryptoError::malformed());
    switch (opener) {
      case Opener::Symmetric:
        plaintext = open(key, caller_aad, envelope);
        break;
      case Opener::SymmetricGen:
      case Opener::HpkeGen: {
        // Both generations map to the same key, so a changed generation fails only through the header.
        const std::array<const SecretKey32*, 2> list{opener == Opener::SymmetricGen ? &key : &secret,
                                                     opener == Opener::SymmetricGen ? &key : &secret};
        const KeyChooser chooser = [&list](std::uint32_t g) -> const SecretKey32* {
          return g == 0 || g > list.size() ? nullptr : list[g - 1];
        };
        auto opened = opener == Opener::SymmetricGen ? open_gen(chooser, caller_aad, envelope)
                                                     : hpke::hpke_open_gen(chooser, kInfo, caller_aad, envelope);
        if (!opened) return opened.error();
        EXPECT_EQ(opened->generation, 1u);
        plaintext = std::move(opened->plaintext);
        break;
      }
      case Opener::Hpke:
        plaintext = hpke::hpke_open(secret, kInfo, caller_aad, envelope);
        break;
    }
    if (!plaintext) return plaintext.error();
    EXPECT_TRUE(std::ranges::equal(plaintext->view(), kPlaintext));
    return std::nullopt;
  }

  const std::vector<std::uint8_t> kPlaintext = from_hex("706c61696e");
  const std::vector<std::uint8_t> aad = from_hex("c0c1c2c3");
  SecretKey32 key = key_of(0x33);
  SecretKey32 secret = hpke::derive_key_pair(from_hex("5e"));
  crypto::X25519PublicKey recipient = crypto::x25519_public_key(secret);
  test::FixedRandom random;
};

TEST_F(SealEnvelopeCheckOrder, EveryKindRefusesEachFaultWithTheErrorOfTheFirstFailingCheck) {
  const Bytes kind1 = seal(key, aad, kPlaintext, random);
  const Bytes kind4 = seal_gen(key, 1, aad, kPlaintext, random);
  const auto sealed2 = hpke::hpke_seal(recipient, kInfo, aad, kPlaintext, random);
  ASSERT_TRUE(sealed2.has_value());
  const Bytes kind2 = *sealed2;
  const Bytes kind3 = seal_kind3(recipient, kInfo, aad, kPlaintext, 1);
  ASSERT_EQ(kind1.size(), kPlaintext.size() + 42);
  ASSERT_EQ(kind4.size(), kPlaintext.size() + 46);
  ASSERT_EQ(kind2.size(), kPlaintext.size() + 50);
  ASSERT_EQ(kind3.size(), kPlaintext.size() + 54);

  // A kind-1 body framed as kind 4: a valid ciphertext under the right key, but for another header.
  Bytes reframed = {0x01, 0x04, 0, 0, 0, 1};
  reframed.insert(reframed.end(), kind1.begin() + 2, kind1.end());
  // The published encapsulated key replaced by the zero point: the decapsulation fails.
  Bytes zero_enc2 = kind2;
  std::fill(zero_enc2.begin() + 2, zero_enc2.begin() + 34, 0);
  Bytes zero_enc3 = kind3;
  std::fill(zero_enc3.begin() + 6, zero_enc3.begin() + 38, 0);

  const std::vector<std::uint8_t> changed_aad = with_byte(aad, 3, 0xff);
  const auto malformed = CryptoError::malformed();
  const auto decrypt_failed = CryptoError::decrypt_failed();
  const auto no_key = CryptoError::no_key_for_generation;
  const auto version = CryptoError::unsupported_version;
  const auto algorithm = CryptoError::unsupported_algorithm;

  struct Case {
    std::string_view name;
    Opener opener;
    std::vector<std::uint8_t> envelope;
    std::optional<CryptoError> expected;
    bool other_aad = false;
  };
  const Case cases[] = {
      // Kind 1.
      {"1: sealed", Opener::Symmetric, kind1, std::nullopt},
      {"1: empty", Opener::Symmetric, {}, malformed},
      {"1: one byte", Opener::Symmetric, {0x01}, malformed},
      {"1: version 2", Opener::Symmetric, with_byte(kind1, 0, 0x02), version(2)},
      {"1: version 0, short", Opener::Symmetric, {0x00, 0x01}, version(0)},
      {"1: kind 4 envelope", Opener::Symmetric, kind4, algorithm(4)},
      {"1: kind 2 byte, short", Opener::Symmetric, {0x01, 0x02}, algorithm(2)},
      {"1: header only", Opener::Symmetric, {0x01, 0x01}, malformed},
      {"1: 41 bytes", Opener::Symmetric, with_byte(with_byte(Bytes(41, 0x00), 0, 0x01), 1, 0x01), malformed},
      {"1: one byte short", Opener::Symmetric, drop_last(kind1, 1), decrypt_failed},
      {"1: nonce byte changed", Opener::Symmetric, test::flip_bit(kind1, 2), decrypt_failed},
      {"1: tag byte changed", Opener::Symmetric, test::flip_bit(kind1, kind1.size() - 1), decrypt_failed},
      {"1: other aad", Opener::Symmetric, kind1, decrypt_failed, true},
      // Kind 4.
      {"4: sealed", Opener::SymmetricGen, kind4, std::nullopt},
      {"4: one byte", Opener::SymmetricGen, {0x01}, malformed},
      {"4: version 2", Opener::SymmetricGen, with_byte(kind4, 0, 0x02), version(2)},
      {"4: kind 1 envelope", Opener::SymmetricGen, kind1, algorithm(1)},
      {"4: five bytes", Opener::SymmetricGen, from_hex("0104000000"), malformed},
      {"4: generation 3, header only", Opener::SymmetricGen, from_hex("010400000003"), no_key(3)},
      {"4: generation 3", Opener::SymmetricGen, with_byte(kind4, 5, 3), no_key(3)},
      {"4: generation 0", Opener::SymmetricGen, with_byte(kind4, 5, 0), no_key(0)},
      {"4: generation 1, header only", Opener::SymmetricGen, from_hex("010400000001"), malformed},
      {"4: 45 bytes", Opener::SymmetricGen, first_bytes(kind4, 45), malformed},
      {"4: generation changed to 2", Opener::SymmetricGen, with_byte(kind4, 5, 2), decrypt_failed},
      {"4: kind-1 body reframed", Opener::SymmetricGen, reframed, decrypt_failed},
      {"4: ciphertext byte changed", Opener::SymmetricGen, test::flip_bit(kind4, 30), decrypt_failed},
      {"4: other aad", Opener::SymmetricGen, kind4, decrypt_failed, true},
      // Kind 2.
      {"2: sealed", Opener::Hpke, kind2, std::nullopt},
      {"2: empty", Opener::Hpke, {}, malformed},
      {"2: version 3", Opener::Hpke, with_byte(kind2, 0, 0x03), version(3)},
      {"2: kind 3 envelope", Opener::Hpke, kind3, algorithm(3)},
      {"2: kind 1 envelope", Opener::Hpke, kind1, algorithm(1)},
      {"2: header only", Opener::Hpke, {0x01, 0x02}, malformed},
      {"2: 49 bytes", Opener::Hpke, first_bytes(kind2, 49), malformed},
      {"2: encapsulated key changed", Opener::Hpke, test::flip_bit(kind2, 2), decrypt_failed},
      {"2: encapsulated key of small order", Opener::Hpke, zero_enc2, decrypt_failed},
      {"2: tag byte changed", Opener::Hpke, test::flip_bit(kind2, kind2.size() - 1), decrypt_failed},
      {"2: other aad", Opener::Hpke, kind2, decrypt_failed, true},
      // Kind 3.
      {"3: built", Opener::HpkeGen, kind3, std::nullopt},
      {"3: one byte", Opener::HpkeGen, {0x01}, malformed},
      {"3: version 0", Opener::HpkeGen, with_byte(kind3, 0, 0x00), version(0)},
      {"3: kind 2 envelope", Opener::HpkeGen, kind2, algorithm(2)},
      {"3: five bytes", Opener::HpkeGen, from_hex("0103000000"), malformed},
      {"3: generation 0", Opener::HpkeGen, with_byte(kind3, 5, 0), no_key(0)},
      {"3: generation 3, header only", Opener::HpkeGen, from_hex("010300000003"), no_key(3)},
      {"3: generation 1, header only", Opener::HpkeGen, from_hex("010300000001"), malformed},
      {"3: 53 bytes", Opener::HpkeGen, first_bytes(kind3, 53), malformed},
      {"3: generation changed to 2", Opener::HpkeGen, with_byte(kind3, 5, 2), decrypt_failed},
      {"3: encapsulated key of small order", Opener::HpkeGen, zero_enc3, decrypt_failed},
      {"3: ciphertext byte changed", Opener::HpkeGen, test::flip_bit(kind3, 38), decrypt_failed},
      {"3: other aad", Opener::HpkeGen, kind3, decrypt_failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(open_as(c.opener, c.envelope, c.other_aad ? ByteView{changed_aad} : ByteView{aad})),
              describe(c.expected));
  }
}

TEST_F(SealEnvelopeCheckOrder, ChangedHeaderOrAadByteReadsOntcijferenMislukt) {
  const Bytes kind4 = seal_gen(key, 1, aad, kPlaintext, random);
  const auto kind2 = hpke::hpke_seal(recipient, kInfo, aad, kPlaintext, random);
  ASSERT_TRUE(kind2.has_value());
  for (std::size_t i = 0; i < aad.size(); ++i) {
    SCOPED_TRACE(i);
    const auto other = test::flip_bit(aad, i);
    EXPECT_EQ(open(key, other, seal(key, aad, kPlaintext, random)).error().message(), "ontcijferen mislukt");
    EXPECT_EQ(hpke::hpke_open(secret, kInfo, other, *kind2).error().message(), "ontcijferen mislukt");
  }
  EXPECT_EQ(open_gen(from_list(std::span(&key, 1)), aad, with_byte(kind4, 2, 0x80)).error().message(),
            "onbekende generatie 2147483649");
  const std::array<SecretKey32, 2> same_key_twice{key.clone(), key.clone()};
  EXPECT_EQ(open_gen(from_list(same_key_twice), aad, with_byte(kind4, 5, 2)).error().message(), "ontcijferen mislukt");
}

TEST_F(SealEnvelopeCheckOrder, PeekReadsTheGenerationOfAKind3EnvelopeOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> envelope;
    CryptoResult<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"built", seal_kind3(recipient, kInfo, aad, kPlaintext, 0x0a0b0c0d), 0x0a0b0c0d},
      {"header only", from_hex("010300000007"), 7},
      {"empty", {}, std::unexpected(CryptoError::malformed())},
      {"one byte", {0x01}, std::unexpected(CryptoError::malformed())},
      {"version 2", from_hex("020300000007"), std::unexpected(CryptoError::unsupported_version(2))},
      {"kind 2", from_hex("010200000007"), std::unexpected(CryptoError::unsupported_algorithm(2))},
      {"kind 4", from_hex("010400000007"), std::unexpected(CryptoError::unsupported_algorithm(4))},
      {"five bytes", from_hex("0103000000"), std::unexpected(CryptoError::malformed())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peeked = hpke::peek_hpke_generation(c.envelope);
    ASSERT_EQ(peeked.has_value(), c.expected.has_value());
    if (peeked) {
      EXPECT_EQ(*peeked, *c.expected);
    } else {
      EXPECT_EQ(peeked.error().message(), c.expected.error().message());
    }
  }
}

}  // namespace
}  // namespace kestrove::core::primitives
