// The future protocol's twelve exports: poll, complete and free for each result kind.
#include "kestrove_ffi.h"

#include "future/future.h"

namespace kestrove::ffi::future {

// Each expansion defines one result kind's three C functions, which forward to Future<Kind> and
// pass their own exported name as the site for handle errors. A caller polls until Ready,
// completes once to take the result, then frees; complete only borrows the handle, so free is
// still needed afterwards. All three must be of the kind the future was started with, since each
// kind has its own handle tag.
#define KESTROVE_FFI_FUTURE_EXPORTS(kind, Kind)                                                                 \
  extern "C" void kestrove_ffi_future_poll_##kind(std::uint64_t handle, CoreFutureContinuation callback,        \
                                                  std::uint64_t callback_data) noexcept {                       \
    Future<Kind>::poll(handle, callback, callback_data, "kestrove_ffi_future_poll_" #kind);                      \
  }                                                                                                             \
  extern "C" Kind::CType kestrove_ffi_future_complete_##kind(std::uint64_t handle,                              \
                                                             CoreCallStatus* status) noexcept {                 \
    return Future<Kind>::complete(handle, status, "kestrove_ffi_future_complete_" #kind);                       \
  }                                                                                                             \
  extern "C" void kestrove_ffi_future_free_##kind(std::uint64_t handle) noexcept {                              \
    Future<Kind>::free(handle, "kestrove_ffi_future_free_" #kind);                                              \
  }

// The first argument is pasted into the names and the second picks the type: i8 with KindI8 gives
// kestrove_ffi_future_complete_i8, returning int8_t.
KESTROVE_FFI_FUTURE_EXPORTS(i8, KindI8)
KESTROVE_FFI_FUTURE_EXPORTS(u64, KindU64)
KESTROVE_FFI_FUTURE_EXPORTS(buffer, KindBuffer)
KESTROVE_FFI_FUTURE_EXPORTS(void, KindVoid)

#undef KESTROVE_FFI_FUTURE_EXPORTS

}  // namespace kestrove::ffi::future
