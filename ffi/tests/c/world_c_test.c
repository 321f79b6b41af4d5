/* The surface against a unit the loopback server holds, driven from C through the C header alone: a watch whose
 * C listener hears another device's commit and whose free runs once after the stop (and once after the last free
 * of a handle never stopped); the content fetch delivering the file with a C progress object, and cancelled
 * midway from another thread; sharing with a fingerprint not yet compared, then with the right one, and the member
 * list; a file created and sent with syncAll, then found by a second core in a second process through
 * enumerateChanges; futures completed before they were ready and freed while running; logout refused while a file
 * waits, then done; a login through Login whose Session opens a core. Compiled as C11; run under
 * AddressSanitizer by scripts/sanitize-ffi (every buffer and reference given back). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "kestrove_ffi_account_fixture.h"
#include "kestrove_ffi_world_fixture.h"
#include "surface.h"

extern char** environ;

enum { kTagNeedsConfirmation = 12, kTagBusy = 16, kTagCancelled = 22 };

/* --- The C listener: handles 1 and 3. --- */

static char watched_unit[64];
static atomic_int heard_unit;   /* changed calls naming the watched unit */
static atomic_int frees_of[16]; /* free calls per odd handle below 16 */

static void on_free(uint64_t handle) {
  if (handle < 16) atomic_fetch_add(&frees_of[handle], 1);
}
static uint64_t on_clone(uint64_t handle) { return handle; }

static void on_changed(uint64_t handle, CoreBuffer folder_id, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  (void)status;
  Reader in = reader_of(folder_id);
  if (get_u8(&in) == 1) {
    char unit[64];
    get_text(&in, unit, sizeof unit);
    if (strcmp(unit, watched_unit) == 0) atomic_fetch_add(&heard_unit, 1);
  }
  CHECK(!in.broken && in.at == in.len);
  release(folder_id);
}
static void on_status_changed(uint64_t handle, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  (void)status;
}

/* --- The C progress objects: handle 5 records, handle 7 has the fetch cancelled from another thread. --- */

static atomic_ullong last_done;
static atomic_ullong first_total;
static atomic_int reports;
static atomic_int went_down;
static atomic_int cancel_asked; /* the canceller's go */
static atomic_int cancel_done;  /* the token is cancelled */
static atomic_int held_reports;  /* handle 9 is reporting, and held */
static atomic_int hold_released; /* handle 9 may go on */

static void on_progressed(uint64_t handle, uint64_t done, uint64_t total, void* ret, CoreCallStatus* status) {
  (void)ret;
  (void)status;
  if (atomic_fetch_add(&reports, 1) == 0) atomic_store(&first_total, total);
  if (total != atomic_load(&first_total) || done < atomic_load(&last_done)) atomic_store(&went_down, 1);
  atomic_store(&last_done, done);
  if (handle == 9) {
    /* Held until the test lets it go: the fetch cannot be ready before. */
    atomic_store(&held_reports, 1);
    for (int i = 0; i < 60000 && atomic_load(&hold_released) == 0; ++i) pause_ms(1);
  }
  if (handle == 7 && atomic_load(&cancel_asked) == 0) {
    /* The first report: another thread cancels the token; the fetch goes on only once it has. */
    atomic_store(&cancel_asked, 1);
    for (int i = 0; i < 10000 && atomic_load(&cancel_done) == 0; ++i) pause_ms(1);
  }
}

static const ChangeListenerVtable listener_table = {on_free, on_clone, on_changed, on_status_changed};
static const FetchProgressVtable progress_table = {on_free, on_clone, on_progressed};

static void* canceller(void* token_ptr) {
  uint64_t token = *(const uint64_t*)token_ptr;
  for (int i = 0; i < 60000 && atomic_load(&cancel_asked) == 0; ++i) pause_ms(1);
  CoreCallStatus status = fresh();
  kestrove_ffi_fn_method_canceltoken_cancel(kestrove_ffi_fn_clone_canceltoken(token, &status), &status);
  CHECK(status.code == 0);
  atomic_store(&cancel_done, 1);
  return NULL;
}

/* Waits (bounded) until the counter reaches `at_least`. */
static int wait_for(atomic_int* counter, int at_least, long ms) {
  for (long i = 0; i < ms && atomic_load(counter) < at_least; ++i) pause_ms(1);
  return atomic_load(counter) >= at_least;
}

