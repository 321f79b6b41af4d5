/*
 * Test-only exports of the core's C surface: operations that exist only to drive the call frame from a test
 * program (a C program, or the bindings' tests). They are linked into test programs only, never into the core a
 * program ships, and are not part of kestrove_ffi.h. Conventions as in kestrove_ffi.h.
 */
#ifndef KESTROVE_FFI_TESTING_H
#define KESTROVE_FFI_TESTING_H

#include <stdint.h>

#include "kestrove_ffi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Throws a std::runtime_error with `message` (UTF-8 bytes of a string argument). */
void kestrove_ffi_test_throw_message(CoreBuffer message, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Throws an int. */
void kestrove_ffi_test_throw_int(CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Takes a bool argument named "dedupe" and a string argument named "text"; returns the text, upper-cased when
 * dedupe is set. */
CoreBuffer kestrove_ffi_test_take_bool_and_text(int8_t dedupe, CoreBuffer text,
                                                CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Takes a name argument "name" (fallible: a name that is not UTF-8 ends with CoreError InvalidName); returns
 * its length in bytes. */
uint64_t kestrove_ffi_test_take_name(CoreBuffer name, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Takes a CancelToken as receiver ("self") and an encoded optional u64 "version"; returns version or 0. */
uint64_t kestrove_ffi_test_token_and_version(uint64_t self, CoreBuffer version,
                                             CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Ends with the CoreError encoded in `error` (read back as the core reads a callback's error). */
void kestrove_ffi_test_fail_with(CoreBuffer error, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* How many CancelToken objects are alive in this process. */
uint64_t kestrove_ffi_test_live_cancel_tokens(void) KESTROVE_FFI_NOEXCEPT;

/* Futures (test operations; each returns a future handle of the kind named). */

/* u64: ready inside the first poll with `value`; no body runs on the pool. */
uint64_t kestrove_ffi_test_future_ready(uint64_t value) KESTROVE_FFI_NOEXCEPT;
/* buffer: a body on the pool that returns `text` at once. */
uint64_t kestrove_ffi_test_future_echo(CoreBuffer text) KESTROVE_FFI_NOEXCEPT;
/* u64: a body that enters `gate`, waits until it is opened and returns a new CancelToken (a handle with its
 * reference). The future holds its own reference to the gate. */
uint64_t kestrove_ffi_test_future_gated_token(uint64_t gate) KESTROVE_FFI_NOEXCEPT;
/* void: a body that ends with the CoreError encoded in `error` (argument "error"). */
uint64_t kestrove_ffi_test_future_fail(CoreBuffer error) KESTROVE_FFI_NOEXCEPT;
/* buffer: a body that throws a std::runtime_error with `message`. */
uint64_t kestrove_ffi_test_future_throw(CoreBuffer message) KESTROVE_FFI_NOEXCEPT;
/* void: a body that reports progress (i, n) for i = 1..n through the FetchProgress `progress` (a callback
 * handle, consumed), stopping at the first report that fails. */
uint64_t kestrove_ffi_test_future_progress(uint64_t progress, uint64_t n) KESTROVE_FFI_NOEXCEPT;

/* Gates: a body waits in one until the test opens it. The handle functions below borrow the handle; free gives
 * the test's reference back. */
uint64_t kestrove_ffi_test_gate_new(void) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_test_gate_open(uint64_t gate) KESTROVE_FFI_NOEXCEPT;
/* Waits until `n` bodies have entered the gate. */
void kestrove_ffi_test_gate_wait_entered(uint64_t gate, uint64_t n) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_test_gate_entered(uint64_t gate) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_test_gate_free(uint64_t gate) KESTROVE_FFI_NOEXCEPT;

/* Callbacks. A holder keeps a ChangeListener decoded from `listener` (consumed) as core code keeps one. */
uint64_t kestrove_ffi_test_listener_hold(uint64_t listener, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* Calls changed (folder_id: an encoded optional string) or statusChanged on the held listener; the listener's
 * error comes back as code 1. The holder handle is borrowed. */
void kestrove_ffi_test_holder_changed(uint64_t holder, CoreBuffer folder_id,
                                      CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_test_holder_status_changed(uint64_t holder, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_test_holder_clone(uint64_t holder) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_test_holder_free(uint64_t holder) KESTROVE_FFI_NOEXCEPT;
/* A ChangeListener implemented in the core (an even handle) that counts its calls. */
uint64_t kestrove_ffi_test_core_listener_new(void) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_test_core_listener_calls(uint64_t listener) KESTROVE_FFI_NOEXCEPT;

/* For the benchmark: a void future whose body does nothing (on the pool), and that body alone. */
uint64_t kestrove_ffi_test_future_nothing(void) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_test_nothing_body(void) KESTROVE_FFI_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTROVE_FFI_TESTING_H */
