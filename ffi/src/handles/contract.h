// What happens when a caller breaks the C surface's contract in a way the core cannot answer with a status: a
// handle that names no live object of the export's type, or a missing status pointer. Going on would touch memory
// that is not what the caller says it is, so the process stops, with a message that names the export.
#pragma once

#include <string_view>

namespace kestrove::ffi::frame {

[[noreturn]] void contract_violation(std::string_view site, std::string_view what) noexcept;

}  // namespace kestrove::ffi::frame
