// Small helpers for byte-level tests: hex in and out (kestrove/test/hex.h), and the damaged forms a decoder must
// refuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/test/hex.h"

namespace kestrove::test {

inline std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

inline std::vector<std::uint8_t> flip_bit(std::vector<std::uint8_t> bytes, std::size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

inline std::vector<std::uint8_t> drop_last(std::vector<std::uint8_t> bytes, std::size_t n) {
  // erase, not resize: resize's growth path is compiled in too, and GCC 12 then warns about a bound it
  // cannot see is never reached.
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(std::min(n, bytes.size())), bytes.end());
  return bytes;
}

inline std::vector<std::uint8_t> plus_byte(std::vector<std::uint8_t> bytes, std::uint8_t value) {
  bytes.push_back(value);
  return bytes;
}

}  // namespace kestrove::test
