#include "frame/failure.h"

#include "values/core_error_codec.h"
#include "values/top_level.h"

namespace kestrove::ffi::frame {

void report(CoreCallStatus& status, Failure failure) noexcept {
  if (auto* error = std::get_if<coreapi::CoreError>(&failure.value)) {
    status.code = 1;
    status.error_buf = CoreBuffer{0, 0, nullptr};
    try {
      status.error_buf = values::encode(*error);
    } catch (...) {
      // Without its encoded error a code 1 cannot be read; report the failure to build it instead.
      status.code = 2;
    }
    return;
  }
  report_message(status, std::get<std::string>(failure.value));
}

void report_message(CoreCallStatus& status, std::string_view message) noexcept {
  status.code = 2;
  status.error_buf = CoreBuffer{0, 0, nullptr};
  try {
    status.error_buf = values::encode_string(message.empty() ? kUnknownPanic : message);
  } catch (...) {
    // The code says enough; the message could not be built.
  }
}

std::string convert_failure(std::string_view name, std::string_view reason) {
  std::string text = "Failed to convert arg '";
  text.append(name).append("':\n").append(reason);
  return text;
}

}  // namespace kestrove::ffi::frame
