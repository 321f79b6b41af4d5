// Writing JSON strings by hand, for the profile's byte-exact file and for the secrets JSON that must never
// pass through a JSON library's own (unwiped) strings.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrove/core/utf8.h"

namespace kestrove::client::json_text {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped (\b \f \n \r \t,
// others as \u00xx), every other character as its UTF-8 bytes. False, with `out` partly written, when `text`
// is not valid UTF-8.
template <class Out>
[[nodiscard]] bool append_string(Out& out, std::string_view text) {
  if (!core::utf8::is_valid(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto put = [&](char c) { out.push_back(static_cast<typename Out::value_type>(c)); };
  put('"');
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (c) {
      case '"':
        put('\\'), put('"');
        break;
      case '\\':
        put('\\'), put('\\');
        break;
      case '\b':
        put('\\'), put('b');
        break;
      case '\f':
        put('\\'), put('f');
        break;
      case '\n':
        put('\\'), put('n');
        break;
      case '\r':
        put('\\'), put('r');
        break;
      case '\t':
        put('\\'), put('t');
        break;
      default:
        if (byte < 0x20) {
          put('\\'), put('u'), put('0'), put('0'), put(kHex[byte >> 4]), put(kHex[byte & 0x0F]);
        } else {
          put(c);
        }
    }
  }
  put('"');
  return true;
}

template <class Out>
void append_raw(Out& out, std::string_view text) {
  for (const char c : text) out.push_back(static_cast<typename Out::value_type>(c));
}

}  // namespace kestrove::client::json_text
