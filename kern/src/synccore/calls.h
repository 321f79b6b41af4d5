// The families of calls the engine object's generated methods (sync_core_stubs.cpp) are made of: on the calling
// thread (sync_*: the call frame, the status read by make_core_call) or as a waiting call on the core's future
// (async_*), each lifting the raw result its own way; the core's refusal is lifted as its CoreError.
//   void: nothing; bool: any non-zero byte is true; plain: the number as it came; text: the top-level text
//   (U+FFFD for ill-formed bytes, a null buffer the empty text); lifted<T>: the buffer decoded as T;
//   watch_handle: a new WatchHandle over the handle (a call that cannot fail: a failure stops the process).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"
#include "callback/tables.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/synccore/watch_handle.h"

namespace kestrove::kern::synccore::calls {

// An optional FetchProgress as an argument buffer (a tag byte, then its handle).
inline CoreBuffer lower_optional_fetch_progress(const std::shared_ptr<callback::FetchProgress>& progress) {
  buffer::Writer writer;
  callback::write_optional_fetch_progress(writer, progress);
  return call::buffer_from_bytes(writer.bytes());
}

template <class Call>
Result<void> sync_void(Call&& call) {
  return call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
}

template <class Call>
Result<bool> sync_bool(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  return *raw != 0;
}

template <class Call>
auto sync_plain(Call&& call) {
  return call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
}

template <class Call>
Result<std::string> sync_text(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  return call::lift_text(*raw);
}

template <class T, class Call>
Result<T> sync_lifted(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  auto lifted = call::lift<T>(*raw);
  if (!lifted) return std::unexpected(Error(lifted.error()));
  return std::move(*lifted);
}

template <class Call>
std::shared_ptr<WatchHandleProtocol> sync_watch_handle(Call&& call) {
  const std::uint64_t handle = call::or_die(call::make_core_call(std::forward<Call>(call)), "SyncCore.watch");
  return std::make_shared<WatchHandle>(WatchHandle::UnsafeFromHandle{}, handle);
}

template <class Start>
Result<void> async_void(Start&& start) {
  return async::call_family<void, async::VoidFamily>(std::forward<Start>(start), [] {});
}

template <class Start>
Result<bool> async_bool(Start&& start) {
  return async::call_family<bool, async::ByteFamily>(std::forward<Start>(start),
                                                     [](std::int8_t raw) -> bool { return raw != 0; });
}

template <class Start>
Result<std::string> async_text(Start&& start) {
  return async::call_family<std::string, async::BufferFamily>(
      std::forward<Start>(start), [](CoreBuffer raw) -> Result<std::string> { return call::lift_text(raw); });
}

template <class T, class Start>
Result<T> async_lifted(Start&& start) {
  return async::call_family<T, async::BufferFamily>(std::forward<Start>(start), [](CoreBuffer raw) -> Result<T> {
    auto lifted = call::lift<T>(raw);
    if (!lifted) return std::unexpected(Error(lifted.error()));
    return std::move(*lifted);
  });
}

}  // namespace kestrove::kern::synccore::calls
