// BLAKE3 in its four modes: plain hash, keyed hash, key derivation (a context string, raw ASCII label) and
// extendable output. A thin layer over the reference C implementation. Pure functions; any thread.
// Blake3Hasher hashes input that arrives in pieces.
#pragma once

#include <array>
#include <cstddef>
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

// Incremental BLAKE3: feed the input in any number of pieces, then read the hash; the result equals the
// one-shot function of the same mode over all pieces joined. Its state is derived from the key and the input,
// so it is wiped when the hasher is destroyed or moved from. A value for one thread at a time.
class Blake3Hasher {
 public:
  // Plain mode.
  Blake3Hasher();
  // Keyed mode.
  static Blake3Hasher keyed(std::span<const std::uint8_t, 32> key);
  // derive_key mode with `context` as the raw label text.
  static Blake3Hasher derive_key(std::string_view context);

  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  Blake3Hasher(Blake3Hasher&& other) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&& other) noexcept;

  Blake3Hasher& update(ByteView input);
  // Output of any length; the hasher may go on taking input afterwards (the output covers what came so far).
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, 32> finalize() const;

 private:
  struct Uninitialised {};
  explicit Blake3Hasher(Uninitialised) {}
  void* state();
  const void* state() const;

  // The C library's hasher, kept opaque so its header stays out of ours; the source checks that it fits.
  static constexpr std::size_t kStateSize = 1912;
  alignas(8) std::array<std::byte, kStateSize> state_{};
};

}  // namespace kestrove::core::crypto
