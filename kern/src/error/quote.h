// A text of the core in a log line: quoted, with quotes, backslashes and control bytes escaped, so a hostile
// text cannot forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::kern::error {

void append_quoted(std::string& out, std::string_view text);

}  // namespace kestrove::kern::error