static CoreBuffer progress_arg(uint64_t handle) {
  uint8_t present[9] = {1};
  for (int i = 0; i < 8; ++i) present[1 + i] = (uint8_t)(handle >> (56 - 8 * i));
  return buffer_of(present, 9);
}
static CoreBuffer none_arg(void) {
  uint8_t absent = 0;
  return buffer_of(&absent, 1);
}

static void watches(KestroveTestWorld* world, uint64_t core) {
  strcpy(watched_unit, kestrove_test_world_unit_id(world));
  CoreCallStatus status = fresh();
  uint64_t watch = kestrove_ffi_fn_method_synccore_watch(clone_core(core), 1, &status);
  CHECK(status.code == 0 && watch != 0 && watch % 8 == 0);
  CHECK(kestrove_test_world_commit_elsewhere(world, "van-de-laptop.txt") == 1);
  /* A change of the unit may also come from the watch's first look at its units, begun before the commit: the
   * laptop's file must be here after some change the listener is told of. */
  int seen = 0;
  int arrived = 0;
  for (int round = 0; round < 10 && !arrived && wait_for(&heard_unit, seen + 1, 20000); ++round) {
    seen = atomic_load(&heard_unit);
    CoreBuffer children = kestrove_ffi_fn_method_synccore_children(
        clone_core(core), text_buffer(kestrove_test_world_root_id(world)), &status);
    CHECK(status.code == 0);
    arrived = holds_text(children, "van-de-laptop.txt");
    release(children);
  }
  CHECK(seen > 0 && arrived);
  CHECK(atomic_load(&frees_of[1]) == 0);

  /* Stopped: the listener's free runs once, after the stop; a second stop and the handle's free change nothing. */
  kestrove_ffi_fn_method_watchhandle_stop(kestrove_ffi_fn_clone_watchhandle(watch, &status), &status);
  CHECK(status.code == 0);
  CHECK(wait_for(&frees_of[1], 1, 10000));
  kestrove_ffi_fn_method_watchhandle_stop(kestrove_ffi_fn_clone_watchhandle(watch, &status), &status);
  kestrove_ffi_fn_free_watchhandle(watch, &status);
  CHECK(status.code == 0);

  /* Never stopped: the last free of its handle stops it. */
  uint64_t second = kestrove_ffi_fn_method_synccore_watch(clone_core(core), 3, &status);
  CHECK(status.code == 0 && second != 0);
  uint64_t again = kestrove_ffi_fn_clone_watchhandle(second, &status);
  CHECK(again == second);
  kestrove_ffi_fn_free_watchhandle(second, &status);
  pause_ms(300);
  CHECK(atomic_load(&frees_of[3]) == 0); /* a reference is left */
  kestrove_ffi_fn_free_watchhandle(again, &status);
  CHECK(wait_for(&frees_of[3], 1, 10000));
  pause_ms(300);
  CHECK(atomic_load(&frees_of[1]) == 1 && atomic_load(&frees_of[3]) == 1);
}

static void fetches(KestroveTestWorld* world, uint64_t core) {
  const char* file = kestrove_test_world_file_id(world);
  const uint64_t size = kestrove_test_world_file_size(world);
  char dest[4096];
  snprintf(dest, sizeof dest, "%s/opgehaald.bin", kestrove_test_world_temp_dir(world));
  CoreCallStatus status = fresh();
  uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);

  /* Delivered: every byte as pushed, progress that never goes down and ends at the size. */
  CoreBuffer item = await_buffer(kestrove_ffi_fn_method_synccore_fetch_content(
                                     clone_core(core), text_buffer(file), none_arg(), text_buffer(dest),
                                     kestrove_ffi_fn_clone_canceltoken(token, &status), progress_arg(5)),
                                 &status);
  CHECK(status.code == 0);
  CHECK(holds_text(item, file));
  release(item);
  CHECK(atomic_load(&reports) >= 3 && atomic_load(&went_down) == 0);
  CHECK(atomic_load(&last_done) == size && atomic_load(&first_total) == size);
  CHECK(atomic_load(&frees_of[5]) == 1);
  FILE* in = fopen(dest, "rb");
  CHECK(in != NULL);
  if (in != NULL) {
    uint64_t at = 0;
    int same = 1;
    int byte;
    while ((byte = fgetc(in)) != EOF) same = same && (uint8_t)byte == kestrove_test_world_file_byte(at++);
    fclose(in);
    CHECK(same && at == size);
  }
  remove(dest);

  /* Cancelled midway from another thread: Cancelled, nothing left at the destination, the progress let go. */
  atomic_store(&reports, 0);
  atomic_store(&last_done, 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, canceller, &token) == 0);
  item = await_buffer(kestrove_ffi_fn_method_synccore_fetch_content(
                          clone_core(core), text_buffer(file), none_arg(), text_buffer(dest),
                          kestrove_ffi_fn_clone_canceltoken(token, &status), progress_arg(7)),
                      &status);
  pthread_join(thread, NULL);
  CHECK(status.code == 1 && item.len == 0);
  if (status.code == 1) {
    CHECK(error_tag(&status) == kTagCancelled);
    release(status.error_buf);
  }
  CHECK(atomic_load(&reports) >= 1 && atomic_load(&last_done) < size);
  CHECK(atomic_load(&frees_of[7]) == 1);
  CHECK(fopen(dest, "rb") == NULL);
  status = fresh();
  CHECK(kestrove_ffi_fn_method_canceltoken_is_cancelled(kestrove_ffi_fn_clone_canceltoken(token, &status), &status) == 1);
  kestrove_ffi_fn_free_canceltoken(token, &status);
}

