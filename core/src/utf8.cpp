#include "kestrove/core/utf8.h"

namespace kestrove::core::utf8 {

Sequence next(std::string_view rest) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Sequence{lead, 1, true};
  // The lead byte fixes the length, the value's first bits and the range of the second byte; that range is
  // what shuts out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Sequence{kReplacement, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Invariant: bytes 0..i-1 are a prefix of some well-formed sequence, so they are one maximal subpart.
    if (i == rest.size()) return Sequence{kReplacement, i, false};
    const std::uint8_t b = byte(i);
    if (b < low || b > high) return Sequence{kReplacement, i, false};
    value = (value << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return Sequence{value, length, true};
}

std::size_t decode_one(std::string_view rest, char32_t& out) {
  if (rest.empty()) return 0;
  const Sequence s = next(rest);
  if (!s.well_formed) return 0;
  out = s.value;
  return s.length;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    const Sequence s = next(text);
    if (!s.well_formed) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence s = next(bytes);
    if (s.well_formed) {
      text.append(bytes.substr(0, s.length));
    } else {
      append(text, kReplacement);
    }
    bytes.remove_prefix(s.length);
  }
  return text;
}

}  // namespace kestrove::core::utf8
