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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTROVE_FFI_TESTING_H */
