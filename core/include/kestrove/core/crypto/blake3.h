// BLAKE3 in its four modes: plain hash, keyed hash, key derivation (a context string, raw ASCII label) and
// extendable output. A thin layer over the reference C implementation. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrove/core/encoding.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::crypto {

std::array<std::uint8_t, 32> blake3(ByteView input);
std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView input);
// derive_key mode: `context` is the raw label text; output of any length.
void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out);
SecretKey32 blake3_derive_key32(std::string_view context, ByteView material);
// Plain-mode extendable output of any length.
void blake3_xof(ByteView input, std::span<std::uint8_t> out);

}  // namespace kestrove::core::crypto
