/*
 * Draws the shared controls as real widgets and checks them from outside: pixels of a grabbed
 * picture against the style's colours, size hints against padding arithmetic, and variables after
 * simulated clicks and keys. The toggles, picker and fields are bound to local variables, so input
 * must travel through the widget into the variable before the test reads it. Pictures are taken
 * after a show and a round of events, because sizes and positions are settled only then. The last
 * tests cover how a widget finds its style and which fonts that style resolves to.
 */
#include "ui/components.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "ui/qt_style.h"
#include "ui/window.h"

namespace kestrove::app::ui {
namespace {

using model::ButtonKind;
using model::Style;
using namespace model::symbol_literals;

// Lays out and draws `widget` as it would show, and returns the picture.
QImage render(QWidget& widget) {
  widget.show();
  // Layout runs while events are processed, so grabbing before that could picture the widget at a
  // stale size.
  QApplication::processEvents();
  return widget.grab().toImage();
}

// Colours compared per channel with a small margin for rounding in the painter.
bool near(QColor actual, model::Color expected, int margin = 2) {
  // With the default margin an expected 100 accepts 98 to 102; one channel outside it fails the
  // match, and alpha is not compared.
  return std::abs(actual.red() - expected.red) <= margin && std::abs(actual.green() - expected.green) <= margin &&
         std::abs(actual.blue() - expected.blue) <= margin;
}

std::string describe(QColor color) { return color.name().toStdString(); }

TEST(StyledButton, DisabledDrawsAtFortyFivePercentAndIgnoresClicks) {
  const auto& style = Style::moss_on_washi();
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    Window window("test", style, 10);
    int runs = 0;
    auto* button = new StyledButton(
        "Opslaan", std::nullopt, ButtonKind::Primary, disabled, false, [&] { ++runs; }, &window);
    window.content().addWidget(button);
    const auto picture = render(window);
    // Inside the padding, left of the title: the fill over the window's background.
    const auto pixel = picture.pixelColor(button->geometry().left() + 4, button->geometry().center().y());
    // At 0.45 each channel lies 45% of the way from the background to the accent: a background of
    // 200 and an accent of 100 would give 155.
    const auto expected = disabled ? model::blend(style.accent, 0.45, style.background) : style.accent;
    EXPECT_TRUE(near(pixel, expected)) << describe(pixel);
    EXPECT_EQ(button->look().opacity, disabled ? 0.45 : 1.0);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(runs, disabled ? 0 : 1);
  }
}

TEST(StyledButton, ALongTitleWidensTheButtonAndATextButtonKeepsSixPointsOfPadding) {
  StyledButton short_one("Ok", std::nullopt, ButtonKind::Primary, false, false, {});
  StyledButton long_one("Een hele lange knoptekst die niet wordt afgekapt", std::nullopt, ButtonKind::Primary, false,
                        false, {});
  EXPECT_GT(long_one.sizeHint().width(), 3 * short_one.sizeHint().width());
  StyledButton text_large("Ok", std::nullopt, ButtonKind::Text, false, true, {});
  StyledButton primary_large("Ok", std::nullopt, ButtonKind::Primary, false, true, {});
  // Titles and sizes are equal, so the text width cancels out and only the padding differs: 24
  // against 6 points on each side, 36 in all.
  EXPECT_EQ(primary_large.sizeHint().width() - text_large.sizeHint().width(), 2 * (24 - 6));
  // A symbol adds its size and the 6-point gap.
  StyledButton with_symbol("Ok", "bell"_sym, ButtonKind::Primary, false, false, {});
  EXPECT_EQ(with_symbol.sizeHint().width() - short_one.sizeHint().width(), 12 + 6);
}

TEST(StyledSwitch, AClickFlipsTheValueAtOnceAndSlidesTheKnobForFifteenHundredthsOfASecond) {
  bool on = false;
  StyledSwitch toggle(model::Binding<bool>::to(on));
  render(toggle);
  EXPECT_EQ(toggle.knob_position(), 0);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_TRUE(on);
  auto& animation = toggle.animation();
  EXPECT_EQ(animation.duration(), 150);
  EXPECT_EQ(animation.state(), QAbstractAnimation::Running);
  // Drive the clock by hand: ease in and out is slow at the ends and half way at half time.
  animation.pause();
  // The clock is paused, so real time cannot move the knob. 30 of 150 ms is a fifth of the way;
  // easing in quadratically gives 2 × 0.2² = 0.08, where a linear slide would give 0.2.
  animation.setCurrentTime(30);
  EXPECT_NEAR(toggle.knob_position(), 0.08, 0.01);
  animation.setCurrentTime(75);
  EXPECT_NEAR(toggle.knob_position(), 0.5, 0.01);
  animation.setCurrentTime(150);
  EXPECT_EQ(toggle.knob_position(), 1);
  // The track is accent once on.
  const auto picture = toggle.grab().toImage();
  EXPECT_TRUE(near(picture.pixelColor(5, 11), Style::moss_on_washi().accent)) << describe(picture.pixelColor(5, 11));
}

TEST(ProgressBar, DrawsARoundDotAtZeroAndFillsTheWidthAtOne) {
  const auto& style = Style::moss_on_washi();
  ProgressBar bar(0, 8);
  bar.resize(200, 8);
  auto picture = render(bar);
  // At zero the fill is as wide as the bar is high, 8 pixels, so (4, 4) is the dot's centre and x
  // = 20 lies beyond it on the bare track.
  EXPECT_EQ(bar.fill_width(), 8);
  EXPECT_TRUE(near(picture.pixelColor(4, 4), style.accent)) << describe(picture.pixelColor(4, 4));
  EXPECT_TRUE(near(picture.pixelColor(20, 4), style.accent_soft)) << describe(picture.pixelColor(20, 4));
  bar.set_value(1);
  picture = bar.grab().toImage();
  EXPECT_TRUE(near(picture.pixelColor(190, 4), style.accent)) << describe(picture.pixelColor(190, 4));
}

TEST(SegmentPicker, ASelectionOutsideTheOptionsSelectsNothingUntilASegmentIsClicked) {
  const auto& style = Style::moss_on_washi();
  // Valid indexes are 0 to 2; with 5 each segment must keep the soft track colour and selected()
  // must be empty rather than clamped to the last.
  int selection = 5;
  SegmentPicker picker({"Ruimte", "Apparaten", "Over"}, model::Binding<int>::to(selection), false);
  picker.resize(picker.sizeHint());
  auto picture = render(picker);
  EXPECT_EQ(picker.selected(), std::nullopt);
  for (std::size_t i = 0; i < 3; ++i) {
    // Four pixels in from the corner reads the segment's fill instead of its title.
    const auto corner = picker.segment_rect(i).topLeft() + QPointF(4, 4);
    EXPECT_TRUE(near(picture.pixelColor(corner.toPoint()), style.accent_soft)) << i;
  }
  QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segment_rect(2).center().toPoint());
  EXPECT_EQ(selection, 2);
  picture = picker.grab().toImage();
  const auto corner = picker.segment_rect(2).topLeft() + QPointF(4, 4);
  EXPECT_TRUE(near(picture.pixelColor(corner.toPoint()), style.card)) << describe(picture.pixelColor(corner.toPoint()));
}

