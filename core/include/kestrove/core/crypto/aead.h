// The two AEADs: XChaCha20-Poly1305 (24-byte nonce, the symmetric envelopes and chunks) and
// ChaCha20-Poly1305 IETF (12-byte nonce, inside HPKE). Ciphertexts carry a 16-byte tag at the end.
// They write into caller-supplied buffers, so a sealing path allocates its output once.
#pragma once

#include <cstdint>
#include <span>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::crypto {

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kIetfNonceSize = 12;

// Requires: out.size() == plaintext.size() + 16. Plaintexts over 256 GiB are a programming error.
void xchacha20poly1305_encrypt(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce, ByteView aad,
                               ByteView plaintext, std::span<std::uint8_t> out);
// Requires: out.size() == ciphertext.size() - 16, ciphertext.size() >= 16. DecryptFailed on a bad tag
// (out is then zeroed).
[[nodiscard]] CryptoResult<void> xchacha20poly1305_decrypt(const SecretKey32& key,
                                                           std::span<const std::uint8_t, 24> nonce, ByteView aad,
                                                           ByteView ciphertext, std::span<std::uint8_t> out);

void chacha20poly1305_encrypt(const SecretKey32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                              ByteView plaintext, std::span<std::uint8_t> out);
[[nodiscard]] CryptoResult<void> chacha20poly1305_decrypt(const SecretKey32& key,
                                                          std::span<const std::uint8_t, 12> nonce, ByteView aad,
                                                          ByteView ciphertext, std::span<std::uint8_t> out);

}  // namespace kestrove::core::crypto
