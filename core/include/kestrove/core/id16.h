// Id16: the 16 bytes of a UUID naming a user, writer, folder, node, link or operation. In records it is
// written raw; it orders byte by byte from the first byte, so maps keyed by it iterate in that order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/core/random.h"

namespace kestrove::core {

struct Id16 {
  std::array<std::uint8_t, 16> bytes{};

  static Id16 from(std::span<const std::uint8_t, 16> raw) {
    Id16 id;
    std::copy(raw.begin(), raw.end(), id.bytes.begin());
    return id;
  }
  // A random version-4 UUID.
  static Id16 random(RandomSource& random);
  // Lower-case hyphenated UUID text, e.g. "0f8e…-…".
  std::string to_uuid_text() const;
  // Reads hyphenated UUID text (either case); nullopt for anything else.
  static std::optional<Id16> parse_uuid_text(std::string_view text);
  // Reads any of the four common UUID text forms, in either case: 32 hex digits, hyphenated,
  // "{hyphenated}" and "urn:uuid:hyphenated"; nullopt for anything else.
  static std::optional<Id16> parse_any_form(std::string_view text);

  friend auto operator<=>(const Id16&, const Id16&) = default;
};

}  // namespace kestrove::core
