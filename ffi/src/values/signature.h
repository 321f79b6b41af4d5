// Compile-time fingerprints of boundary types and operation signatures, from which the interface checksums are
// derived: FNV-1a over the parts, so that changing any part of a signature changes its fingerprint.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrove::ffi::values {

constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

constexpr std::uint32_t fnv(std::uint32_t hash, std::string_view text) {
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  // A separator, so that ("ab", "c") and ("a", "bc") differ.
  hash ^= 0xFFu;
  hash *= kFnvPrime;
  return hash;
}

constexpr std::uint32_t fnv(std::uint32_t hash, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    hash ^= (value >> shift) & 0xFFu;
    hash *= kFnvPrime;
  }
  return hash;
}

constexpr std::uint32_t sig(std::string_view name) { return fnv(kFnvOffset, name); }
constexpr std::uint32_t sig(std::string_view name, std::uint32_t inner) { return fnv(fnv(kFnvOffset, name), inner); }

}  // namespace kestrove::ffi::values
