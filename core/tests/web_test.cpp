/*
 * Pins down the byte layouts and refusals of handing an account secret to a browser. One fixed
 * hand-over secret gives a Doorgeefpas, which yields the pass and makes two MACs: one over the
 * browser's public key and one over the sealed bundle. The bundle is sealed to that key with HPKE,
 * with the pass and the user id as associated data, and its MAC follows the sealed part. Expected
 * values come from published keys and from b3sum, so an error shared by the making and the
 * checking code still shows.
 */
#include "kestrove/core/web.h"

#include <string>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::flip_bit;
using test::from_hex;
using test::plus_byte;
using test::to_hex;

// RFC 7748 section 6.1: Bob's key pair stands in for the browser's.
constexpr std::string_view kBrowserSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr std::string_view kBrowserPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Computed independently with b3sum (--derive-key, --keyed) over the hand-over secret 20 21 … 3f.
constexpr std::string_view kPas = "388786490586897366c485dd2482dbf1bef40657c0dbb651ac36789edbde40fc";
// The key behind the bundle MAC; the bundle test uses it to recompute that MAC without
// Doorgeefpas.
constexpr std::string_view kBundelSleutel = "8c34ea0fb8ec2466892d5d1320d27fb3d349591143698361ecd634cd8d5f0d11";
constexpr std::string_view kBrowserMac = "8f0098526d7d8aba59ea17556e4ee7dfde632a4c4000c2b8f86383d3559c2ba5";