static void shares(KestroveTestWorld* world, uint64_t core) {
  const char* unit = kestrove_test_world_unit_id(world);
  const char* email = kestrove_test_world_member_email(world);
  const uint8_t edit[4] = {0, 0, 0, 2};

  /* A fingerprint not compared yet: NeedsConfirmation carrying the member's. */
  CoreCallStatus status = fresh();
  await_void(kestrove_ffi_fn_method_synccore_share(clone_core(core), text_buffer(unit), text_buffer(email),
                                                   buffer_of(edit, 4), text_buffer("0000")),
             &status);
  CHECK(status.code == 1);
  if (status.code == 1) {
    Reader in = reader_of(status.error_buf);
    char fingerprint[256];
    CHECK(get_i32(&in) == kTagNeedsConfirmation);
    get_text(&in, fingerprint, sizeof fingerprint);
    CHECK(strcmp(fingerprint, kestrove_test_world_member_fingerprint(world)) == 0);
    release(status.error_buf);
  }

  status = fresh();
  await_void(kestrove_ffi_fn_method_synccore_share(clone_core(core), text_buffer(unit), text_buffer(email),
                                                   buffer_of(edit, 4),
                                                   text_buffer(kestrove_test_world_member_fingerprint(world))),
             &status);
  CHECK(status.code == 0);
  if (status.code != 0) release(status.error_buf);

  /* The member list: the owner and Bo, as an editor. */
  status = fresh();
  CoreBuffer members = await_buffer(kestrove_ffi_fn_method_synccore_members(clone_core(core), text_buffer(unit)), &status);
  CHECK(status.code == 0);
  Reader in = reader_of(members);
  int32_t count = get_i32(&in);
  int found = 0;
  CHECK(count == 2);
  for (int32_t i = 0; i < count && !in.broken; ++i) {
    char user[64], address[128], fingerprint[256], listed[128];
    get_text(&in, user, sizeof user);
    get_text(&in, address, sizeof address);
    int32_t role = get_i32(&in);
    (void)get_u8(&in); /* owner */
    get_text(&in, fingerprint, sizeof fingerprint);
    (void)get_u8(&in); /* verified */
    (void)get_u8(&in); /* pseudo */
    if (get_u8(&in) == 1) get_text(&in, listed, sizeof listed);
    (void)get_u8(&in); /* me */
    (void)get_u8(&in); /* deleted */
    if (strcmp(user, kestrove_test_world_member_id(world)) == 0) {
      found = 1;
      CHECK(role == 2);
      CHECK(strcmp(fingerprint, kestrove_test_world_member_fingerprint(world)) == 0);
    }
  }
  CHECK(found && !in.broken && in.at == in.len);
  release(members);
}

