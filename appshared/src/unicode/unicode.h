// The few Unicode rules the account side applies to typed and pasted text: white space by the Unicode
// White_Space property (line breaks included), counting scalars, and full upper-casing (ß becomes SS).
// Bytes that are not UTF-8 count as one scalar per maximal ill-formed subpart and are never white space.
// Results that may hold a secret (a code, a password) come in wiping buffers.
// Plain functions; safe on every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrove/core/secret.h"

namespace kestrove::appshared::unicode {

bool is_white_space(char32_t scalar);
std::size_t scalar_count(std::string_view text);
// Without any white space.
std::string without_white_space(std::string_view text);
core::SecretBuffer without_white_space_secret(std::string_view text);
// Full upper-casing in the root locale; the input unchanged when the case mapping fails.
core::SecretBuffer to_upper_secret(std::string_view text);

// Whether two texts are canonically equivalent (NFC forms equal): a precomposed letter equals the letter
// followed by its combining mark; no other folding. Text that is not UTF-8, or longer than 64 KiB, equals only
// the same bytes.
bool canonically_equal(std::string_view a, std::string_view b);
// The number of characters as the user sees them (extended grapheme clusters).
std::size_t grapheme_count(std::string_view text);

}  // namespace kestrove::appshared::unicode
