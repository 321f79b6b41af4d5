// Byte strings inside the server's JSON: base64url (RFC 4648's URL-safe alphabet, "-" and "_") without
// padding. Writing never pads; reading accepts only the one canonical text of each byte string, so two
// different texts never decode to the same bytes. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrove::core::b64 {

// The failure text of a string that is not canonical unpadded base64url.
inline constexpr std::string_view kNotBase64 = "geen geldige base64url";

std::string encode(std::span<const std::uint8_t> bytes);
// Appends the text to `out` (a container of chars or bytes) without an intermediate copy, for secrets written
// into wiping storage.
template <class Out>
void encode_into(std::span<const std::uint8_t> bytes, Out& out);

// Refuses "=", characters outside the alphabet, a length of 1 modulo 4 and set bits in the last character
// that encode no data. The empty text is the empty byte string.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes into `out` (cleared first) without an intermediate copy, for secrets held in wiping storage.
// Returns false, with `out` empty, on text that decode refuses.
template <class Vector>
[[nodiscard]] bool decode_into(std::string_view text, Vector& out);

// JSON forms. A read failure is a text for the JSON reader's error: kNotBase64 for a string that does not
// decode, a type error naming what was expected for any other JSON type.
nlohmann::json serialize(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> deserialize(const nlohmann::json& value);

namespace option {
// None is JSON null.
nlohmann::json serialize(const std::optional<std::vector<std::uint8_t>>& bytes);
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> deserialize(
    const nlohmann::json& value);
}  // namespace option

namespace detail {
// The 6-bit value of an alphabet character, or -1.
int sextet(char c);
inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace detail

template <class Out>
void encode_into(std::span<const std::uint8_t> bytes, Out& out) {
  const auto put = [&](std::uint32_t sextet) {
    out.push_back(static_cast<typename Out::value_type>(detail::kAlphabet[sextet & 63]));
  };
  std::size_t i = 0;
  for (; bytes.size() - i >= 3; i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    put(v >> 18), put(v >> 12), put(v >> 6), put(v);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    put(v >> 18), put(v >> 12);
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    put(v >> 18), put(v >> 12), put(v >> 6);
  }
}

template <class Vector>
bool decode_into(std::string_view text, Vector& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  out.reserve(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = detail::sextet(c);
    if (v < 0) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits encode no data; a canonical text has them all zero.
  if ((acc & ((1u << bits) - 1)) != 0) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace kestrove::core::b64