/* Creates a file, sends it with syncAll: nothing is left unsent. The new item's id into `item_id`. */
static void creates_and_syncs(KestroveTestWorld* world, uint64_t core, const char* content, char* item_id,
                              size_t size) {
  CoreCallStatus status = fresh();
  CoreBuffer created = kestrove_ffi_fn_method_synccore_create_file_item(
      clone_core(core), text_buffer(kestrove_test_world_root_id(world)), text_buffer("uit-c.txt"),
      text_buffer(content), 0, &status);
  CHECK(status.code == 0);
  Reader in = reader_of(created);
  char op_id[64];
  get_text(&in, op_id, sizeof op_id); /* the record: the op id, then the item's id */
  get_text(&in, item_id, size);
  CHECK(!in.broken && strlen(item_id) == 73);
  release(created);
  CHECK(kestrove_ffi_fn_method_synccore_unsent_count(clone_core(core), &status) >= 1);

  CoreBuffer report = await_buffer(kestrove_ffi_fn_method_synccore_sync_all(clone_core(core)), &status);
  CHECK(status.code == 0);
  release(report);
  CHECK(kestrove_ffi_fn_method_synccore_unsent_count(clone_core(core), &status) == 0);
  CHECK(status.code == 0);
}

/* The future protocol's two edges: completed before it was ready (code 3, and again code 3 once done; freed, its
 * body still runs to its end), and freed while it runs (the body runs to its end; nothing is left behind). The first is a fetch held
 * in its first progress report, polled once so that it starts. */
static void future_edges(KestroveTestWorld* world, uint64_t core) {
  char dest[4096];
  snprintf(dest, sizeof dest, "%s/vastgehouden.bin", kestrove_test_world_temp_dir(world));
  CoreCallStatus status = fresh();
  uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);
  uint64_t held = kestrove_ffi_fn_method_synccore_fetch_content(
      clone_core(core), text_buffer(kestrove_test_world_file_id(world)), none_arg(), text_buffer(dest),
      kestrove_ffi_fn_clone_canceltoken(token, &status), progress_arg(9));
  /* Polled once, it starts; its continuation waits. */
  static atomic_int held_ready;
  atomic_store(&held_ready, 0);
  kestrove_ffi_future_poll_buffer(held, on_ready, (uint64_t)(uintptr_t)&held_ready);
  CHECK(wait_for(&held_reports, 1, 20000));
  CoreBuffer early = kestrove_ffi_future_complete_buffer(held, &status);
  CHECK(status.code == 3 && early.len == 0);
  /* Completed, the future is done: its body runs to its end and lets the progress go, its result released. */
  status = fresh();
  early = kestrove_ffi_future_complete_buffer(held, &status);
  CHECK(status.code == 3 && early.len == 0);
  kestrove_ffi_future_free_buffer(held);
  CHECK(atomic_load(&held_ready) == 1); /* the free told the waiting continuation */
  atomic_store(&hold_released, 1);
  CHECK(wait_for(&frees_of[9], 1, 20000));
  remove(dest);
  kestrove_ffi_fn_free_canceltoken(token, &status);

  uint64_t running = kestrove_ffi_fn_method_synccore_sync_all(clone_core(core));
  kestrove_ffi_future_free_buffer(running);
}

/* The second process: a core of its own over the same profile and database finds the item in the change feed. */
static int child(const char* home, const char* db, const char* temp, const char* kek_hex, const char* item_id) {
  uint8_t kek[32];
  for (int i = 0; i < 32; ++i) {
    unsigned value = 0;
    sscanf(kek_hex + 2 * i, "%2x", &value);
    kek[i] = (uint8_t)value;
  }
  uint64_t core = open_core_with(config_buffer(home, db, temp, kek, "extensie"));
  memset(kek, 0, sizeof kek);
  if (core == 0) return 1;
  /* The feed from its start (the current anchor's epoch, sequence 0): the world is small, one batch holds it. */
  CoreCallStatus status = fresh();
  CoreBuffer current = kestrove_ffi_fn_method_synccore_current_anchor(clone_core(core), &status);
  CHECK(status.code == 0);
  char anchor[512];
  int epoch = 0;
  while ((uint64_t)epoch < current.len && current.data[epoch] != ':') ++epoch;
  snprintf(anchor, sizeof anchor, "%.*s:0", epoch, (const char*)current.data);
  release(current);
  CoreBuffer changes = kestrove_ffi_fn_method_synccore_enumerate_changes(clone_core(core), text_buffer(anchor), 500,
                                                                         &status);
  CHECK(status.code == 0);
  const int seen = holds_text(changes, item_id);
  if (status.code == 0) release(changes);
  else release(status.error_buf);
  CHECK(seen);
  status = fresh();
  kestrove_ffi_fn_free_synccore(core, &status);
  return failures == 0 ? 0 : 1;
}

