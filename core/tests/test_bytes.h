// Small helpers for byte-level tests: hex in and out, and the damaged forms a decoder must refuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : hex) {
    const int v = value(c);
    if (v < 0) continue;  // lets tables wrap long values with spaces
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

template <class Range>
std::string to_hex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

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
