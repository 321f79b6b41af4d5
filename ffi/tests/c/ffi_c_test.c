/* The core's C surface called from C, as a foreign caller sees it: compiled as C11, linked with the core. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrove_ffi.h"
#include "kestrove_ffi_testing.h"

/* The layout every caller relies on (the C++ side asserts the same numbers). */
_Static_assert(sizeof(CoreBuffer) == 24, "CoreBuffer size");
_Static_assert(offsetof(CoreBuffer, capacity) == 0, "CoreBuffer.capacity");
_Static_assert(offsetof(CoreBuffer, len) == 8, "CoreBuffer.len");
_Static_assert(offsetof(CoreBuffer, data) == 16, "CoreBuffer.data");
_Static_assert(sizeof(CoreBytes) == 16, "CoreBytes size");
_Static_assert(offsetof(CoreBytes, len) == 0, "CoreBytes.len");
_Static_assert(offsetof(CoreBytes, data) == 8, "CoreBytes.data");
_Static_assert(sizeof(CoreCallStatus) == 32, "CoreCallStatus size");
_Static_assert(offsetof(CoreCallStatus, code) == 0, "CoreCallStatus.code");
_Static_assert(offsetof(CoreCallStatus, error_buf) == 8, "CoreCallStatus.error_buf");

static int failures = 0;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static CoreCallStatus fresh(void) {
  CoreCallStatus status;
  memset(&status, 0, sizeof status);
  return status;
}

static CoreBuffer bytes_of(const void* data, int32_t len) {
  CoreCallStatus status = fresh();
  CoreBytes bytes;
  bytes.len = len;
  bytes.data = (const uint8_t*)data;
  CoreBuffer out = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 0);
  return out;
}

static void release(CoreBuffer buffer) {
  CoreCallStatus status = fresh();
  kestrove_ffi_buffer_free(buffer, &status);
  CHECK(status.code == 0);
}

/* True when `buffer` holds exactly `text`; frees the buffer. */
static int holds_text(CoreBuffer buffer, const char* text) {
  size_t len = strlen(text);
  int same = buffer.len == len && (len == 0 || memcmp(buffer.data, text, len) == 0);
  if (!same) fprintf(stderr, "  got %.*s\n", (int)buffer.len, buffer.data != NULL ? (const char*)buffer.data : "");
  release(buffer);
  return same;
}

static void handshake_and_version(void) {
  CHECK(kestrove_ffi_contract_version() == 30);
  CHECK(kestrove_ffi_checksum_func_core_version() == 21535);
  CHECK(kestrove_ffi_checksum_func_core_version() == KESTROVE_FFI_CHECKSUM_FUNC_CORE_VERSION);
  CHECK(kestrove_ffi_checksum_constructor_canceltoken_new() == KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_CANCELTOKEN_NEW);
  CHECK(kestrove_ffi_checksum_method_canceltoken_cancel() == KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_CANCEL);
  CHECK(kestrove_ffi_checksum_method_canceltoken_is_cancelled() ==
        KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_IS_CANCELLED);

  CoreCallStatus status = fresh();
  CoreBuffer version = kestrove_ffi_fn_func_core_version(&status);
  CHECK(status.code == 0);
  CHECK(version.len == 5);
  CHECK(holds_text(version, "0.1.0"));
}

static void cancel_token(void) {
  uint64_t before = kestrove_ffi_test_live_cancel_tokens();
  CoreCallStatus status = fresh();
  uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);
  CHECK(status.code == 0);
  CHECK(token != 0 && token % 8 == 0);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before + 1);

  CHECK(kestrove_ffi_fn_method_canceltoken_is_cancelled(kestrove_ffi_fn_clone_canceltoken(token, &status), &status) == 0);
  kestrove_ffi_fn_method_canceltoken_cancel(kestrove_ffi_fn_clone_canceltoken(token, &status), &status);
  /* Read through another reference to the same token. */
  uint64_t other = kestrove_ffi_fn_clone_canceltoken(token, &status);
  CHECK(other == token);
  CHECK(kestrove_ffi_fn_method_canceltoken_is_cancelled(kestrove_ffi_fn_clone_canceltoken(other, &status), &status) == 1);
  CHECK(status.code == 0);

  /* Two references left: the first free keeps the token, the second destroys it. */
  kestrove_ffi_fn_free_canceltoken(other, &status);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before + 1);
  kestrove_ffi_fn_free_canceltoken(token, &status);
  CHECK(status.code == 0);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before);
}

