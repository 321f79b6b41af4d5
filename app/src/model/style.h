// The app's one visual vocabulary: nine colours, a corner radius, a hairline width and two font designs. Every
// view and component takes its colours and fonts from a Style instead of naming its own; there is one instance,
// Style::moss_on_washi(), a light paper-coloured scheme with a moss-green accent and a reddish-brown warning.
// Toolkit-free: the Qt layer turns a Color into a QColor and a FontSpec into a QFont (ui/qt_style.h).
// Immutable once built; safe to read from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove::app::model {

// An opaque sRGB colour whose channels are exact fractions n/255, kept as the 8-bit values n.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  double red_fraction() const { return red / 255.0; }
  double green_fraction() const { return green / 255.0; }
  double blue_fraction() const { return blue / 255.0; }
  friend auto operator<=>(const Color&, const Color&) = default;
};

enum class FontDesign : std::uint8_t { Default = 0, Serif = 1, Monospaced = 2 };
enum class FontWeight : std::uint8_t { Regular = 0, Medium = 1, Semibold = 2, Bold = 3 };

// A font as the views ask for it. Sizes are points; the app draws one pixel per point.
struct FontSpec {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  FontDesign design = FontDesign::Default;
  friend auto operator<=>(const FontSpec&, const FontSpec&) = default;
};

// The family that stands for each design. The fonts are pinned rather than left to the desktop, so every
// system draws the same letters: Noto Sans, Noto Serif and DejaVu Sans Mono (Debian fonts-noto-core and
// fonts-dejavu-core).
std::string_view family_of(FontDesign design);

struct Style {
  Color background;
  Color card;
  Color border;
  Color accent;
  Color accent_soft;
  Color text;
  Color text_soft;
  Color warning;
  Color warning_soft;
  double corner = 9;
  double line = 0.75;
  FontDesign body_design = FontDesign::Default;
  FontDesign title_design = FontDesign::Serif;

  // The shared default, built once on first use.
  static const Style& moss_on_washi();

  // Body and control text: the given size and weight in the body design. Callers always give the weight.
  FontSpec font(double size, FontWeight weight) const { return {size, weight, body_design}; }
  // Headings: the given size, semibold, in the title design.
  FontSpec title(double size) const { return {size, FontWeight::Semibold, title_design}; }

  friend bool operator==(const Style&, const Style&) = default;
};

// The corner radii of the components, as fractions of Style::corner.
namespace corner_fraction {
inline constexpr double kButton = 0.6;
inline constexpr double kField = 0.55;
inline constexpr double kSegment = 0.5;
inline constexpr double kSegmentTrack = 0.65;
inline constexpr double kNotice = 0.8;
inline constexpr double kCard = 1.0;
}  // namespace corner_fraction

// The shown name of a shared folder: "Een map waar je geen toegang meer toe hebt" when it is unavailable,
// whatever its name; otherwise the name trimmed of white space and line breaks (Unicode White_Space),
// "Een gedeelde map" when nothing is left. `name` is UTF-8; ill-formed bytes are kept as they are.
std::string display_name(std::string_view name, bool unavailable);

}  // namespace kestrove::app::model
