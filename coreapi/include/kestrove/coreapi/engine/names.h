// The engine's rule for item names, for a program that must refuse a name before it asks the core to make an
// item with it (the extension's folder does, at the call that makes the entry). A pure function: any thread.
#pragma once

#include <expected>
#include <string_view>

#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::engine {

// Nothing, or InvalidName: empty, "." or "..", not UTF-8, a slash or backslash, a control character, longer than
// the engine keeps. The same rule the engine applies to every new name.
[[nodiscard]] std::expected<void, CoreError> check_name(std::string_view name);

}  // namespace kestrove::coreapi::engine
