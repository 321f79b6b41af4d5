// CoreError in the buffer encoding: its tag (the case's position, 1 to 43) as a signed 32-bit big-endian
// integer, then the case's payload fields in order. The same bytes on both sides of the surface.
#pragma once

#include "kestrove/coreapi/error/core_error.h"
#include "values/codec.h"

namespace kestrove::ffi::values {

template <>
struct Codec<coreapi::CoreError> {
  static constexpr std::uint32_t kSig = sig("CoreError");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const coreapi::CoreError& value);
  // A tag outside 1..43 fails with "Invalid CoreError enum value: " and the tag.
  static Read<coreapi::CoreError> read(Reader& in);
};

}  // namespace kestrove::ffi::values
