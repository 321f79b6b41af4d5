/*
 * Turns a failed call status into an Error, gives buffers back to the core, and stops the process
 * when a call that declares no error fails.
 */
#include "call/call.h"

#include <cstdint>
#include <span>
#include <string>

#include "buffer/codec.h"

namespace kestrove::kern::call {

using error::BindingError;

namespace {
constexpr std::string_view kPanicWithoutMessage = "The core failed without a message";
}  // namespace

Error status_failure(CoreCallStatus& status) {
  switch (static_cast<std::uint8_t>(status.code)) {
    case 1:
      free_buffer(status.error_buf);
      return BindingError::of(BindingError::Kind::UnexpectedCallError);
    case 2: {
      const CoreBuffer buffer = status.error_buf;
      std::string message;
      if (buffer.len == 0) {
        message = kPanicWithoutMessage;
      } else if (buffer.data != nullptr) {
        // Decoding copies the message, so it has to come before the buffer is freed. A length with
        // null data skips this and leaves the message empty.
        message = buffer::decode_text(std::span<const std::uint8_t>(buffer.data, buffer.len));
      }
      free_buffer(buffer);
      return BindingError::core_panic(std::move(message));
    }
    case 3:
      // There is no return here: the case relies on fatal not coming back, or it would run on into
      // default.
      core::fatal("Cancellation not supported yet");
    default:
      return BindingError::of(BindingError::Kind::UnexpectedCallStatusCode);
  }
}

void free_buffer(CoreBuffer buffer) {
  or_die(make_core_call([&](CoreCallStatus* status) { kestrove_ffi_buffer_free(buffer, status); }),
         "freeing a buffer");
}

// Being noexcept, it ends the process even if building the message throws.
void broken_contract(std::string_view what, const Error& error) noexcept {
  std::string message = "Broken contract with the core in ";
  message += what;
  message += ": ";
  message += error.describe();
  core::fatal(message);
}

}  // namespace kestrove::kern::call
