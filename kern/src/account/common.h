// What the account objects' wrappers share: a lift's failure as the bindings' Error, a secret text straight
// from the core's buffer into a wiping holder, and the calls that cannot fail (their failure stops the process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call/call.h"
#include "call/core_buffer.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account::detail {

template <class T>
Result<T> widened(buffer::Read<T>&& read) {
  if (!read) return std::unexpected(Error(std::move(read.error())));
  return std::move(*read);
}

inline records::SecretText lift_secret_text(CoreBuffer raw) {
  auto text = records::SecretText::from_bytes(call::view(raw));
  call::free_buffer(raw);
  return text;
}

inline records::Secret lift_secret(CoreBuffer raw) {
  auto key = call::lift<records::Secret>(raw);
  if (!key) return records::Secret();
  return std::move(*key);
}

// A synchronous accessor of an object (`method(handle, status)`) whose buffer result is lifted as T and which
// declares no error.
template <class T, class Method>
T infallible(std::uint64_t handle, Method method, std::string_view what) {
  const CoreBuffer raw =
      call::or_die(call::make_core_call([&](CoreCallStatus* status) { return method(handle, status); }), what);
  return call::or_die(widened(call::lift<T>(raw)), what);
}

}  // namespace kestrove::kern::account::detail
