/*
 * Derives a value and two MAC keys from one secret and uses them to hand an account secret to a
 * browser. mac and controleer_mac tie that secret to the browser's public key;
 * verzegel_doorgeefbundel seals the account secret to the same key with HPKE and appends
 * bundel_mac over the result. The message layouts and the associated data have to be rebuilt byte
 * for byte on the other side, so their field order is fixed.
 */
#include "kestrove/core/web.h"

#include <algorithm>

#include <sodium.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

namespace kestrove::core {
namespace {

constexpr std::size_t kKeySize = 32;

// Appends a big-endian u32 count and the bytes: the byte-string field of our records.
template <class Buffer>
void put_string(Buffer& out, ByteView value) {
  // A value of 300 bytes gets the count 00 00 01 2c. Counts keep neighbouring fields from running
  // into each other.
  std::uint8_t count[4];
  store_u32_be(count, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), count, count + 4);
  out.insert(out.end(), value.begin(), value.end());
}

// Writes no count, so it suits only fields of fixed length such as the user id.
template <class Buffer>
void put_raw(Buffer& out, ByteView value) {
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

Doorgeefpas Doorgeefpas::uit_geheim(const SecretKey32& geheim) {
  Doorgeefpas pas;
  // Each derivation has its own label, so the three results are unrelated although they share one
  // input.
  crypto::blake3_derive_key(labels::kWebPas, geheim.view(), pas.pas_);
  pas.mac_sleutel_ = crypto::blake3_derive_key32(labels::kWebMac, geheim.view());
  pas.bundel_sleutel_ = crypto::blake3_derive_key32(labels::kWebBundelSleutel, geheim.view());
  return pas;
}

Mac32 Doorgeefpas::mac(std::span<const std::uint8_t, 32> browser_public) const {
  Bytes message;
  message.reserve(web::kMacBerichtSize);
  put_string(message, as_bytes(labels::kWebMacBericht));
  put_string(message, pas_);
  put_string(message, browser_public);
  return crypto::blake3_keyed(mac_sleutel_.view(), message);
}

CryptoResult<void> Doorgeefpas::controleer_mac(std::span<const std::uint8_t, 32> browser_public,
                                               ByteView received) const {
  // sodium_memcmp reads kKeySize bytes from both sides, so the length is checked first.
  if (received.size() != kKeySize) return std::unexpected(CryptoError::malformed());
  const Mac32 expected = mac(browser_public);
  if (sodium_memcmp(expected.data(), received.data(), kKeySize) != 0) {
    return std::unexpected(CryptoError::not_allowed("doorgeef-MAC klopt niet"));
  }
  return {};
}

Mac32 Doorgeefpas::bundel_mac(std::span<const std::uint8_t, 32> browser_public, const Id16& user,
                              ByteView sealed) const {
  Bytes message;
  message.reserve(4 + labels::kWebBundelMac.size() + 2 * (4 + kKeySize) + user.bytes.size() + 4 + sealed.size());
  // Covering user, browser key and sealed bytes together keeps a bundle from being passed on under
  // another user or browser.
  put_string(message, as_bytes(labels::kWebBundelMac));
  put_string(message, pas_);
  put_string(message, browser_public);
  put_raw(message, user.bytes);
  put_string(message, sealed);
  return crypto::blake3_keyed(bundel_sleutel_.view(), message);
}

namespace web {

Bytes doorgeef_aad(std::span<const std::uint8_t, 32> pas, const Id16& user) {
  Bytes aad;
  aad.reserve(kAadSize);
  put_string(aad, as_bytes(labels::kWebAad));
  put_string(aad, pas);
  put_raw(aad, user.bytes);
  return aad;
}

CryptoResult<Bytes> verzegel_doorgeefbundel(const Doorgeefpas& pas, std::span<const std::uint8_t, 32> browser_public,
                                            const Id16& user, const AccountSecret& secret, RandomSource& random) {
  const SecretBuffer secret_record = account::secret_plaintext(secret);
  SecretBuffer inhoud;
  inhoud.storage().reserve(kInhoudSize);  // final size up front: growth would leave an unwiped copy
  put_string(inhoud.storage(), as_bytes(labels::kWebInhoud));
  put_raw(inhoud.storage(), user.bytes);
  put_string(inhoud.storage(), secret_record.view());

  auto sealed =
      hpke::hpke_seal(browser_public, labels::kWebBundel, doorgeef_aad(pas.pas(), user), inhoud.view(), random);
  if (!sealed) return std::unexpected(sealed.error());
  // Computed before the insert, so it covers the sealed bytes without itself; the result is those
  // bytes followed by the 32-byte MAC.
  const Mac32 bundel_mac = pas.bundel_mac(browser_public, user, *sealed);
  sealed->insert(sealed->end(), bundel_mac.begin(), bundel_mac.end());
  return std::move(*sealed);  // both plaintext buffers wipe themselves on return
}

}  // namespace web
}  // namespace kestrove::core
