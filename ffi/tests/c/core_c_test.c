/* A real core driven from C through its surface alone: opened from an opening configuration the program writes
 * byte by byte, a file queued and read back, a query, and the decode failures of the engine object's arguments.
 * Compiled as C11; run under AddressSanitizer by scripts/sanitize-ffi (every buffer and reference given back). */
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kestrove_ffi.h"
#include "kestrove_ffi_core_fixture.h"

static int failures = 0;

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

static CoreCallStatus fresh(void) {
  CoreCallStatus status;
  memset(&status, 0, sizeof status);
  return status;
}

static void release(CoreBuffer buffer) {
  CoreCallStatus status = fresh();
  kestrove_ffi_buffer_free(buffer, &status);
  CHECK(status.code == 0);
}

/* --- Writing values: big-endian lengths, texts without terminator. --- */

typedef struct Bytes {
  uint8_t data[1024];
  int32_t len;
} Bytes;

static void put_u8(Bytes* out, uint8_t byte) {
  if (out->len < (int32_t)sizeof out->data) out->data[out->len++] = byte;
}
static void put_i32(Bytes* out, int32_t value) {
  uint32_t v = (uint32_t)value;
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(out, (uint8_t)(v >> shift));
}
static void put_raw(Bytes* out, const void* data, int32_t len) {
  put_i32(out, len);
  for (int32_t i = 0; i < len; ++i) put_u8(out, ((const uint8_t*)data)[i]);
}
static void put_text(Bytes* out, const char* text) { put_raw(out, text, (int32_t)strlen(text)); }

static CoreBuffer buffer_of(const void* data, int32_t len) {
  CoreCallStatus status = fresh();
  CoreBytes bytes;
  bytes.len = len;
  bytes.data = (const uint8_t*)data;
  CoreBuffer out = kestrove_ffi_buffer_from_bytes(bytes, &status);
  CHECK(status.code == 0);
  return out;
}
static CoreBuffer text_buffer(const char* text) { return buffer_of(text, (int32_t)strlen(text)); }

/* --- Reading values. --- */

typedef struct Reader {
  const uint8_t* data;
  uint64_t len;
  uint64_t at;
  int broken;
} Reader;

static uint8_t get_u8(Reader* in) {
  if (in->at >= in->len) {
    in->broken = 1;
    return 0;
  }
  return in->data[in->at++];
}
static int32_t get_i32(Reader* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | get_u8(in);
  return (int32_t)v;
}
/* A length-prefixed text copied into `out` (at most size - 1 bytes, terminated). */
static void get_text(Reader* in, char* out, size_t size) {
  int32_t len = get_i32(in);
  size_t kept = 0;
  for (int32_t i = 0; i < len; ++i) {
    uint8_t byte = get_u8(in);
    if (kept + 1 < size) out[kept++] = (char)byte;
  }
  out[kept] = '\0';
}

/* --- Futures. --- */

static atomic_int ready;

static void continuation(uint64_t data, int8_t code) {
  (void)data;
  if (code == KESTROVE_FFI_FUTURE_READY) atomic_store(&ready, 1);
  else atomic_store(&ready, 2);
}

/* Polls until the future is ready (bounded: 60 s). */
static int wait_ready_u64(uint64_t future) {
  for (int round = 0; round < 600000; ++round) {
    atomic_store(&ready, 0);
    kestrove_ffi_future_poll_u64(future, continuation, 0);
    while (atomic_load(&ready) == 0) {
      struct timespec pause = {0, 100000};
      nanosleep(&pause, NULL);
    }
    if (atomic_load(&ready) == 1) return 1;
  }
  return 0;
}

/* --- The core. --- */

static uint64_t clone_core(uint64_t core) {
  CoreCallStatus status = fresh();
  uint64_t again = kestrove_ffi_fn_clone_synccore(core, &status);
  CHECK(status.code == 0 && again == core);
  return again;
}

static uint64_t open_core(const KestroveTestCore* fixture) {
  Bytes config;
  config.len = 0;
  put_text(&config, kestrove_test_core_home(fixture));
  put_text(&config, kestrove_test_core_db_path(fixture));
  put_text(&config, kestrove_test_core_temp_dir(fixture));
  put_raw(&config, kestrove_test_core_kek(fixture), 32);
  put_text(&config, "app");
  put_u8(&config, 0);
  put_text(&config, "");
  uint64_t future = kestrove_ffi_fn_constructor_synccore_open(buffer_of(config.data, config.len));
  memset(config.data, 0, sizeof config.data); /* the key */
  CHECK(wait_ready_u64(future));
  CoreCallStatus status = fresh();
  uint64_t core = kestrove_ffi_future_complete_u64(future, &status);
  kestrove_ffi_future_free_u64(future);
  if (status.code != 0) {
    fprintf(stderr, "opening failed with code %d\n", status.code);
    release(status.error_buf);
    return 0;
  }
  return core;
}