TEST(Field, ASecureFieldNeverShowsWhatIsTyped) {
  std::string secret;
  Field field("Wachtwoord", model::Binding<std::string>::to(secret), "Wachtwoord", true, false);
  render(field);
  ASSERT_NE(field.entry(), nullptr);
  QTest::keyClicks(field.entry(), "hunter2");
  // The binding receives the plain text, while displayText() holds one mask character per typed
  // character, so its length is still 7.
  EXPECT_EQ(secret, "hunter2");
  EXPECT_EQ(field.entry()->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(field.entry()->displayText().contains(QStringLiteral("hunter")));
  EXPECT_EQ(field.entry()->displayText().size(), 7);

  std::string four = "abcd";
  // The last argument, false, gives a field without an entry, which supplies its text itself: one
  // bullet per character when secure, the placeholder when the value is empty.
  Field still("Wachtwoord", model::Binding<std::string>::to(four), "Wachtwoord", true, false, false);
  EXPECT_EQ(still.entry(), nullptr);
  EXPECT_EQ(still.shown_text(), QStringLiteral("••••"));
  std::string none;
  Field empty("E-mailadres", model::Binding<std::string>::to(none), "naam@voorbeeld.nl", false, false, false);
  EXPECT_EQ(empty.shown_text(), QStringLiteral("naam@voorbeeld.nl"));
}

TEST(CheckBoxAndSwitchRow, ClicksToggleTheBoundValueAndARowWithoutDetailShowsOnlyItsTitle) {
  bool ticked = false;
  CheckBox box(model::Binding<bool>::to(ticked), "Onthoud mij");
  render(box);
  QTest::mouseClick(&box, Qt::LeftButton);
  EXPECT_TRUE(ticked);
  QTest::mouseClick(&box, Qt::LeftButton);
  EXPECT_FALSE(ticked);

  bool on = false;
  SwitchRow without("Start bij inloggen", std::nullopt, model::Binding<bool>::to(on));
  SwitchRow with("Meldingen", "Uitleg", model::Binding<bool>::to(on));
  EXPECT_FALSE(without.has_detail());
  EXPECT_TRUE(with.has_detail());
}

TEST(Style, WidgetsOutsideAnyWindowDrawInMossOnWashiAndInsideOneInItsStyle) {
  Initials loose("anna", 40);
  EXPECT_EQ(&style_of(&loose), &Style::moss_on_washi());
  // Declared before root, so it outlives the widgets that refer to it. Styles are compared by
  // address below, so a copy of this one would fail.
  auto other = Style::moss_on_washi();
  other.accent = {1, 2, 3};
  QWidget root;
  set_style(root, other);
  auto* inside = new Initials("anna", 40, &root);
  EXPECT_EQ(&style_of(inside), &other);
}

TEST(Style, FontsArePinnedAndOnePixelPerPoint) {
  const auto& style = Style::moss_on_washi();
  // QFontInfo reports the font that was actually matched, so a missing family shows up here as its
  // substitute; QFont would only repeat the request.
  const QFontInfo title(to_qfont(style.title(20)));
  EXPECT_EQ(title.family(), QStringLiteral("Noto Serif"));
  EXPECT_EQ(title.pixelSize(), 20);
  EXPECT_GE(to_qfont(style.title(20)).weight(), QFont::DemiBold);
  const QFontInfo body(to_qfont(style.font(13, model::FontWeight::Regular)));
  EXPECT_EQ(body.family(), QStringLiteral("Noto Sans"));
  EXPECT_EQ(body.pixelSize(), 13);
  const QFontInfo mono(to_qfont({14, model::FontWeight::Regular, model::FontDesign::Monospaced}));
  EXPECT_EQ(mono.family(), QStringLiteral("DejaVu Sans Mono"));
  EXPECT_EQ(to_qcolor(style.background), QColor(244, 239, 226));
}

}  // namespace
}  // namespace kestrove::app::ui