static void second_process(KestroveTestWorld* world, const char* self, const char* item_id) {
  char kek_hex[65];
  for (int i = 0; i < 32; ++i) snprintf(kek_hex + 2 * i, 3, "%02x", kestrove_test_world_kek(world)[i]);
  char* argv[] = {(char*)self,
                  "--child",
                  (char*)kestrove_test_world_home(world),
                  (char*)kestrove_test_world_db_path(world),
                  (char*)kestrove_test_world_temp_dir(world),
                  kek_hex,
                  (char*)item_id,
                  NULL};
  pid_t pid;
  CHECK(posix_spawn(&pid, self, NULL, NULL, argv, environ) == 0);
  int code = -1;
  CHECK(waitpid(pid, &code, 0) == pid);
  CHECK(WIFEXITED(code) && WEXITSTATUS(code) == 0);
  memset(kek_hex, 0, sizeof kek_hex);
}

/* A login through Login (begin, its factors, the finish with the server's one-time code), its Session read from
 * its buffer, and a core opened over the profile it saved with the key it handed back. */
static void logs_in(void) {
  KestroveTestAccount* account = kestrove_test_account_new();
  CHECK(account != NULL);
  if (account == NULL) return;
  const char* home = kestrove_test_account_home(account);
  CoreCallStatus status = fresh();
  uint64_t login = await_u64(kestrove_ffi_fn_constructor_login_begin(
                                 text_buffer(home), text_buffer(kestrove_test_account_server(account)),
                                 text_buffer(kestrove_test_account_email(account)),
                                 text_buffer(kestrove_test_account_password(account)), text_buffer("c-laptop")),
                             &status);
  CHECK(status.code == 0 && login != 0);
  if (status.code != 0) {
    release(status.error_buf);
    kestrove_test_account_free(account);
    return;
  }
  CoreBuffer factors = kestrove_ffi_fn_method_login_factors(kestrove_ffi_fn_clone_login(login, &status), &status);
  {
    Reader in = reader_of(factors);
    CHECK(get_i32(&in) == 1 && get_i32(&in) == 1 && in.at == in.len); /* one factor: the one-time code */
  }
  release(factors);

  const uint8_t no_old_password = 0;
  CoreBuffer session = await_buffer(
      kestrove_ffi_fn_method_login_finish_totp(kestrove_ffi_fn_clone_login(login, &status),
                                               text_buffer(kestrove_test_account_code(account)),
                                               buffer_of(&no_old_password, 1)),
      &status);
  CHECK(status.code == 0);
  uint8_t kek[32] = {0};
  {
    Reader in = reader_of(session);
    char user[64], writer[64], email[128];
    get_text(&in, user, sizeof user);
    get_text(&in, writer, sizeof writer);
    get_text(&in, email, sizeof email);
    CHECK(strcmp(user, kestrove_test_account_user_id(account)) == 0);
    CHECK(strlen(writer) == 36);
    CHECK(strcmp(email, kestrove_test_account_email(account)) == 0);
    CHECK(get_i32(&in) == 32);
    for (int i = 0; i < 32; ++i) kek[i] = get_u8(&in);
    CHECK(get_u8(&in) == 1); /* a new device */
    CHECK(get_u8(&in) == 0); /* no recovery check */
    CHECK(!in.broken && in.at == in.len);
  }
  release(session);
  kestrove_ffi_fn_free_login(login, &status);

  char db[4096], temp[4096];
  snprintf(db, sizeof db, "%s/toestand.sqlite", home);
  snprintf(temp, sizeof temp, "%s/tmp", home);
  uint64_t core = open_core_with(config_buffer(home, db, temp, kek, "app"));
  memset(kek, 0, sizeof kek);
  CHECK(core != 0);
  if (core != 0) {
    status = fresh();
    CHECK(kestrove_ffi_fn_method_synccore_unsent_count(clone_core(core), &status) == 0);
    CHECK(status.code == 0);
    kestrove_ffi_fn_free_synccore(core, &status);
  }
  kestrove_test_account_free(account);
}

/* logout: a Boolean byte 2 is reported at the first poll; Busy while a file waits to be sent (with the number
 * waiting); then, discarding what waits, done. */
