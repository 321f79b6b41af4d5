// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869). HKDF is our own composition over HMAC-SHA256.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrove/core/encoding.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(ByteView message);
Digest32 hmac_sha256(ByteView key, ByteView message);

// HKDF-Extract. An empty salt is the standard salt of 32 zero bytes.
SecretKey32 hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand into `out`. Requires: out.size() <= 255 * 32 (a programming error otherwise).
void hkdf_expand(const SecretKey32& prk, ByteView info, std::span<std::uint8_t> out);
// The system's usual derivation: extract without salt over `ikm`, expand 32 bytes with `info` (a raw label).
SecretKey32 hkdf_derive32(ByteView ikm, std::string_view info);

}  // namespace kestrove::core::crypto
