/*
 * Moves bytes and texts across the core boundary: lowering copies them into a new core buffer,
 * lifting copies them out and then frees the buffer.
 */
#include "call/core_buffer.h"

#include <cstdint>
#include <limits>

#include "call/call.h"
#include "kestrove/core/fatal.h"

namespace kestrove::kern::call {


CoreBuffer buffer_from_bytes(std::span<const std::uint8_t> bytes) {
  // Checked before the cast below, which would turn 2,147,483,648 into a negative length.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    core::fatal("A value handed to the core exceeds 2,147,483,647 bytes");
  }
  const CoreBytes foreign{static_cast<std::int32_t>(bytes.size()), bytes.data()};
  return or_die(make_core_call([&](CoreCallStatus* status) { return kestrove_ffi_buffer_from_bytes(foreign, status); }),
                "copying bytes into a buffer");
}

Error lift_core_error(CoreBuffer buffer) {
  auto error = lift<error::CoreError>(buffer);
  // A malformed error buffer is reported as its BindingError, so the caller still gets an Error.
  if (!error) return error.error();
  return std::move(*error);
}

std::string lift_text(CoreBuffer buffer) {
  std::string text = buffer::decode_text(view(buffer));
  // Freed only after decode_text has made its own copy, since view points into the buffer.
  free_buffer(buffer);
  return text;
}

CoreBuffer lower_text(std::string_view text) {
  return buffer_from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kestrove::kern::call
