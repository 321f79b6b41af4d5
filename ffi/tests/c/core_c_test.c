/* A real core driven from C through its surface alone: opened from an opening configuration the program writes
 * byte by byte, a file queued and read back, a query, and the decode failures of the engine object's arguments.
 * Compiled as C11; run under AddressSanitizer by scripts/sanitize-ffi (every buffer and reference given back). */
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrove_ffi_core_fixture.h"
#include "surface.h"

static uint64_t open_core(const KestroveTestCore* fixture) {
  return open_core_with(config_buffer(kestrove_test_core_home(fixture), kestrove_test_core_db_path(fixture),
                                      kestrove_test_core_temp_dir(fixture), kestrove_test_core_kek(fixture), "app"));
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
