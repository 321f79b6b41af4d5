// Making text from the server safe to show. A server name, message or device name may carry control,
// bidirectional or invisible characters that would hide or reorder what the user reads; sanitize replaces each
// of them by "?". Every server text that becomes a user text passes through here. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::client::io {

// Walks `text` as UTF-8 and replaces every character of the ranges U+0000–U+001F, U+007F–U+009F, U+061C,
// U+200B–U+200F, U+2028–U+202E, U+2060–U+2069 and U+FEFF by one "?"; every other character is copied as it
// is. A byte that does not begin a well-formed UTF-8 sequence also becomes one "?", so the result is always
// valid UTF-8 with as many characters as the input has characters and stray bytes.
std::string sanitize(std::string_view text);

}  // namespace kestrove::client::io
