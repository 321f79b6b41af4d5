// UTF-8, read the one way every layer reads it. A well-formed sequence is what Unicode calls one: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no sequence cut off. Where bytes that are not
// UTF-8 must still become text, each maximal subpart of an ill-formed sequence becomes one U+FFFD (the
// practice Unicode recommends): a cut-off sequence is one replacement, and a byte that can start or continue
// nothing is one replacement of its own.
// Plain functions over borrowed bytes; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove::core::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// What starts a non-empty run of bytes: either one character (`well_formed`, `value` its scalar value,
// `length` 1 to 4), or the maximal subpart of an ill-formed sequence (`value` U+FFFD, `length` 1 to 3).
struct Sequence {
  char32_t value = 0;
  std::size_t length = 0;
  bool well_formed = false;
};

// Requires: `rest` is not empty.
Sequence next(std::string_view rest);

// Length of the well-formed sequence at the start of `rest`, with its scalar value in `out`; 0 when the bytes
// there are not one (or `rest` is empty), and `out` is left alone.
std::size_t decode_one(std::string_view rest, char32_t& out);

// True when every byte of `text` belongs to a well-formed sequence.
bool is_valid(std::string_view text);

// The bytes as text, each maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Bytes in the UTF-8 form of a scalar value.
constexpr std::size_t encoded_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Appends the UTF-8 form of a scalar value to a container of bytes (a string, or a wiping buffer).
// Requires: `c` is a Unicode scalar value.
template <class Out>
void append(Out& out, char32_t c) {
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<typename Out::value_type>(b)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kestrove::core::utf8
