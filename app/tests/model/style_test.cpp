/*
 * Pins the values the app's look is built from, so that an accidental change to a colour, measure
 * or font is noticed, and checks the name shown for a folder. The style is one shared object
 * reached by reference; a test that wants a different style changes a copy. The folder names go
 * through display_name, a free function that needs no style.
 */
#include "model/style.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrove::app::model {
namespace {

TEST(Style, MossOnWashiHoldsTheNineColoursAsExactEightBitValues) {
  const auto& style = Style::moss_on_washi();
  struct Case {
    const char* name;
    Color color;
    Color expected;
  };
  // Colours are compared as whole eight-bit values, so a difference of one step in one channel
  // fails.
  const Case cases[] = {
      {"background", style.background, {244, 239, 226}},
      {"card", style.card, {251, 248, 240}},
      {"border", style.border, {211, 201, 178}},
      {"accent", style.accent, {75, 94, 60}},
      {"accentSoft", style.accent_soft, {226, 230, 211}},
      {"text", style.text, {48, 48, 42}},
      {"textSoft", style.text_soft, {93, 88, 75}},
      {"warning", style.warning, {154, 83, 56}},
      {"warningSoft", style.warning_soft, {241, 226, 215}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.color, c.expected);
  }
  // A channel is divided by 255 and not by 256, so that 255 becomes exactly 1.
  EXPECT_DOUBLE_EQ(style.background.red_fraction(), 244.0 / 255.0);
  EXPECT_EQ(style.corner, 9);
  EXPECT_EQ(style.line, 0.75);
  EXPECT_EQ(&Style::moss_on_washi(), &style);  // one instance
}

TEST(Style, BodyFontTakesTheCallersWeightAndTitleIsSemiboldSerif) {
  const auto& style = Style::moss_on_washi();
  EXPECT_EQ(style.title(20), (FontSpec{20, FontWeight::Semibold, FontDesign::Serif}));
  EXPECT_EQ(style.font(13, FontWeight::Regular), (FontSpec{13, FontWeight::Regular, FontDesign::Default}));
  // A fractional size must come through without rounding.
  EXPECT_EQ(style.font(13.5, FontWeight::Medium).size, 13.5);
  EXPECT_EQ(family_of(FontDesign::Default), "Noto Sans");
  EXPECT_EQ(family_of(FontDesign::Serif), "Noto Serif");
  EXPECT_EQ(family_of(FontDesign::Monospaced), "DejaVu Sans Mono");
}

TEST(Style, StylesCompareOverEveryField) {
  // Plain auto makes a copy here; a reference would change the shared style for the rest of the
  // program.
  auto other = Style::moss_on_washi();
  EXPECT_EQ(other, Style::moss_on_washi());
  other.line = 1;
  EXPECT_NE(other, Style::moss_on_washi());
}

TEST(DisplayName, TrimsWhiteSpaceAndNamesEmptyAndUnavailableFolders) {
  struct Case {
    const char* name;
    std::string folder;
    bool unavailable;
    std::string shown;
  };
  // Unavailability wins over the name, even an empty one. Otherwise the outer white space goes,
  // and the fallback appears if nothing is left. The last row keeps a byte that is not valid UTF-8
  // and still loses the space behind it.
  const Case cases[] = {
      {"plain", "Foto's", false, "Foto's"},
      {"leading spaces, trailing line break", "  Foto's 2024\n", false, "Foto's 2024"},
      {"inner spaces stay", " a  b ", false, "a  b"},
      {"only spaces and line breaks", " \n\t \r\n", false, "Een gedeelde map"},
      {"empty", "", false, "Een gedeelde map"},
      {"no-break space and ideographic space are white space", "\u00A0Map\u3000", false, "Map"},
      {"line separator", "\u2028Map\u2029", false, "Map"},
      {"unavailable, named", "Foto's", true, "Een map waar je geen toegang meer toe hebt"},
      {"unavailable, empty", "", true, "Een map waar je geen toegang meer toe hebt"},
      {"ill-formed byte is content", "\xFF ", false, "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name(c.folder, c.unavailable), c.shown);
  }
}

}  // namespace
}  // namespace kestrove::app::model
