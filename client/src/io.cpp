/*
 * Replaces characters that would not show in text and cuts white space off its ends, decoding
 * UTF-8 one character at a time. A decoded length of 0 marks a byte that does not decode; it
 * counts as visible content when trimming. The trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "kestrove/client/io.h"
#include "io_internal.h"

#include <cstddef>

#include "kestrove/core/utf8.h"

namespace kestrove::client::io {
namespace {

bool is_hidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// Line breaks and tabs count as hidden too. One '?' stands for a whole hidden character or a
// single undecodable byte, so the result never outgrows the reserved size.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = core::utf8::decode_one(text, c);
    if (length == 0) {
      out.push_back('?');
      text.remove_prefix(1);
      continue;
    }
    if (is_hidden(c)) {
      out.push_back('?');
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string_view trim_front(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = core::utf8::decode_one(text, c);
    if (length == 0 || !core::utf8::is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_front(text);
  // Scan from the front for the last non-space character: UTF-8 cannot be decoded backwards safely here.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = core::utf8::decode_one(text.substr(at), c);
    const bool space = length != 0 && core::utf8::is_white_space(c);
    if (length == 0) length = 1;
    at += length;
    // Inner white space survives because a later character moves `end` past it: for "a b " it goes
    // 1, 1, 3, 3.
    if (!space) end = at;
  }
  return text.substr(0, end);
}

}  // namespace kestrove::client::io
