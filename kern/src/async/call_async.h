// call_core_async: how the bindings run an operation the core offers as a future. On this side it is a blocking
// call, made from a worker thread and never from the main loop:
//   1. the start-up check, then `start` (which clones the receiver's handle and lowers the arguments) gives the
//      future handle;
//   2. each poll parks the calling thread on a Waiter registered in the continuation map under a fresh odd
//      handle; the core calls future_continuation_callback exactly once per poll, inside the poll or later from
//      one of its threads, which takes the Waiter out and wakes it with the poll code; 0 ends the polling, any
//      other code polls again with a new handle;
//   3. complete, through make_core_call with `on_error` (the CoreError converter);
//   4. free, exactly once: after a failed completion, or after the lift whether it succeeded or not.
// A core future cannot be cancelled from here: a caller that no longer wants the result still waits for it and
// discards it; a CancelToken argument is the way to stop an operation early. There is no time limit here.
// Any number of calls from any threads at once; the map's lock is held only for one insert or removal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "call/call.h"
#include "call/core_buffer.h"
#include "call/startup.h"
#include "handles/handle_map.h"
#include "kestrove_ffi.h"

extern "C" {
// The continuation every poll is given: takes the Waiter of `handle` out of the map and wakes it. A handle not
// in the map (a second call for one poll, or one never issued) writes one line to standard output, nothing else.
void kestrove_kern_future_continuation_callback(std::uint64_t handle, std::int8_t poll_code) noexcept;
}

namespace kestrove::kern::async {

using error::Error;

// One parked wait: the poll code, once the core has given it.
class Waiter {
 public:
  void wake(std::int8_t code) {
    {
      std::scoped_lock lock(mutex_);
      code_ = code;
    }
    woken_.notify_one();
  }
  std::int8_t wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return code_.has_value(); });
    return *code_;
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable woken_;
  std::optional<std::int8_t> code_;
};

handles::HandleMap<std::shared_ptr<Waiter>>& continuations();

// `start`: () -> future handle. `poll`: (future, continuation, datum), a family's poll export or a wrapper of one. `complete`: (future,
// CoreCallStatus*) -> Raw. `free`: (future) -> void. `lift`: Raw -> std::expected<T, E> for an E that converts to
// Error (or Raw -> T for a lift that cannot fail; void for the void family). `on_error`: CoreBuffer -> Error.
template <class T, class Start, class Poll, class Complete, class Free, class Lift, class OnError>
std::expected<T, Error> call_core_async(Start&& start, Poll&& poll, Complete&& complete, Free&& free, Lift&& lift,
                                        OnError&& on_error) {
  call::ensure_core_initialized();
  const std::uint64_t future = start();
  for (;;) {
    auto waiter = std::make_shared<Waiter>();
    const std::uint64_t handle = continuations().insert(waiter);
    poll(future, &kestrove_kern_future_continuation_callback, handle);
    if (waiter->wait() == 0) break;
  }
  auto raw = call::make_core_call([&](CoreCallStatus* status) { return complete(future, status); }, on_error);
  if (!raw) {
    free(future);
    return std::unexpected(raw.error());
  }
  if constexpr (std::is_void_v<T>) {
    free(future);
    return {};
  } else {
    auto lifted = lift(std::move(*raw));
    free(future);
    if constexpr (requires { lifted.has_value(); lifted.error(); }) {
      if (!lifted) return std::unexpected(Error(std::move(lifted.error())));
      return std::move(*lifted);
    } else {
      return lifted;
    }
  }
}

// The four families of futures: how each is polled, completed and freed.
struct ByteFamily {
  static void poll(std::uint64_t f, CoreFutureContinuation c, std::uint64_t d) { kestrove_ffi_future_poll_i8(f, c, d); }
  static std::int8_t complete(std::uint64_t f, CoreCallStatus* s) { return kestrove_ffi_future_complete_i8(f, s); }
  static void free(std::uint64_t f) { kestrove_ffi_future_free_i8(f); }
};
struct U64Family {
  static void poll(std::uint64_t f, CoreFutureContinuation c, std::uint64_t d) { kestrove_ffi_future_poll_u64(f, c, d); }
  static std::uint64_t complete(std::uint64_t f, CoreCallStatus* s) { return kestrove_ffi_future_complete_u64(f, s); }
  static void free(std::uint64_t f) { kestrove_ffi_future_free_u64(f); }
};
struct BufferFamily {
  static void poll(std::uint64_t f, CoreFutureContinuation c, std::uint64_t d) {
    kestrove_ffi_future_poll_buffer(f, c, d);
  }
  static CoreBuffer complete(std::uint64_t f, CoreCallStatus* s) { return kestrove_ffi_future_complete_buffer(f, s); }
  static void free(std::uint64_t f) { kestrove_ffi_future_free_buffer(f); }
};
struct VoidFamily {
  static void poll(std::uint64_t f, CoreFutureContinuation c, std::uint64_t d) { kestrove_ffi_future_poll_void(f, c, d); }
  static void complete(std::uint64_t f, CoreCallStatus* s) { kestrove_ffi_future_complete_void(f, s); }
  static void free(std::uint64_t f) { kestrove_ffi_future_free_void(f); }
};

// An operation of `Family` whose failure is a CoreError: the form every asynchronous wrapper uses.
template <class T, class Family, class Start, class Lift>
std::expected<T, Error> call_family(Start&& start, Lift&& lift) {
  return call_core_async<T>(std::forward<Start>(start), &Family::poll, &Family::complete, &Family::free,
                            std::forward<Lift>(lift), &call::lift_core_error);
}

}  // namespace kestrove::kern::async
