// How a call fails, before the frame writes it into a CoreCallStatus: the operation's CoreError (code 1) or an
// unexpected failure with a diagnostic message (code 2).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/coreapi/error/core_error.h"
#include "kestrove_ffi.h"

namespace kestrove::ffi::frame {

struct Failure {
  std::variant<coreapi::CoreError, std::string> value;

  static Failure error(coreapi::CoreError error) { return Failure{std::move(error)}; }
  static Failure message(std::string text) { return Failure{std::move(text)}; }
};

template <class T>
using Outcome = std::expected<T, Failure>;

// Writes a failure into `status`: code 1 with the encoded error, or code 2 with the message's bytes. When the
// buffer cannot be built, the code is set and error_buf stays empty. Never throws.
void report(CoreCallStatus& status, Failure failure) noexcept;
// Code 2 with `message`; "Unknown panic!" stands in for an empty one.
void report_message(CoreCallStatus& status, std::string_view message) noexcept;

inline constexpr std::string_view kUnknownPanic = "Unknown panic!";

// "Failed to convert arg '<name>':\n<reason>"
std::string convert_failure(std::string_view name, std::string_view reason);

}  // namespace kestrove::ffi::frame
