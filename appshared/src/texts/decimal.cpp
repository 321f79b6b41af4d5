/*
 * Writes a double in fixed notation with std::to_chars, which ignores the locale; seconds_text
 * clamps its input before adding the unit.
 */
#include "texts/decimal.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kestrove::appshared::texts {

std::string one_decimal(double value) {
  if (!std::isfinite(value)) return "0.0";
  // The largest double has 309 digits before the point, so 400 bytes leave room for sign, point
  // and decimal.
  std::array<char, 400> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, 1);
  if (error != std::errc{}) return "0.0";
  return std::string(buffer.data(), end);
}

std::string seconds_text(double seconds) {
  // Negated so that NaN, which fails every comparison, becomes 0 as well.
  if (!(seconds > 0)) seconds = 0;
  return one_decimal(seconds) + " s";
}

}  // namespace kestrove::appshared::texts
