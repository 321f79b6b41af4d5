// HPKE (RFC 9180) base mode, single shot, suite DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / ChaCha20-Poly1305,
// our own composition over libsodium; and the HPKE envelope kinds 2 and 3 (layout in seal.h).
// The information string is the caller's raw label. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::hpke {

// The RFC 9180 building blocks, exposed so the published test values can be checked.
struct SenderContext {
  std::array<std::uint8_t, 32> enc{};  // the encapsulated key
  SecretKey32 shared_secret;
  SecretKey32 key;
  std::array<std::uint8_t, 12> base_nonce{};
};
// DeriveKeyPair(ikm) of DHKEM(X25519): the secret key.
SecretKey32 derive_key_pair(ByteView ikm);
// SetupBaseS with a given ephemeral secret (tests) — production draws it from `random` in hpke_seal.
[[nodiscard]] CryptoResult<SenderContext> setup_base_sender(std::span<const std::uint8_t, 32> recipient_public,
                                                            ByteView info, const SecretKey32& ephemeral_secret);

// Gives the X25519 secret of generation g (kind 3), or nullptr.
using SecretChooser = primitives::KeyChooser;

// A kind-2 envelope. The ephemeral secret is DeriveKeyPair of 32 bytes drawn from `random`, so a replayed
// source reproduces an envelope. A recipient key of small order (all-zero DH output) gives HpkeFailed.
[[nodiscard]] CryptoResult<Bytes> hpke_seal(std::span<const std::uint8_t, 32> recipient_public, std::string_view info,
                                            ByteView aad, ByteView plaintext, RandomSource& random);
[[nodiscard]] CryptoResult<SecretBuffer> hpke_open(const SecretKey32& recipient_secret, std::string_view info,
                                                   ByteView aad, ByteView envelope);
[[nodiscard]] CryptoResult<primitives::OpenedGen> hpke_open_gen(const SecretChooser& chooser, std::string_view info,
                                                                ByteView aad, ByteView envelope);
// The single-shot open of the bytes after the header; `full_aad` is header + caller's associated data.
// Fewer than 48 bytes is Malformed; a failed decapsulation (small-order encapsulated key) or authentication
// is DecryptFailed. Kind 3 checks as kind 4 (seal.h), then opens here with the 6-byte header.
[[nodiscard]] CryptoResult<SecretBuffer> open_body(const SecretKey32& recipient_secret, std::string_view info,
                                                   ByteView full_aad, ByteView body);
[[nodiscard]] CryptoResult<std::uint32_t> peek_hpke_generation(ByteView envelope);

}  // namespace kestrove::core::hpke
