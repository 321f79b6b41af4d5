// Ed25519 with strict verification, and X25519. Pure functions; any thread.
//
// Strict means: a public key that is not a canonical point or has small order, an R of small order, and
// S >= L are refused, and every refusal is CryptoError::BadSignature.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using X25519PublicKey = std::array<std::uint8_t, 32>;

// Ed25519 keys are held as their 32-byte seed.
Ed25519PublicKey ed25519_public_key(const SecretKey32& seed);
Ed25519Signature ed25519_sign(const SecretKey32& seed, ByteView message);
[[nodiscard]] CryptoResult<void> ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                                                std::span<const std::uint8_t, 64> signature);

// X25519 (RFC 7748). The secret is 32 random bytes, clamped by the function.
X25519PublicKey x25519_public_key(const SecretKey32& secret);
// The shared secret; an all-zero result (a small-order peer key) is refused with HpkeFailed.
[[nodiscard]] CryptoResult<SecretKey32> x25519(const SecretKey32& secret, std::span<const std::uint8_t, 32> peer);

}  // namespace kestrove::core::crypto
