/*
 * A profile and state database with a small tree, for tests that open a core through the C surface: a device of
 * an account on the loopback server, its profile sealed under a key of its own, and in its database one unit
 * whose root holds a folder and a file. Test programs only.
 */
#ifndef KESTROVE_FFI_CORE_FIXTURE_H
#define KESTROVE_FFI_CORE_FIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestroveTestCore KestroveTestCore;

/* Null when the fixture could not be made (the reason is printed). */
KestroveTestCore* kestrove_test_core_new(void);
void kestrove_test_core_free(KestroveTestCore* fixture);

/* Absolute paths, as the opening configuration takes them. */
const char* kestrove_test_core_home(const KestroveTestCore* fixture);
const char* kestrove_test_core_db_path(const KestroveTestCore* fixture);
const char* kestrove_test_core_temp_dir(const KestroveTestCore* fixture);
/* The profile's 32-byte key-encryption key. */
const uint8_t* kestrove_test_core_kek(const KestroveTestCore* fixture);
/* Item id texts: the unit's root, the folder "map", the file "los.txt". */
const char* kestrove_test_core_root_id(const KestroveTestCore* fixture);
const char* kestrove_test_core_folder_id(const KestroveTestCore* fixture);
const char* kestrove_test_core_file_id(const KestroveTestCore* fixture);
/* The unit id text. */
const char* kestrove_test_core_unit_id(const KestroveTestCore* fixture);
/* A new content file in the home with these bytes; its absolute path, valid until the fixture is freed. */
const char* kestrove_test_core_content(KestroveTestCore* fixture, const char* name, const char* bytes);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVE_FFI_CORE_FIXTURE_H */
