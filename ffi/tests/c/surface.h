/* What the C programs that drive the surface share: a check that counts failures, statuses, buffers given back,
 * values written and read in the buffer encoding (big-endian lengths, texts without terminator), and waiting on
 * futures by polling with a continuation. Header-only, for C11 programs that define _POSIX_C_SOURCE (199309L or
 * later) before their first include. */
#ifndef KESTROVE_FFI_TESTS_C_SURFACE_H
#define KESTROVE_FFI_TESTS_C_SURFACE_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kestrove_ffi.h"

static int failures = 0;

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

static inline CoreCallStatus fresh(void) {
  CoreCallStatus status;
  memset(&status, 0, sizeof status);
  return status;
}

static inline void release(CoreBuffer buffer) {
  CoreCallStatus status = fresh();
  kestrove_ffi_buffer_free(buffer, &status);
  CHECK(status.code == 0);
}

static inline void pause_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* --- Writing values. --- */

typedef struct Bytes {
  uint8_t data[1024];
  int32_t len;
} Bytes;

static inline void put_u8(Bytes* out, uint8_t byte) {
  if (out->len < (int32_t)sizeof out->data) out->data[out->len++] = byte;
}
static inline void put_i32(Bytes* out, int32_t value) {
  uint32_t v = (uint32_t)value;
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(out, (uint8_t)(v >> shift));
}
static inline void put_raw(Bytes* out, const void* data, int32_t len) {
  put_i32(out, len);
  for (int32_t i = 0; i < len; ++i) put_u8(out, ((const uint8_t*)data)[i]);
}
static inline void put_text(Bytes* out, const char* text) { put_raw(out, text, (int32_t)strlen(text)); }

static inline CoreBuffer buffer_of(const void* data, int32_t len) {
  CoreCallStatus status = fresh();
  CoreBytes bytes;
  bytes.len = len;
  bytes.data = (const uint8_t*)data;
  CoreBuffer out = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 0);
  return out;
}
static inline CoreBuffer text_buffer(const char* text) { return buffer_of(text, (int32_t)strlen(text)); }

/* The opening configuration: home, database, temporary folder, the 32-byte key, the process label, not always
 * local, no display name. The caller's copy of the key is overwritten. */
static inline CoreBuffer config_buffer(const char* home, const char* db, const char* temp, const uint8_t* kek,
                                const char* label) {
  Bytes config;
  config.len = 0;
  put_text(&config, home);
  put_text(&config, db);
  put_text(&config, temp);
  put_raw(&config, kek, 32);
  put_text(&config, label);
  put_u8(&config, 0);
  put_text(&config, "");
  CoreBuffer out = buffer_of(config.data, config.len);
  memset(config.data, 0, sizeof config.data);
  return out;
}

/* --- Reading values. --- */

typedef struct Reader {
  const uint8_t* data;
  uint64_t len;
  uint64_t at;
  int broken;
} Reader;

static inline Reader reader_of(CoreBuffer buffer) {
  Reader in = {buffer.data, buffer.len, 0, 0};
  return in;
}
static inline uint8_t get_u8(Reader* in) {
  if (in->at >= in->len) {
    in->broken = 1;
    return 0;
  }
  return in->data[in->at++];
}
static inline int32_t get_i32(Reader* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | get_u8(in);
  return (int32_t)v;
}
static inline uint64_t get_u64(Reader* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | get_u8(in);
  return v;
}
/* A length-prefixed text copied into `out` (at most size - 1 bytes, terminated). */
static inline void get_text(Reader* in, char* out, size_t size) {
  int32_t len = get_i32(in);
  size_t kept = 0;
  for (int32_t i = 0; i < len; ++i) {
    uint8_t byte = get_u8(in);
    if (kept + 1 < size) out[kept++] = (char)byte;
  }
  out[kept] = '\0';
}
/* Whether a buffer holds `text` anywhere. */
static inline int holds_text(CoreBuffer buffer, const char* text) {
  size_t n = strlen(text);
  for (uint64_t i = 0; buffer.data != NULL && i + n <= buffer.len; ++i) {
    if (memcmp(buffer.data + i, text, n) == 0) return 1;
  }
  return 0;
}
/* The tag of an encoded CoreError in a failed call's status (the buffer stays the caller's). */
static inline int32_t error_tag(const CoreCallStatus* status) {
  Reader in = reader_of(status->error_buf);
  return get_i32(&in);
}

/* --- Futures. --- */

static inline void on_ready(uint64_t data, int8_t code) {
  atomic_store((atomic_int*)(uintptr_t)data, code == KESTROVE_FFI_FUTURE_READY ? 1 : 2);
}

/* Polls until the future is ready (bounded: 60 s); 1 when it is. */
#define KESTROVE_TEST_WAIT(kind)                                                    \
  static inline int wait_ready_##kind(uint64_t future) {                                   \
    atomic_int ready;                                                               \
    for (int round = 0; round < 600000; ++round) {                                  \
      atomic_store(&ready, 0);                                                      \
      kestrove_ffi_future_poll_##kind(future, on_ready, (uint64_t)(uintptr_t)&ready); \
      while (atomic_load(&ready) == 0) {                                            \
        struct timespec pause = {0, 100000};                                        \
        nanosleep(&pause, NULL);                                                    \
      }                                                                             \
      if (atomic_load(&ready) == 1) return 1;                                       \
    }                                                                               \
    return 0;                                                                       \
  }
KESTROVE_TEST_WAIT(i8)
KESTROVE_TEST_WAIT(u64)
KESTROVE_TEST_WAIT(buffer)
KESTROVE_TEST_WAIT(void)
#undef KESTROVE_TEST_WAIT

/* Each awaits its future, completes it into `status` and frees it. */
#define KESTROVE_TEST_AWAIT(kind, CType)                                     \
  static inline CType await_##kind(uint64_t future, CoreCallStatus* status) { \
    CHECK(wait_ready_##kind(future));                                        \
    CType result = kestrove_ffi_future_complete_##kind(future, status);      \
    kestrove_ffi_future_free_##kind(future);                                 \
    return result;                                                           \
  }
KESTROVE_TEST_AWAIT(u64, uint64_t)
KESTROVE_TEST_AWAIT(buffer, CoreBuffer)
KESTROVE_TEST_AWAIT(i8, int8_t)
#undef KESTROVE_TEST_AWAIT
static inline void await_void(uint64_t future, CoreCallStatus* status) {
  CHECK(wait_ready_void(future));
  kestrove_ffi_future_complete_void(future, status);
  kestrove_ffi_future_free_void(future);
}

/* --- Handles. --- */

static inline uint64_t clone_core(uint64_t core) {
  CoreCallStatus status = fresh();
  uint64_t again = kestrove_ffi_fn_clone_synccore(core, &status);
  CHECK(status.code == 0 && again == core);
  return again;
}

/* Opens a core from a configuration buffer; 0 (reported) when it does not open. */
static inline uint64_t open_core_with(CoreBuffer config) {
  CoreCallStatus status = fresh();
  uint64_t core = await_u64(kestrove_ffi_fn_constructor_synccore_open(config), &status);
  if (status.code != 0) {
    fprintf(stderr, "opening failed with code %d\n", status.code);
    release(status.error_buf);
    return 0;
  }
  return core;
}

#endif /* KESTROVE_FFI_TESTS_C_SURFACE_H */