// `hex` must give 32 bytes: the span states that length and does not compare it with the vector's.
SecretKey32 web_key_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  return SecretKey32::from(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// More than 32 bytes would be copied past the end of `out`; fewer leave zeros at its tail.
std::array<std::uint8_t, 32> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The bytes run from 0x20 to 0x20 + 31 = 0x3f. Change one and the three b3sum constants above must
// be computed again.
SecretKey32 geheim() {
  SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key.fill()[i] = static_cast<std::uint8_t>(0x20 + i);
  return key;
}

Id16 user() {
  Id16 value;
  for (std::size_t i = 0; i < 16; ++i) value.bytes[i] = static_cast<std::uint8_t>(i);
  return value;
}

AccountSecret account_secret() {
  return AccountSecret::from_parts(web_key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"),
                                   web_key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

TEST(Doorgeefpas, DerivesTheKnownPassFromTheSecret) {
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  EXPECT_EQ(to_hex(pas.pas()), kPas);
  EXPECT_EQ(to_hex(Doorgeefpas::uit_geheim(geheim()).pas()), kPas);
  // The MAC keys are checked through what they make: the browser-key MAC here, the bundle MAC below.
  EXPECT_EQ(to_hex(pas.mac(array_from_hex(kBrowserPublic))), kBrowserMac);

  SecretKey32 other = geheim();
  // The last byte goes from 3f to 3e, so a derivation that left out the end of the secret would
  // fail here.
  other.fill()[31] ^= 1;
  EXPECT_NE(to_hex(Doorgeefpas::uit_geheim(other).pas()), kPas);
}

TEST(Doorgeefpas, ChecksTheBrowserMac) {
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  const auto browser = array_from_hex(kBrowserPublic);
  const Bytes good = from_hex(kBrowserMac);
  EXPECT_TRUE(pas.controleer_mac(browser, good).has_value());

  auto other_browser = browser;
  other_browser[0] ^= 1;
  const Mac32 other_mac = pas.mac(other_browser);
  struct Case {
    std::string_view name;
    std::array<std::uint8_t, 32> browser;
    Bytes mac;
    CryptoError expected;
  };
  // A wrong length is malformed input; a right length with the wrong content is a refusal. The
  // 31-byte case is a prefix of the good MAC and the 33-byte case starts with it, so nothing but
  // the length can be at fault.
  const auto mismatch = CryptoError::not_allowed("doorgeef-MAC klopt niet");
  const Case cases[] = {
      {"31 bytes", browser, Bytes(good.begin(), good.begin() + 31), CryptoError::malformed()},
      {"33 bytes", browser, plus_byte(good, 0), CryptoError::malformed()},
      {"empty", browser, {}, CryptoError::malformed()},
      {"last bit changed", browser, flip_bit(good, 31), mismatch},
      {"first bit changed", browser, flip_bit(good, 0), mismatch},
      {"the right MAC of another key", browser, Bytes(other_mac.begin(), other_mac.end()), mismatch},
      {"this MAC for another key", other_browser, good, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = pas.controleer_mac(c.browser, c.mac);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.expected);
  }
  EXPECT_EQ(mismatch.message(), "niet toegestaan: doorgeef-MAC klopt niet");
}

TEST(DoorgeefAad, IsTheKnownEightyFiveBytes) {
  // Counts are four bytes, big-endian: 4 + 29 for the label, 4 + 32 for the pass and 16 for the
  // user id, which has a fixed size and no count, make 85.
  const Bytes aad = web::doorgeef_aad(array_from_hex(kPas), user());
  ASSERT_EQ(aad.size(), web::kAadSize);
  EXPECT_EQ(to_hex(aad), "0000001d" + to_hex(as_bytes("kestrove/v1/web-doorgeven/aad")) + "00000020" +
                             std::string(kPas) + "000102030405060708090a0b0c0d0e0f");
}

// What the web application does with the upload: check the MAC with bundel_sleutel, open the envelope with
// its secret, and read the account secret out of the record.
TEST(Doorgeefbundel, IsTwoHundredFiftyBytesThatTheBrowserChecksAndOpens) {
  test::FixedRandom random;
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  const auto browser = array_from_hex(kBrowserPublic);
  auto bundle = web::verzegel_doorgeefbundel(pas, browser, user(), account_secret(), random);
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->size(), web::kBundelSize);
  const ByteView sealed = ByteView(*bundle).first(web::kSealedBundelSize);
  const ByteView mac = ByteView(*bundle).subspan(web::kSealedBundelSize);
  EXPECT_EQ(sealed[0], 0x01);
  EXPECT_EQ(sealed[1], 0x02);

  // The bundle MAC, recomputed from its layout with the independently known key.
  Bytes message = from_hex("00000024");
  const auto label = as_bytes("kestrove/v1/web-doorgeven/bundel-mac");
  message.insert(message.end(), label.begin(), label.end());
  // The pass and the browser key carry a count of 0x20 = 32 and the user id carries none. The last
  // part counts the sealed bytes that follow it, 0xda = 218; with the 32-byte MAC that makes the
  // bundle's 250.
  for (const auto& part : {"00000020" + std::string(kPas), "00000020" + std::string(kBrowserPublic),
                           std::string("000102030405060708090a0b0c0d0e0f"), std::string("000000da")}) {
    const Bytes bytes = from_hex(part);
    message.insert(message.end(), bytes.begin(), bytes.end());
  }
  message.insert(message.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(to_hex(crypto::blake3_keyed(array_from_hex(kBundelSleutel), message)), to_hex(mac));
  EXPECT_EQ(to_hex(pas.bundel_mac(browser, user(), sealed)), to_hex(mac));

  // HPKE authenticates the associated data, so opening also proves that the bundle was sealed for
  // this pass and this user.
  auto opened =
      hpke::hpke_open(web_key_from_hex(kBrowserSecret), labels::kWebBundel, web::doorgeef_aad(pas.pas(), user()), sealed);
  ASSERT_TRUE(opened.has_value());
  // 4 + 32 for the label, 16 for the user id and 4 + 112 for the account secret: 168 bytes.
  ASSERT_EQ(opened->size(), web::kInhoudSize);
  const SecretBuffer expected_secret = account::secret_plaintext(account_secret());
  EXPECT_EQ(to_hex(opened->view()), "00000020" + to_hex(as_bytes("kestrove/v1/web-doorgeven/inhoud")) +
                                        "000102030405060708090a0b0c0d0e0f" + "00000070" +
                                        to_hex(expected_secret.view()));
}

TEST(Doorgeefbundel, AnyChangedByteOfTheSealedPartBreaksTheMac) {
  test::FixedRandom random;
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  const auto browser = array_from_hex(kBrowserPublic);
  auto bundle = web::verzegel_doorgeefbundel(pas, browser, user(), account_secret(), random);
  ASSERT_TRUE(bundle.has_value());
  const Bytes sealed(bundle->begin(), bundle->begin() + web::kSealedBundelSize);
  const Mac32 mac = pas.bundel_mac(browser, user(), sealed);
  // flip_bit works on its own copy, so each round starts from the unchanged sealed part and
  // differs from it in one bit.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_NE(pas.bundel_mac(browser, user(), flip_bit(sealed, at)), mac);
  }
  Id16 other_user = user();
  other_user.bytes[15] ^= 1;
  EXPECT_NE(pas.bundel_mac(browser, other_user, sealed), mac);
}

TEST(Doorgeefbundel, TwoSealingsDiffer) {
  test::FixedRandom random;
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  const auto browser = array_from_hex(kBrowserPublic);
  auto first = web::verzegel_doorgeefbundel(pas, browser, user(), account_secret(), random);
  auto second = web::verzegel_doorgeefbundel(pas, browser, user(), account_secret(), random);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Pass, browser, user and secret are the same both times, so a difference can come only from the
  // draws on `random`.
  EXPECT_NE(*first, *second);
}

TEST(Doorgeefbundel, ASmallOrderBrowserKeyIsRefusedByHpke) {
  test::FixedRandom random;
  const Doorgeefpas pas = Doorgeefpas::uit_geheim(geheim());
  // X25519 with a small-order point gives an all-zero shared secret whatever the private key, so
  // sealing to it would protect nothing; the failure must reach the caller as an error value.
  const std::array<std::uint8_t, 32> zero_point{};
  const auto bundle = web::verzegel_doorgeefbundel(pas, zero_point, user(), account_secret(), random);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error(), CryptoError::hpke_failed());
}

}  // namespace
}  // namespace kestrove::core
