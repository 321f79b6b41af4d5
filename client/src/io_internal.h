// What io.cpp shares with the client's other sources.
#pragma once

#include <string_view>

namespace kestrove::client::io {

// The text without the white space `io::trim` takes off, at the start only.
std::string_view trim_front(std::string_view text);

}  // namespace kestrove::client::io
