#include "kestrove/appshared/texts/white_space.h"
#include "kestrove/core/utf8.h"
#include "texts/repeated.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrove::appshared::texts {
namespace {

// ICU counts in int32_t. Names and fingerprints are far shorter; a longer text is left as it is.
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();

// The byte range of `text` without white space at either end.
std::pair<std::size_t, std::size_t> content_range(std::string_view text) {
  if (text.size() > kMaxLength) return {0, text.size()};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

void append_upper(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
  unicode.toUpper(icu::Locale::getRoot());
  unicode.toUTF8String(out);
}

}  // namespace

std::string_view trim_white_space_view(std::string_view text) {
  const auto [begin, end] = content_range(text);
  return text.substr(begin, end - begin);
}

std::string trim_white_space(std::string_view text) { return std::string(trim_white_space_view(text)); }

bool is_blank(std::string_view text) {
  const auto [begin, end] = content_range(text);
  return begin == end;
}

std::string normalised_fingerprint(std::string_view text) {
  if (text.size() > kMaxLength) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Well-formed runs are upper-cased; a byte that is not UTF-8 is kept as it is, so that two different
  // malformed texts never become equal.
  std::string run;
  for (std::string_view rest = text; !rest.empty();) {
    const auto seq = core::utf8::next(rest);
    const auto piece = rest.substr(0, seq.length);
    rest.remove_prefix(seq.length);
    if (!seq.well_formed) {
      append_upper(out, run);
      run.clear();
      out.append(piece);
    } else if (!u_isUWhiteSpace(static_cast<UChar32>(seq.value))) {
      run.append(piece);
    }
  }
  append_upper(out, run);
  return out;
}

std::string shown_folder_name(std::string_view name) {
  auto shown = trim_white_space(name);
  if (shown.empty()) shown = kSharedFolderName;
  return shown;
}

}  // namespace kestrove::appshared::texts
