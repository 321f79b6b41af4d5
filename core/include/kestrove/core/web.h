// Web hand-over ("doorgeven"): passing a signed-in device's account to the web application in a browser.
//
// The device draws a 32-byte hand-over secret and gives it to the browser outside the server (in the address
// fragment). Both sides derive a Doorgeefpas from it: `pas`, the pass identifier sent to the server, and two
// MAC keys that never leave the two ends. The browser deposits an X25519 public key with a MAC made with the
// pass; the device checks that MAC, seals its account secret to the browser's key with HPKE and appends a
// second MAC over the sealed bundle. The server only relays, and cannot swap the key or the bundle unnoticed.
//
// Layouts (lengths big-endian):
//   browser-key MAC message, 113   be32 37 | "kestrove/v1/web-doorgeven/mac-bericht" | be32 32 | pas
//                                   | be32 32 | browser public key
//   bundle associated data, 85      be32 29 | "kestrove/v1/web-doorgeven/aad" | be32 32 | pas | user (16)
//   bundle plaintext, 168           be32 32 | "kestrove/v1/web-doorgeven/inhoud" | user (16) | be32 112
//                                   | account secret plaintext record (112)
//   bundle MAC message              be32 36 | "kestrove/v1/web-doorgeven/bundel-mac" | be32 32 | pas
//                                   | be32 32 | browser public key | user (16) | be32 S | sealed bundle (S)
//   uploaded bundle, 250            kind-2 HPKE envelope of the plaintext (218, info
//                                   "kestrove/v1/web-doorgeven/bundel") | bundle MAC (32)
// Both MACs are BLAKE3 keyed hashes. Pure functions of their arguments and the caller's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrove/core/account.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

using Mac32 = std::array<std::uint8_t, 32>;

class Doorgeefpas {
 public:
  static constexpr std::size_t kGeheimSize = 32;

  // Each field is BLAKE3 derive_key of the hand-over secret, with the contexts "kestrove/v1/web-doorgeven/pas",
  // "…/mac" and "…/bundel-sleutel". The same secret always gives the same pass.
  static Doorgeefpas uit_geheim(const SecretKey32& geheim);

  // The pass identifier, sent to the server as "pas_id". Not secret.
  const std::array<std::uint8_t, 32>& pas() const { return pas_; }

  // The browser-key MAC: keyed BLAKE3 under mac_sleutel of the 113-byte message.
  Mac32 mac(std::span<const std::uint8_t, 32> browser_public) const;
  // Checks the MAC the server relayed (any length): not 32 bytes is Malformed; a mismatch, found by comparing
  // all 32 bytes in constant time, is NotAllowed("doorgeef-MAC klopt niet").
  [[nodiscard]] CryptoResult<void> controleer_mac(std::span<const std::uint8_t, 32> browser_public,
                                                  ByteView received) const;
  // The bundle MAC: keyed BLAKE3 under bundel_sleutel of the bundle MAC message.
  Mac32 bundel_mac(std::span<const std::uint8_t, 32> browser_public, const Id16& user, ByteView sealed) const;

 private:
  Doorgeefpas() = default;

  std::array<std::uint8_t, 32> pas_{};
  SecretKey32 mac_sleutel_;
  SecretKey32 bundel_sleutel_;
};

namespace web {

inline constexpr std::size_t kMacBerichtSize = 113;
inline constexpr std::size_t kAadSize = 85;
inline constexpr std::size_t kInhoudSize = 168;
inline constexpr std::size_t kSealedBundelSize = 218;
inline constexpr std::size_t kBundelSize = 250;

// The bundle's associated data: 85 bytes.
Bytes doorgeef_aad(std::span<const std::uint8_t, 32> pas, const Id16& user);

// Seals the account secret to the browser's key and appends the bundle MAC: 250 bytes. A failure of the HPKE
// sealing (a key it refuses) is returned as it is. Every plaintext buffer is wiped.
[[nodiscard]] CryptoResult<Bytes> verzegel_doorgeefbundel(const Doorgeefpas& pas,
                                                          std::span<const std::uint8_t, 32> browser_public,
                                                          const Id16& user, const AccountSecret& secret,
                                                          RandomSource& random);

}  // namespace web
}  // namespace kestrove::core
