// What every wrapper of a core object does with its handle. A wrapper owns one reference; every call passes a
// fresh clone, which the core consumes; destruction gives the wrapper's reference back, once. Handle 0 is a
// wrapper without a core object: it calls nothing. Clone and free declare no error: a failure stops the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrove_ffi.h"

namespace kestrove::kern::handles {

using CloneExport = std::uint64_t (*)(std::uint64_t, CoreCallStatus*) noexcept;
using FreeExport = void (*)(std::uint64_t, CoreCallStatus*) noexcept;

// Requires: handle != 0.
std::uint64_t clone_or_die(std::uint64_t handle, CloneExport clone, std::string_view object);
// Nothing for handle 0.
void free_or_die(std::uint64_t handle, FreeExport free, std::string_view object);

}  // namespace kestrove::kern::handles
