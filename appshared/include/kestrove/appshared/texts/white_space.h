// How the shared rules treat white space in names, sharers and fingerprints: one test everywhere. White space
// is Unicode's White_Space property (spaces, tabs, line breaks, no-break and other spaces); a text is blank
// when it holds nothing else. Bytes that do not form UTF-8 count as content, never as white space.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::appshared::texts {

// `text` without the white space at both ends; the view borrows `text` (so a secret stays in its buffer).
std::string_view trim_white_space_view(std::string_view text);
// The same, as a text of its own.
std::string trim_white_space(std::string_view text);
// Nothing but white space (the empty text included).
bool is_blank(std::string_view text);
// `text` without any white space, anywhere, and in upper case (Unicode's full case mapping); for comparing
// fingerprints however they were spaced or written.
std::string normalised_fingerprint(std::string_view text);

}  // namespace kestrove::appshared::texts
