// Sealed envelopes: a short header authenticated with the caller's associated data, then a ciphertext.
//
//   kind 1  01 01 | nonce (24) | ciphertext+tag              plaintext + 42
//   kind 4  01 04 | generation (u32) | nonce (24) | ct+tag   plaintext + 46
//   kind 2  01 02 | encapsulated key (32) | ct+tag (HPKE)    plaintext + 50   (see hpke.h)
//   kind 3  01 03 | generation (u32) | enc (32) | ct+tag     plaintext + 54   (opened only)
//
// The associated data given to the cipher is the header followed by the caller's associated data, which is
// never stored in the envelope. Symmetric kinds use XChaCha20-Poly1305. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::primitives {

inline constexpr std::uint8_t kEnvelopeVersion = 0x01;
inline constexpr std::uint8_t kKindSymmetric = 0x01;
inline constexpr std::uint8_t kKindHpke = 0x02;
inline constexpr std::uint8_t kKindHpkeGen = 0x03;
inline constexpr std::uint8_t kKindSymmetricGen = 0x04;
inline constexpr std::size_t kSymmetricOverhead = 42;
inline constexpr std::size_t kSymmetricGenOverhead = 46;

// Gives the key of a generation, or nullptr when there is none (NoKeyForGeneration).
using KeyChooser = std::function<const SecretKey32*(std::uint32_t generation)>;
// Only `generation` is acceptable, with `key`. `key` must outlive the chooser.
KeyChooser expect_generation(std::uint32_t generation, const SecretKey32& key);
// Generation g takes keys[g - 1]; 0 and generations past the list have no key. `keys` must outlive the chooser.
KeyChooser from_list(std::span<const SecretKey32> keys);

struct OpenedGen {
  SecretBuffer plaintext;
  std::uint32_t generation = 0;
};

Bytes seal(const SecretKey32& key, ByteView aad, ByteView plaintext, RandomSource& random);
Bytes seal_with_nonce(const SecretKey32& key, ByteView aad, std::span<const std::uint8_t, 24> nonce,
                      ByteView plaintext);
Bytes seal_gen(const SecretKey32& key, std::uint32_t generation, ByteView aad, ByteView plaintext,
               RandomSource& random);
// Requires: `out` already holds the header; `full_aad` is header + caller's associated data. Appends the
// nonce, then the ciphertext with its tag.
void seal_body(const SecretKey32& key, ByteView full_aad, std::span<const std::uint8_t, 24> nonce, ByteView plaintext,
               Bytes& out);
Bytes prefixed_aad(ByteView header, ByteView aad);

// Opening checks in this order, and the first failing check names the error: fewer than 2 bytes (Malformed),
// version byte (UnsupportedVersion), kind byte (UnsupportedAlgorithm); for kind 4 fewer than 6 bytes
// (Malformed) and then the generation's key (NoKeyForGeneration, judged before the length so a short envelope
// still names its generation); fewer than 42 / 46 bytes (Malformed); authentication (DecryptFailed).
// Nothing partial is returned: on failure the plaintext buffer has been wiped.
[[nodiscard]] CryptoResult<SecretBuffer> open(const SecretKey32& key, ByteView aad, ByteView envelope);
[[nodiscard]] CryptoResult<OpenedGen> open_gen(const KeyChooser& chooser, ByteView aad, ByteView envelope);

}  // namespace kestrove::core::primitives