/* The item of a created record: its op id, then the item's id, parent and name. */
static void check_created(CoreBuffer created, const char* parent, char* item_id, size_t size) {
  Reader in = {created.data, created.len, 0, 0};
  char op_id[64];
  get_text(&in, op_id, sizeof op_id);
  CHECK(op_id[0] != '\0');
  get_text(&in, item_id, size);
  CHECK(strlen(item_id) == 73);
  CHECK(get_u8(&in) == 1); /* a parent */
  char parent_id[128];
  get_text(&in, parent_id, sizeof parent_id);
  CHECK(strcmp(parent_id, parent) == 0);
  char name[64];
  get_text(&in, name, sizeof name);
  CHECK(strcmp(name, "nieuw.txt") == 0);
  CHECK(!in.broken);
  release(created);
}

int main(void) {
  CHECK(kestrove_ffi_contract_version() == KESTROVE_FFI_CONTRACT_VERSION);
  CHECK(kestrove_ffi_checksum_constructor_synccore_open() == 6994);
  CHECK(kestrove_ffi_checksum_method_synccore_item() == 28895);
  CHECK(kestrove_ffi_checksum_method_synccore_enumerate_changes() == 38518);

  KestroveTestCore* fixture = kestrove_test_core_new();
  if (fixture == NULL) return 1;
  uint64_t core = open_core(fixture);
  CHECK(core != 0 && core % 8 == 0);
  if (core == 0) {
    kestrove_test_core_free(fixture);
    return 1;
  }
  const char* root = kestrove_test_core_root_id(fixture);
  const char* path = kestrove_test_core_content(fixture, "nieuw.txt", "inhoud");

  /* createFileItem, then the item it made read back by id. */
  CoreCallStatus status = fresh();
  CoreBuffer created = kestrove_ffi_fn_method_synccore_create_file_item(clone_core(core), text_buffer(root),
                                                                        text_buffer("nieuw.txt"), text_buffer(path),
                                                                        0, &status);
  CHECK(status.code == 0);
  char item_id[128] = "";
  if (status.code == 0) check_created(created, root, item_id, sizeof item_id);

  status = fresh();
  CoreBuffer item = kestrove_ffi_fn_method_synccore_item(clone_core(core), text_buffer(item_id), &status);
  CHECK(status.code == 0);
  {
    Reader in = {item.data, item.len, 0, 0};
    char id[128];
    CHECK(get_u8(&in) == 1); /* present */
    get_text(&in, id, sizeof id);
    CHECK(strcmp(id, item_id) == 0);
    CHECK(!in.broken);
  }
  release(item);

  /* A query with a scalar result: one change is queued. */
  status = fresh();
  CHECK(kestrove_ffi_fn_method_synccore_unsent_count(clone_core(core), &status) >= 1);
  CHECK(status.code == 0);

  /* The bool byte 2 for dedupe: code 2 naming the argument, nothing queued. */
  status = fresh();
  CoreBuffer refused = kestrove_ffi_fn_method_synccore_create_file_item(
      clone_core(core), text_buffer(root), text_buffer("ander.txt"), text_buffer(path), 2, &status);
  CHECK(status.code == 2 && refused.len == 0);
  {
    const char* expected = "Failed to convert arg 'dedupe':\nunexpected byte for Boolean";
    CHECK(status.error_buf.len == strlen(expected) && memcmp(status.error_buf.data, expected, strlen(expected)) == 0);
    release(status.error_buf);
  }

  /* A name that is not UTF-8: the operation's InvalidName (tag 18), code 1. */
  status = fresh();
  const uint8_t bad_name[] = {0x61, 0xFF};
  refused = kestrove_ffi_fn_method_synccore_create_file_item(clone_core(core), text_buffer(root),
                                                             buffer_of(bad_name, 2), text_buffer(path), 0, &status);
  CHECK(status.code == 1 && refused.len == 0);
  {
    Reader in = {status.error_buf.data, status.error_buf.len, 0, 0};
    CHECK(get_i32(&in) == 18 && in.at == in.len);
    release(status.error_buf);
  }

  status = fresh();
  kestrove_ffi_fn_free_synccore(core, &status);
  CHECK(status.code == 0);
  kestrove_test_core_free(fixture);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
