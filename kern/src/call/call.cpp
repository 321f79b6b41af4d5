#include "call/call.h"

#include <cstdint>
#include <span>
#include <string>

#include "buffer/codec.h"
#include "call/core_buffer.h"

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
        message = buffer::decode_text(std::span<const std::uint8_t>(buffer.data, buffer.len));
      }
      free_buffer(buffer);
      return BindingError::core_panic(std::move(message));
    }
    case 3:
      core::fatal("Cancellation not supported yet");
    default:
      return BindingError::of(BindingError::Kind::UnexpectedCallStatusCode);
  }
}

Error lift_core_error(CoreBuffer buffer) {
  auto error = lift<error::CoreError>(buffer);
  if (!error) return error.error();
  return std::move(*error);
}

void broken_contract(std::string_view what, const Error& error) noexcept {
  std::string message = "Broken contract with the core in ";
  message += what;
  message += ": ";
  message += error.describe();
  core::fatal(message);
}

}  // namespace kestrove::kern::call
