// The one rule for a new password: at least ten Unicode scalars. Scalars are counted, not what the eye
// sees as one character (an emoji of several scalars counts as several) and not bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrove::appshared::credentials {

inline constexpr std::size_t kMinimumPasswordCharacters = 10;

bool is_long_enough(std::string_view password);

}  // namespace kestrove::appshared::credentials