static void buffers(void) {
  CoreCallStatus status = fresh();
  CoreBytes bytes;

  /* Length 0: the all-zero empty buffer, and freeing it releases nothing. */
  bytes.len = 0;
  bytes.data = (const uint8_t*)"x";
  CoreBuffer empty = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 0 && empty.capacity == 0 && empty.len == 0 && empty.data == NULL);
  kestrove_ffi_buffer_free(empty, &status);
  CHECK(status.code == 0);

  bytes.len = -1;
  status = fresh();
  CoreBuffer negative = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 2 && negative.data == NULL && negative.len == 0);
  release(status.error_buf);

  bytes.len = 3;
  bytes.data = NULL;
  status = fresh();
  CoreBuffer null_data = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 2 && null_data.data == NULL && null_data.capacity == 0);
  release(status.error_buf);

  /* Buffers that break the invariants are refused and nothing is released (the sanitizer run would see a free
   * of memory the core never allocated). */
  uint8_t stack_bytes[4] = {1, 2, 3, 4};
  CoreBuffer too_long;
  too_long.capacity = 2;
  too_long.len = 4;
  too_long.data = stack_bytes;
  status = fresh();
  kestrove_ffi_buffer_free(too_long, &status);
  CHECK(status.code == 2);
  CHECK(stack_bytes[0] == 1 && stack_bytes[3] == 4);
  release(status.error_buf);

  CoreBuffer null_with_len;
  null_with_len.capacity = 0;
  null_with_len.len = 1;
  null_with_len.data = NULL;
  status = fresh();
  kestrove_ffi_buffer_free(null_with_len, &status);
  CHECK(status.code == 2);
  release(status.error_buf);

  CoreBuffer copy = bytes_of("abc", 3);
  CHECK(copy.capacity == 3 && copy.len == 3 && memcmp(copy.data, "abc", 3) == 0);
  release(copy);
}

static void frame(void) {
  CoreCallStatus status = fresh();
  kestrove_ffi_test_throw_message(bytes_of("kapot", 5), &status);
  CHECK(status.code == 2);
  CHECK(holds_text(status.error_buf, "kapot"));

  status = fresh();
  kestrove_ffi_test_throw_int(&status);
  CHECK(status.code == 2);
  CHECK(holds_text(status.error_buf, "Unknown panic!"));

  status = fresh();
  CoreBuffer out = kestrove_ffi_test_take_bool_and_text(2, bytes_of("abc", 3), &status);
  CHECK(status.code == 2);
  CHECK(out.data == NULL && out.len == 0);
  CHECK(holds_text(status.error_buf, "Failed to convert arg 'dedupe':\nunexpected byte for Boolean"));

  status = fresh();
  out = kestrove_ffi_test_take_bool_and_text(1, bytes_of("abc", 3), &status);
  CHECK(status.code == 0);
  CHECK(holds_text(out, "ABC"));

  status = fresh();
  out = kestrove_ffi_test_take_bool_and_text(0, bytes_of("a\xff", 2), &status);
  CHECK(status.code == 2);
  CHECK(holds_text(status.error_buf, "Failed to convert arg 'text':\ninvalid utf-8 sequence at byte offset 1"));

  /* A name that is not UTF-8 is the operation's own error: InvalidName, tag 18. */
  status = fresh();
  uint64_t length = kestrove_ffi_test_take_name(bytes_of("\xc3", 1), &status);
  CHECK(status.code == 1 && length == 0);
  CHECK(status.error_buf.len == 4 && status.error_buf.data[3] == 18);
  release(status.error_buf);

  /* A later argument that fails releases the receiver's reference it consumed. */
  uint64_t before = kestrove_ffi_test_live_cancel_tokens();
  status = fresh();
  uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);
  uint8_t bad_option[2] = {2, 0};
  uint64_t version = kestrove_ffi_test_token_and_version(kestrove_ffi_fn_clone_canceltoken(token, &status),
                                                         bytes_of(bad_option, 2), &status);
  CHECK(status.code == 2 && version == 0);
  CHECK(holds_text(status.error_buf, "Failed to convert arg 'version':\nunexpected tag byte for Option"));
  status = fresh();
  kestrove_ffi_fn_free_canceltoken(token, &status);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before);
}

int main(void) {
  handshake_and_version();
  cancel_token();
  buffers();
  frame();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
