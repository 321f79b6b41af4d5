#include "model/style.h"

#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestrove::app::model {

std::string_view family_of(FontDesign design) {
  switch (design) {
    case FontDesign::Default:
      return "Noto Sans";
    case FontDesign::Serif:
      return "Noto Serif";
    case FontDesign::Monospaced:
      return "DejaVu Sans Mono";
  }
  return "Noto Sans";
}

const Style& Style::moss_on_washi() {
  static const Style style{
      .background = {244, 239, 226},
      .card = {251, 248, 240},
      .border = {211, 201, 178},
      .accent = {75, 94, 60},
      .accent_soft = {226, 230, 211},
      .text = {48, 48, 42},
      .text_soft = {93, 88, 75},
      .warning = {154, 83, 56},
      .warning_soft = {241, 226, 215},
      .corner = 9,
      .line = 0.75,
      .body_design = FontDesign::Default,
      .title_design = FontDesign::Serif,
  };
  return style;
}

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // First code point that is not white space; an ill-formed sequence counts as content.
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
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string display_name(std::string_view name, bool unavailable) {
  if (unavailable) return "Een map waar je geen toegang meer toe hebt";
  auto trimmed = trim_white_space(name);
  if (trimmed.empty()) return "Een gedeelde map";
  return trimmed;
}

}  // namespace kestrove::app::model
