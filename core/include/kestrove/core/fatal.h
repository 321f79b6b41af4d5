// Programming errors: conditions no input can cause, only a bug in a caller. They stop the process with a
// fixed message instead of crossing a library boundary as an exception.
#pragma once

#include <string_view>

namespace kestrove::core {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace kestrove::core
