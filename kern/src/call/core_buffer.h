// Core buffers on the bindings' side: the from-bytes export as a call that cannot fail (a failure is a broken
// contract and stops the process; freeing is call.h's free_buffer), and lift and lower over the codecs.
//   lift: reads the buffer's bytes in place, fails with IncompleteData when bytes are left, and frees the
//         buffer on every path, so a malformed buffer is not leaked either.
//   lower: writes the value into one wiping array and hands it to the core in one from-bytes call.
// Top-level texts cross without a count: lift_text (null data is the empty text) and lower_text.
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "buffer/codec.h"
#include "call/call.h"
#include "kestrove/kern/records/secret.h"
#include "kestrove_ffi.h"

namespace kestrove::kern::call {

// A new core buffer holding a copy of `bytes`. Requires: bytes.size() <= INT32_MAX (stops the process otherwise).
CoreBuffer buffer_from_bytes(std::span<const std::uint8_t> bytes);

// The bytes of a buffer the bindings were given; none when data is null, whatever the length says.
inline std::span<const std::uint8_t> view(const CoreBuffer& buffer) {
  if (buffer.data == nullptr) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

template <class T>
buffer::Read<T> lift(CoreBuffer buffer) {
  auto value = buffer::read_all<T>(view(buffer));
  free_buffer(buffer);
  return value;
}

template <class T>
CoreBuffer lower(const T& value) {
  buffer::Writer writer;
  buffer::write_value(writer, value);
  return buffer_from_bytes(writer.bytes());
}

std::string lift_text(CoreBuffer buffer);
CoreBuffer lower_text(std::string_view text);
// The CoreError converter of make_core_call: lifts the error buffer as a CoreError (freeing it), or the
// BindingError of a malformed one.
Error lift_core_error(CoreBuffer buffer);

// A password or code as a top-level text argument: straight from its wiping holder, no copy on the way.
inline CoreBuffer lower_secret_text(const records::SecretText& text) { return buffer_from_bytes(text.view()); }

}  // namespace kestrove::kern::call
