// What the view components draw, worked out without a toolkit: the colours, paddings, radii and texts of each
// component for its inputs. The Qt widgets (ui/components.h) paint exactly these, so the rules are tested here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/style.h"

namespace kestrove::app::model {

enum class ButtonKind : std::uint8_t { Primary = 0, Quiet = 1, Text = 2, Danger = 3 };

struct ButtonLook {
  std::optional<Color> fill;      // none: clear
  Color foreground;               // title and symbol
  std::optional<Color> outline;   // a hairline of style.line, none for most kinds
  bool white_foreground = false;  // primary buttons draw white, which is no colour of the style
  double horizontal_padding = 14;
  double vertical_padding = 8;
  double radius = 0;
  double opacity = 1;
  double gap = 0;  // between symbol and title: 6 with a symbol, 0 without
  FontSpec title_font;
  double symbol_size = 12;
};
ButtonLook button_look(const Style& style, ButtonKind kind, bool disabled, bool large, bool has_symbol);

// The switch: a 38 × 22 capsule and an 18-point knob with 2 points of padding. `position` runs from 0 (off, knob
// at the leading end) to 1 (on, trailing end); the animation moves it in 0.15 s, ease in and out.
inline constexpr double kSwitchWidth = 38;
inline constexpr double kSwitchHeight = 22;
inline constexpr double kSwitchKnob = 18;
inline constexpr double kSwitchPadding = 2;
inline constexpr int kSwitchAnimationMs = 150;
double switch_knob_x(double position);
// The track's colour between border (0) and accent (1).
Color switch_track(const Style& style, double position);

// The index of the selected segment, none when `selection` is outside the options.
std::optional<std::size_t> selected_segment(std::size_t option_count, std::int64_t selection);

// The width of a progress bar's fill: never less than its height, so 0 still shows a round dot.
double progress_fill_width(double value, double height, double available_width);

// The letter of an Initials badge: the first character of `name` as stored, upper-cased; empty for "".
std::string initial_of(std::string_view name);

// What a secure field shows when it is not live: one bullet (U+2022) per character of `text`.
std::string masked(std::string_view text);

// Blends `color` at `opacity` over `under`, per 8-bit channel, as a painter does.
Color blend(Color color, double opacity, Color under);

}  // namespace kestrove::app::model
