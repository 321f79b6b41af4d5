// A code typed to confirm an account recovery: a one-time code from the phone app (6 characters) or the
// code the service mailed (8). The length alone tells them apart, counted as the user sees characters after
// white space and "-" are removed, so a mailed code typed as "1234-5678" counts as 8. The recovery flow and
// the recovery page's check use this one cleaning, so they never disagree about a code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrove/core/secret.h"

namespace kestrove::appshared::credentials {

inline constexpr std::size_t kOneTimeCodeLength = 6;
inline constexpr std::size_t kMailCodeLength = 8;

enum class ConfirmationKind : std::uint8_t { OneTime, Mailed, Neither };

struct CleanedCode {
  core::SecretBuffer code;  // without white space and "-"
  ConfirmationKind kind = ConfirmationKind::Neither;
};

CleanedCode clean_confirmation_code(std::string_view typed);

}  // namespace kestrove::appshared::credentials
