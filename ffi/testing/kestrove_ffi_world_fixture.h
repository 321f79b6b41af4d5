/*
 * A unit on the loopback server, for tests that reach the server through the C surface: Ana owns a root unit and the unit
 * "gedeeld", made on the server, with a file of 9 MiB in its root pushed there (three pieces to fetch); her phone's
 * profile and state database have pulled it. Bo is an account with a device she can share with. Her laptop, a
 * second device, commits changes on request, for a watch to hear. Test programs only.
 */
#ifndef KESTROVE_FFI_WORLD_FIXTURE_H
#define KESTROVE_FFI_WORLD_FIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestroveTestWorld KestroveTestWorld;

/* Null when the world could not be made (the reason is printed). */
KestroveTestWorld* kestrove_test_world_new(void);
void kestrove_test_world_free(KestroveTestWorld* world);

/* Ana's phone: absolute paths as the opening configuration takes them, and its 32-byte key-encryption key. */
const char* kestrove_test_world_home(const KestroveTestWorld* world);
const char* kestrove_test_world_db_path(const KestroveTestWorld* world);
const char* kestrove_test_world_temp_dir(const KestroveTestWorld* world);
const uint8_t* kestrove_test_world_kek(const KestroveTestWorld* world);
/* The unit's id text, its root folder's and the pushed file's item id texts, the file's size in bytes. */
const char* kestrove_test_world_unit_id(const KestroveTestWorld* world);
const char* kestrove_test_world_root_id(const KestroveTestWorld* world);
const char* kestrove_test_world_file_id(const KestroveTestWorld* world);
uint64_t kestrove_test_world_file_size(const KestroveTestWorld* world);
/* Byte `at` of the pushed file's content. */
uint8_t kestrove_test_world_file_byte(uint64_t at);
/* Bo: his e-mail address, his account id text and the fingerprint of his keys. */
const char* kestrove_test_world_member_email(const KestroveTestWorld* world);
const char* kestrove_test_world_member_id(const KestroveTestWorld* world);
const char* kestrove_test_world_member_fingerprint(const KestroveTestWorld* world);
/* Ana's laptop puts a small file `name` into the unit's root and pushes it; 1 when the server took it. */
int kestrove_test_world_commit_elsewhere(KestroveTestWorld* world, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVE_FFI_WORLD_FIXTURE_H */
