#include "kestrove/client/io.h"

#include <cstddef>

#include "kestrove/core/utf8.h"

namespace kestrove::client::io {
namespace {

bool is_hidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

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

}  // namespace kestrove::client::io
