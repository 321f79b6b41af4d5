/*
 * Gives the font family for each design, the shared colour scheme and the name shown for a shared
 * folder; the functions do not call one another.
 */
#include "model/style.h"

#include <cstddef>
#include <cstdint>

#include "kestrove/appshared/texts/white_space.h"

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
  // Reached only by a value outside the enumerators, such as one made by a cast; without it that
  // call would run off the end.
  return "Noto Sans";
}

const Style& Style::moss_on_washi() {
  // A local static is initialised thread-safely, so simultaneous first calls still build one
  // instance.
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

std::string display_name(std::string_view name, bool unavailable) {
  if (unavailable) return "Een map waar je geen toegang meer toe hebt";
  auto trimmed = appshared::texts::trim_white_space(name);
  if (trimmed.empty()) return "Een gedeelde map";
  return trimmed;
}

}  // namespace kestrove::app::model
