/*
 * Computes the looks of small components as plain values: button metrics and colours, switch and
 * progress geometry, initials, masks and colour mixes. Nothing is drawn or remembered here, so
 * equal input gives equal output. The two text functions share one way of counting characters,
 * which keeps an accented letter or a joined emoji whole.
 */
#include "model/component_looks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrove::app::model {
namespace {

// The user-perceived characters of `text` (grapheme clusters), as ICU counts them.
std::vector<icu::UnicodeString> characters_of(std::string_view text) {
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::vector<icu::UnicodeString> characters;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the count independent of the user's language.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) {
    // Without a break iterator the text is split by code point: surrogate pairs stay whole, but a
    // letter followed by a combining accent counts as two.
    for (std::int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
      characters.emplace_back(unicode, i, unicode.moveIndex32(i, 1) - i);
    }
    return characters;
  }
  breaks->setText(unicode);
  std::int32_t start = breaks->first();
  // Each character runs from start up to, not including, end. For "ab" the boundaries are 0, 1 and
  // 2, giving two pieces; empty text meets DONE at once and gives none.
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    characters.emplace_back(unicode, start, end - start);
  }
  return characters;
}

}  // namespace

// Each kind sets only the parts it has; a Text button, for one, keeps the default fill and outline
// of ButtonLook.
ButtonLook button_look(const Style& style, ButtonKind kind, bool disabled, bool large, bool has_symbol) {
  ButtonLook look;
  switch (kind) {
    case ButtonKind::Primary:
      look.fill = style.accent;
      look.foreground = Color{255, 255, 255};
      look.white_foreground = true;
      break;
    case ButtonKind::Quiet:
      look.fill = style.card;
      look.foreground = style.accent;
      look.outline = style.border;
      break;
    case ButtonKind::Text:
      look.foreground = style.accent;
      break;
    case ButtonKind::Danger:
      look.fill = style.warning_soft;
      look.foreground = style.warning;
      break;
  }
  // A Text button keeps its narrow sides even when large; only its vertical padding, font and
  // symbol grow.
  look.horizontal_padding = kind == ButtonKind::Text ? 6 : (large ? 24 : 14);
  look.vertical_padding = large ? 11 : 8;
  look.radius = corner_fraction::kButton * style.corner;
  look.opacity = disabled ? 0.45 : 1;
  look.gap = has_symbol ? 6 : 0;
  look.title_font = large ? style.font(15, FontWeight::Semibold) : style.font(13, FontWeight::Medium);
  look.symbol_size = large ? 14 : 12;
  return look;
}

double switch_knob_x(double position) {
  // Padding is taken off at both ends, so position 0 and position 1 leave the same space beside
  // the knob.
  const double travel = kSwitchWidth - kSwitchKnob - 2 * kSwitchPadding;
  return kSwitchPadding + travel * std::clamp(position, 0.0, 1.0);
}

Color switch_track(const Style& style, double position) {
  const double t = std::clamp(position, 0.0, 1.0);
  const auto mix = [t](std::uint8_t from, std::uint8_t to) {
    // The difference is computed as int, so it may be negative: from 200 to 100 at 0.25 gives 175.
    // The clamped t keeps the result between the two ends, within a byte.
    return static_cast<std::uint8_t>(std::lround(from + (to - from) * t));
  };
  return {mix(style.border.red, style.accent.red), mix(style.border.green, style.accent.green),
          mix(style.border.blue, style.accent.blue)};
}

std::optional<std::size_t> selected_segment(std::size_t option_count, std::int64_t selection) {
  // With three options 0 to 2 pass, while -1 and 3 select nothing. Negatives are tested before the
  // cast to unsigned.
  if (selection < 0 || static_cast<std::uint64_t>(selection) >= option_count) return std::nullopt;
  return static_cast<std::size_t>(selection);
}

double progress_fill_width(double value, double height, double available_width) {
  // The fill is never narrower than it is high: at height 6 and width 200, 0.01 gives 6 rather
  // than 2, and 0.5 gives 100. The value is not clamped, so the caller keeps it within 0 to 1.
  return std::max(height, available_width * value);
}

std::string initial_of(std::string_view name) {
  const auto characters = characters_of(name);
  if (characters.empty()) return {};
  auto first = characters.front();
  // Upper-casing can lengthen the text, as "ß" becomes "SS", so the result may hold more than one
  // letter.
  first.toUpper(icu::Locale("nl", "NL"));
  std::string out;
  first.toUTF8String(out);
  return out;
}

std::string masked(std::string_view text) {
  std::string out;
  // Adds one bullet per perceived character, not per byte, so "é" gives a single bullet however it
  // is encoded.
  for (std::size_t i = 0, n = characters_of(text).size(); i < n; ++i) out += "\u2022";
  return out;
}

Color blend(Color color, double opacity, Color under) {
  const auto mix = [opacity](std::uint8_t top, std::uint8_t bottom) {
    // Opacity must lie within 0 to 1, as nothing clamps it here. For example, 255 at 0.45 over 55
    // gives 114.75 + 30.25 = 145.
    return static_cast<std::uint8_t>(std::lround(top * opacity + bottom * (1 - opacity)));
  };
  return {mix(color.red, under.red), mix(color.green, under.green), mix(color.blue, under.blue)};
}

}  // namespace kestrove::app::model