static void logs_out(KestroveTestWorld* world) {
  Bytes kek;
  kek.len = 0;
  put_raw(&kek, kestrove_test_world_kek(world), 32);
  const char* home = kestrove_test_world_home(world);
  const char* db = kestrove_test_world_db_path(world);

  CoreCallStatus status = fresh();
  await_void(kestrove_ffi_fn_func_logout(text_buffer(home), text_buffer(db), buffer_of(kek.data, kek.len), 2, 0),
             &status);
  CHECK(status.code == 2);
  if (status.code == 2) {
    const char* expected = "Failed to convert arg 'forget_device':\nunexpected byte for Boolean";
    CHECK(status.error_buf.len == strlen(expected) && memcmp(status.error_buf.data, expected, strlen(expected)) == 0);
    release(status.error_buf);
  }

  status = fresh();
  await_void(kestrove_ffi_fn_func_logout(text_buffer(home), text_buffer(db), buffer_of(kek.data, kek.len), 0, 0),
             &status);
  CHECK(status.code == 1);
  if (status.code == 1) {
    Reader in = reader_of(status.error_buf);
    CHECK(get_i32(&in) == kTagBusy);
    CHECK(get_u64(&in) >= 1);
    release(status.error_buf);
  }

  /* Discarding: done once nothing else holds the profile (a future freed while running may still). */
  int done = 0;
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    status = fresh();
    await_void(kestrove_ffi_fn_func_logout(text_buffer(home), text_buffer(db), buffer_of(kek.data, kek.len), 0, 1),
               &status);
    done = status.code == 0;
    if (status.code != 0) {
      CHECK(status.code == 1 && error_tag(&status) == kTagBusy);
      release(status.error_buf);
      pause_ms(100);
    }
  }
  CHECK(done);
  memset(kek.data, 0, sizeof kek.data);
}

int main(int argc, char** argv) {
  CHECK(kestrove_ffi_contract_version() == 30);
  CHECK(kestrove_ffi_checksum_func_core_version() == 21535);
  CHECK(kestrove_ffi_checksum_constructor_synccore_open() == 6994);
  CHECK(kestrove_ffi_checksum_method_synccore_item() == 28895);
  CHECK(kestrove_ffi_checksum_method_synccore_enumerate_changes() == 38518);
  CHECK(kestrove_ffi_checksum_method_changelistener_changed() == 48589);
  CHECK(kestrove_ffi_checksum_method_fetchprogress_progressed() == 48128);
  /* The handshake: every checksum export answers the number of the header. */
  int asked = 0;
  int differing = 0;
#define KESTROVE_TEST_ASK(checksum, number) \
  ++asked;                                  \
  if (checksum() != (number)) ++differing;
  KESTROVE_FFI_CHECKSUMS(KESTROVE_TEST_ASK)
#undef KESTROVE_TEST_ASK
  CHECK(asked == KESTROVE_FFI_OPERATION_COUNT && differing == 0);
  kestrove_ffi_fn_init_callback_vtable_changelistener(&listener_table);
  kestrove_ffi_fn_init_callback_vtable_fetchprogress(&progress_table);
  if (argc == 7 && strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4], argv[5], argv[6]);

  KestroveTestWorld* world = kestrove_test_world_new();
  if (world == NULL) return 1;
  uint8_t kek[32];
  memcpy(kek, kestrove_test_world_kek(world), 32);
  uint64_t core = open_core_with(config_buffer(kestrove_test_world_home(world), kestrove_test_world_db_path(world),
                                               kestrove_test_world_temp_dir(world), kek, "app"));
  memset(kek, 0, sizeof kek);
  CHECK(core != 0);
  if (core != 0) {
    watches(world, core);
    fetches(world, core);
    shares(world, core);
    char content[4096];
    snprintf(content, sizeof content, "%s/uit-c.txt", kestrove_test_world_temp_dir(world));
    FILE* out = fopen(content, "wb");
    CHECK(out != NULL);
    if (out != NULL) {
      fputs("van C", out);
      fclose(out);
    }
    char item_id[128] = "";
    creates_and_syncs(world, core, content, item_id, sizeof item_id);
    second_process(world, argv[0], item_id);
    future_edges(world, core);
    /* A file that waits to be sent, for the logout to refuse. */
    CoreCallStatus status = fresh();
    CoreBuffer waiting = kestrove_ffi_fn_method_synccore_create_file_item(
        clone_core(core), text_buffer(kestrove_test_world_root_id(world)), text_buffer("wacht.txt"),
        text_buffer(content), 0, &status);
    CHECK(status.code == 0);
    release(waiting);
    kestrove_ffi_fn_free_synccore(core, &status);
    logs_out(world);
  }
  logs_in();
  kestrove_test_world_free(world);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
