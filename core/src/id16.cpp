/*
 * Makes random version 4 UUIDs and converts 16-byte ids to and from text. Output is the lower-case
 * hyphenated form; input may use either case. `parse_any_form` also takes bare hex, braces and a
 * URN prefix, and leaves the hyphenated part to `parse_uuid_text`.
 */
#include "kestrove/core/id16.h"

namespace kestrove::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative marks a character that is no hex digit; callers test both digits before they combine
  // them.
  return -1;
}

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Id16 Id16::random(RandomSource& random) {
  Id16 id;
  random.fill(id.bytes);
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string Id16::to_uuid_text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where the
    // parser expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<Id16> Id16::parse_uuid_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Id16 id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    // `i + 1` stays in range and never meets a hyphen: the digit groups are 8, 4, 4, 4 and 12
    // long, all even, and the last pair starts at 34. That also makes exactly 16 bytes.
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

std::optional<Id16> Id16::parse_any_form(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32) {
    Id16 id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
      const int high = hex_value(text[2 * i]);
      const int low = hex_value(text[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_uuid_text(text.substr(1, 36));
  // 9 + 36 = 45 characters; the prefix is compared without regard to ASCII case.
  if (text.size() == kUrnPrefix.size() + 36) {
    for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
      const char c = text[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != kUrnPrefix[i]) return std::nullopt;
    }
    return parse_uuid_text(text.substr(kUrnPrefix.size()));
  }
  // Any other length, or 38 characters without braces, ends here and is refused unless it is 36
  // long.
  return parse_uuid_text(text);
}

}  // namespace kestrove::core
