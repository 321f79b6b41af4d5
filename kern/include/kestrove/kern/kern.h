// kern: the application side's bindings to the core, and its only road into it. Every call goes through the
// core's C exports (kestrove_ffi.h); nothing of the core's C++ is reachable from here.
//
// How the bindings look in C++:
// - Errors. A call the core may refuse returns Result<T> = std::expected<T, Error>; an Error holds the core's
//   refusal (error::CoreError) or a fault of the bindings (error::BindingError: a malformed buffer, an unknown
//   call status, a stale handle, a panic in the core). A call that declares no error returns T; a failure there is
//   a broken contract and stops the process with a fixed message.
// - Waiting calls. The core runs them as futures; the bindings make them blocking calls: the caller's thread
//   parks until the core wakes it, then completes and frees the future. Call them from worker threads, never from
//   the main loop. A future cannot be cancelled; a cancel::CancelToken argument stops the operation early.
// - Values. records:: holds the core's records and enumerations, error:: its CoreError: plain, equatable and
//   hashable values. Fields that carry key material or a text that opens something are records::Secret or
//   records::SecretText, wiped when dropped; the bytes the bindings write for the core are wiped as well.
// - Core objects. Wrappers are non-copyable classes held by std::shared_ptr; each call passes the core a fresh
//   reference, and the wrapper gives its own back once, when the last holder lets go.
// - Callbacks. The application implements callback::ChangeListener and callback::FetchProgress and hands them
//   over as std::shared_ptr; the core calls them on its own threads.
// - describe() on each error is for log lines; the application words user texts itself.
//
// The first call into the core checks, once per process, that the core is the one these bindings were built
// for (contract version and one checksum per operation), and stops the process when it is not.
#pragma once

#include <expected>

#include "kestrove/kern/error/error.h"

namespace kestrove::kern {

using Error = error::Error;
template <class T>
using Result = std::expected<T, Error>;

}  // namespace kestrove::kern
