// make_core_call: the one routine through which the bindings make a synchronous export call. It runs the
// start-up check, prepares a fresh status (code 0, empty error buffer) on the stack, makes exactly one call and
// turns the status into the export's raw result or an Error:
//   0  the raw result;
//   1  with a converter: the error the converter makes of the error buffer (it owns the buffer); without one:
//      the buffer is freed and the call ends with UnexpectedCallError;
//   2  CorePanic with the core's message (a placeholder when the buffer is empty, the empty text when it has a
//      length but no data, ill-formed UTF-8 replaced); the buffer is freed;
//   3  stops the process: the bindings never cancel a call;
//   anything else (the code read as an unsigned byte): UnexpectedCallStatusCode, the buffer left alone.
// Takes no lock and allocates nothing on success; any thread, any number at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "call/startup.h"
#include "kestrove/core/fatal.h"
#include "kestrove/kern/error/error.h"
#include "kestrove_ffi.h"

namespace kestrove::kern::call {

using error::Error;

// The marker for a call that declares no error.
struct NoConverter {};

// The error of a failed status other than code 1 with a converter. Requires: status.code != 0.
Error status_failure(CoreCallStatus& status);

// Gives a buffer back to the core. The core's answer to an empty from-bytes call may carry a non-null pointer
// with capacity 0 or be all zeros; both are handed back as they came. A failure stops the process.
void free_buffer(CoreBuffer buffer);

template <class Call, class Converter = NoConverter>
auto make_core_call(Call&& call, Converter&& converter = {})
    -> std::expected<std::invoke_result_t<Call&, CoreCallStatus*>, Error> {
  using Raw = std::invoke_result_t<Call&, CoreCallStatus*>;
  ensure_core_initialized();
  CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
  if constexpr (std::is_void_v<Raw>) {
    call(&status);
    if (status.code == 0) return {};
  } else {
    Raw raw = call(&status);
    if (status.code == 0) return raw;
  }
  if constexpr (!std::is_same_v<std::remove_cvref_t<Converter>, NoConverter>) {
    if (status.code == 1) return std::unexpected(Error(converter(status.error_buf)));
  }
  return std::unexpected(status_failure(status));
}

// Stops the process with a fixed message naming `what`: for the calls that declare no error, where any failure
// is a broken contract between the bindings and the core.
[[noreturn]] void broken_contract(std::string_view what, const Error& error) noexcept;

template <class T>
T or_die(std::expected<T, Error>&& result, std::string_view what) {
  if (!result) broken_contract(what, result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kestrove::kern::call
