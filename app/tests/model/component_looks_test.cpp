/*
 * Checks the numbers and colours that components are drawn with, apart from any widget: button
 * looks, the selected segment, progress and switch geometry, initials and masked text. The
 * functions take plain values and return plain values, so the tests need no model and no order of
 * calls. Expected colours come from the same style that is passed in.
 */
#include "model/component_looks.h"

#include <gtest/gtest.h>

namespace kestrove::app::model {
namespace {

TEST(ButtonLook, EachKindHasItsFillForegroundOutlineAndPadding) {
  const auto& style = Style::moss_on_washi();
  struct Case {
    const char* name;
    ButtonKind kind;
    bool large;
    std::optional<Color> fill;
    Color foreground;
    std::optional<Color> outline;
    double horizontal;
    double vertical;
  };
  // Large raises the padding from 14 by 8 to 24 by 11, but a text button keeps its 6 at the sides.
  // An empty fill or outline means that none is drawn.
  const Case cases[] = {
      {"primary", ButtonKind::Primary, false, style.accent, {255, 255, 255}, {}, 14, 8},
      {"primary large", ButtonKind::Primary, true, style.accent, {255, 255, 255}, {}, 24, 11},
      {"quiet", ButtonKind::Quiet, false, style.card, style.accent, style.border, 14, 8},
      {"text", ButtonKind::Text, false, {}, style.accent, {}, 6, 8},
      {"text stays 6 when large", ButtonKind::Text, true, {}, style.accent, {}, 6, 11},
      {"danger", ButtonKind::Danger, false, style.warning_soft, style.warning, {}, 14, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the disabled state, which lowers the opacity to 0.45 below; the last
    // one decides whether there is a gap of 6 or none.
    const auto look = button_look(style, c.kind, false, c.large, true);
    EXPECT_EQ(look.fill, c.fill);
    EXPECT_EQ(look.foreground, c.foreground);
    EXPECT_EQ(look.outline, c.outline);
    EXPECT_EQ(look.horizontal_padding, c.horizontal);
    EXPECT_EQ(look.vertical_padding, c.vertical);
    EXPECT_DOUBLE_EQ(look.radius, 0.6 * 9);
    EXPECT_EQ(look.opacity, 1);
  }
  EXPECT_EQ(button_look(style, ButtonKind::Quiet, true, false, true).opacity, 0.45);
  EXPECT_EQ(button_look(style, ButtonKind::Quiet, false, false, true).gap, 6);
  EXPECT_EQ(button_look(style, ButtonKind::Quiet, false, false, false).gap, 0);
  EXPECT_EQ(button_look(style, ButtonKind::Primary, false, true, false).title_font,
            style.font(15, FontWeight::Semibold));
  EXPECT_EQ(button_look(style, ButtonKind::Primary, false, false, false).title_font,
            style.font(13, FontWeight::Medium));
}

// The count comes first, then the selection, which may be negative; valid selections run from 0 to
// count - 1.
TEST(SegmentSelection, OutOfRangeSelectsNothing) {
  EXPECT_EQ(selected_segment(3, 0), 0u);
  EXPECT_EQ(selected_segment(3, 2), 2u);
  EXPECT_EQ(selected_segment(3, 3), std::nullopt);
  EXPECT_EQ(selected_segment(3, -1), std::nullopt);
  EXPECT_EQ(selected_segment(0, 0), std::nullopt);
}

TEST(ProgressFill, NeverNarrowerThanTheBarIsHigh) {
  EXPECT_EQ(progress_fill_width(0, 8, 200), 8);
  // 0.02 of 200 is 4, less than the height of 8, so the height wins.
  EXPECT_EQ(progress_fill_width(0.02, 8, 200), 8);
  EXPECT_EQ(progress_fill_width(0.5, 8, 200), 100);
  EXPECT_EQ(progress_fill_width(1, 8, 200), 200);
}

TEST(Switch, KnobTravelsFromLeadingToTrailingPadding) {
  EXPECT_EQ(switch_knob_x(0), 2);
  EXPECT_EQ(switch_knob_x(1), 38 - 18 - 2);
  // The knob travels from 2 to 18, so halfway is 2 + 0.5 * 16 = 10.
  EXPECT_EQ(switch_knob_x(0.5), 10);
  const auto& style = Style::moss_on_washi();
  EXPECT_EQ(switch_track(style, 0), style.border);
  EXPECT_EQ(switch_track(style, 1), style.accent);
}

TEST(Initials, FirstCharacterAsStoredUpperCased) {
  EXPECT_EQ(initial_of("anna"), "A");
  EXPECT_EQ(initial_of("Bram"), "B");
  EXPECT_EQ(initial_of(" anna"), " ");  // not trimmed
  EXPECT_EQ(initial_of("émile"), "É");
  EXPECT_EQ(initial_of("e\u0301mile"), "E\u0301");  // a combining accent stays with its letter
  EXPECT_EQ(initial_of(""), "");
}

TEST(Masked, OneBulletPerCharacter) {
  EXPECT_EQ(masked("abcd"), "••••");
  // These two characters take five bytes in UTF-8, so counting bytes would give five bullets.
  EXPECT_EQ(masked("é€"), "••");
  EXPECT_EQ(masked(""), "");
}

}  // namespace
}  // namespace kestrove::app::model
