/* The core's C surface called from C, as a foreign caller sees it: compiled as C11, linked with the core. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, posix_spawn */
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrove_ffi.h"
#include "kestrove_ffi_testing.h"
#include "surface.h"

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

static CoreBuffer bytes_of(const void* data, int32_t len) { return buffer_of(data, len); }

/* True when `buffer` holds exactly `text`; frees the buffer. */
static int is_text(CoreBuffer buffer, const char* text) {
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
  CHECK(is_text(version, "0.1.0"));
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

  /* Buffers that break the invariants, or that the core never handed out, are refused and nothing is released
   * (the sanitizer run would see a free of memory the core never allocated). */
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
  CHECK(is_text(status.error_buf, "kapot"));

  status = fresh();
  kestrove_ffi_test_throw_int(&status);
  CHECK(status.code == 2);
  CHECK(is_text(status.error_buf, "Unknown panic!"));

  status = fresh();
  CoreBuffer out = kestrove_ffi_test_take_bool_and_text(2, bytes_of("abc", 3), &status);
  CHECK(status.code == 2);
  CHECK(out.data == NULL && out.len == 0);
  CHECK(is_text(status.error_buf, "Failed to convert arg 'dedupe':\nunexpected byte for Boolean"));

  status = fresh();
  out = kestrove_ffi_test_take_bool_and_text(1, bytes_of("abc", 3), &status);
  CHECK(status.code == 0);
  CHECK(is_text(out, "ABC"));

  status = fresh();
  out = kestrove_ffi_test_take_bool_and_text(0, bytes_of("a\xff", 2), &status);
  CHECK(status.code == 2);
  CHECK(is_text(status.error_buf, "Failed to convert arg 'text':\ninvalid utf-8 sequence at byte offset 1"));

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
  CHECK(is_text(status.error_buf, "Failed to convert arg 'version':\nunexpected tag byte for Option"));
  status = fresh();
  kestrove_ffi_fn_free_canceltoken(token, &status);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before);
}

/* ---- Futures ---------------------------------------------------------------------------------------------- */

/* One record per poll: how often its continuation ran, with which code, and on which thread. */
typedef struct Call {
  atomic_int count;
  atomic_int code;
  atomic_int on_poller;
} Call;

static _Thread_local int is_poller = 0;

static void continuation(uint64_t data, int8_t code) {
  Call* call = (Call*)(uintptr_t)data;
  atomic_store(&call->code, code);
  atomic_store(&call->on_poller, is_poller);
  atomic_fetch_add(&call->count, 1);
}

static void reset(Call* call) {
  atomic_store(&call->count, 0);
  atomic_store(&call->code, -1);
  atomic_store(&call->on_poller, 0);
}

/* Waits, bounded, until the continuation has run. */
static int wait_called(Call* call) {
  for (long i = 0; i < 20000000L; ++i) {
    if (atomic_load(&call->count) > 0) return 1;
    sched_yield();
  }
  return 0;
}

static void poll_u64(uint64_t future, Call* call) {
  reset(call);
  is_poller = 1;
  kestrove_ffi_future_poll_u64(future, continuation, (uint64_t)(uintptr_t)call);
  is_poller = 0;
}

static void poll_void(uint64_t future, Call* call) {
  reset(call);
  is_poller = 1;
  kestrove_ffi_future_poll_void(future, continuation, (uint64_t)(uintptr_t)call);
  is_poller = 0;
}

static void poll_buffer(uint64_t future, Call* call) {
  reset(call);
  is_poller = 1;
  kestrove_ffi_future_poll_buffer(future, continuation, (uint64_t)(uintptr_t)call);
  is_poller = 0;
}

/* Polls until ready; returns the number of polls. */
static int drive_buffer(uint64_t future) {
  Call call;
  int polls = 0;
  for (;;) {
    poll_buffer(future, &call);
    ++polls;
    CHECK(wait_called(&call));
    if (atomic_load(&call.code) == KESTROVE_FFI_FUTURE_READY) return polls;
  }
}

static void futures_ready_and_woken(void) {
  Call call;
  CoreCallStatus status = fresh();

  /* Ready inside the first poll: the continuation ran with 0 before poll returned, on the polling thread. */
  uint64_t ready = kestrove_ffi_test_future_ready(42);
  CHECK(ready != 0 && ready % 8 == 0);
  poll_u64(ready, &call);
  CHECK(atomic_load(&call.count) == 1 && atomic_load(&call.code) == 0 && atomic_load(&call.on_poller) == 1);
  CHECK(kestrove_ffi_future_complete_u64(ready, &status) == 42 && status.code == 0);
  /* A second complete has nothing left. */
  CHECK(kestrove_ffi_future_complete_u64(ready, &status) == 0 && status.code == 3);
  CHECK(status.error_buf.capacity == 0 && status.error_buf.len == 0);
  kestrove_ffi_future_free_u64(ready);

  /* Woken from another thread: the body waits in a gate; opening it wakes the future from the worker. */
  uint64_t before = kestrove_ffi_test_live_cancel_tokens();
  uint64_t gate = kestrove_ffi_test_gate_new();
  uint64_t gated = kestrove_ffi_test_future_gated_token(gate);
  poll_u64(gated, &call);
  kestrove_ffi_test_gate_wait_entered(gate, 1);
  CHECK(atomic_load(&call.count) == 0);
  kestrove_ffi_test_gate_open(gate);
  CHECK(wait_called(&call));
  CHECK(atomic_load(&call.code) == KESTROVE_FFI_FUTURE_MAYBE_READY && atomic_load(&call.on_poller) == 0);
  poll_u64(gated, &call);
  CHECK(atomic_load(&call.count) == 1 && atomic_load(&call.code) == KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  uint64_t token = kestrove_ffi_future_complete_u64(gated, &status);
  CHECK(status.code == 0 && token != 0);
  CHECK(kestrove_ffi_fn_method_canceltoken_is_cancelled(token, &status) == 0); /* consumes the reference */
  kestrove_ffi_future_free_u64(gated);
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before);
  kestrove_ffi_test_gate_free(gate);
}

static void futures_two_polls_and_early_complete(void) {
  Call first, second;
  CoreCallStatus status = fresh();
  uint64_t gate = kestrove_ffi_test_gate_new();

  /* Two polls without waiting: the first continuation is handed back with 1 when the second is stored. */
  uint64_t gated = kestrove_ffi_test_future_gated_token(gate);
  poll_u64(gated, &first);
  poll_u64(gated, &second);
  CHECK(atomic_load(&first.count) == 1 && atomic_load(&first.code) == KESTROVE_FFI_FUTURE_MAYBE_READY);
  kestrove_ffi_test_gate_wait_entered(gate, 1);
  kestrove_ffi_test_gate_open(gate);
  CHECK(wait_called(&second));
  CHECK(atomic_load(&second.count) == 1);
  poll_u64(gated, &first);
  CHECK(atomic_load(&first.code) == KESTROVE_FFI_FUTURE_READY);
  uint64_t token = kestrove_ffi_future_complete_u64(gated, &status);
  kestrove_ffi_fn_free_canceltoken(token, &status);
  kestrove_ffi_future_free_u64(gated);

  /* Complete before any poll: code 3, the body never runs, a later poll is ready at once. */
  uint64_t gate2 = kestrove_ffi_test_gate_new();
  uint64_t early = kestrove_ffi_test_future_gated_token(gate2);
  status = fresh();
  CHECK(kestrove_ffi_future_complete_u64(early, &status) == 0 && status.code == 3);
  poll_u64(early, &first);
  CHECK(atomic_load(&first.count) == 1 && atomic_load(&first.code) == KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  CHECK(kestrove_ffi_future_complete_u64(early, &status) == 0 && status.code == 3);
  kestrove_ffi_future_free_u64(early);
  CHECK(kestrove_ffi_test_gate_entered(gate2) == 0);
  kestrove_ffi_test_gate_free(gate2);
  kestrove_ffi_test_gate_free(gate);
}

static void futures_free(void) {
  Call call;
  uint64_t before = kestrove_ffi_test_live_cancel_tokens();
  uint64_t gate = kestrove_ffi_test_gate_new();

  /* Free without a poll: the body never runs; what the call took (the gate's reference) is released. */
  uint64_t unpolled = kestrove_ffi_test_future_gated_token(gate);
  kestrove_ffi_future_free_u64(unpolled);
  CHECK(kestrove_ffi_test_gate_entered(gate) == 0);

  /* Free while a continuation is stored: it runs with 0 on the freeing thread. Then the body, still running,
   * finishes; its result (a new token) is released. */
  uint64_t running = kestrove_ffi_test_future_gated_token(gate);
  poll_u64(running, &call);
  kestrove_ffi_test_gate_wait_entered(gate, 1);
  is_poller = 1;
  kestrove_ffi_future_free_u64(running);
  is_poller = 0;
  CHECK(atomic_load(&call.count) == 1 && atomic_load(&call.code) == KESTROVE_FFI_FUTURE_READY &&
        atomic_load(&call.on_poller) == 1);
  kestrove_ffi_test_gate_open(gate); /* the late wake after free is harmless */
  for (long i = 0; i < 20000000L && kestrove_ffi_test_live_cancel_tokens() != before; ++i) sched_yield();
  CHECK(kestrove_ffi_test_live_cancel_tokens() == before);
  CHECK(atomic_load(&call.count) == 1);

  /* Free after completion. */
  CoreCallStatus status = fresh();
  uint64_t done = kestrove_ffi_test_future_ready(1);
  poll_u64(done, &call);
  CHECK(kestrove_ffi_future_complete_u64(done, &status) == 1);
  kestrove_ffi_future_free_u64(done);
  kestrove_ffi_test_gate_free(gate);
}

static void futures_failures(void) {
  Call call;
  CoreCallStatus status;

  /* A decode failure: a handle at the call, ready at the first poll, the Part's message at complete. */
  uint8_t short_error[3] = {0, 0, 0};
  uint64_t bad = kestrove_ffi_test_future_fail(bytes_of(short_error, 3));
  CHECK(bad != 0);
  poll_void(bad, &call);
  CHECK(atomic_load(&call.count) == 1 && atomic_load(&call.code) == KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  kestrove_ffi_future_complete_void(bad, &status);
  CHECK(status.code == 2);
  CHECK(is_text(status.error_buf, "Failed to convert arg 'error':\nnot enough bytes remaining in buffer (3 < 4)"));
  kestrove_ffi_future_free_void(bad);

  /* A body that fails with a CoreError: code 1 and its buffer (RateLimited 900). */
  uint8_t rate_limited[12] = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 3, 0x84};
  uint64_t failing = kestrove_ffi_test_future_fail(bytes_of(rate_limited, 12));
  poll_void(failing, &call);
  CHECK(wait_called(&call));
  if (atomic_load(&call.code) != KESTROVE_FFI_FUTURE_READY) poll_void(failing, &call);
  CHECK(atomic_load(&call.code) == KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  kestrove_ffi_future_complete_void(failing, &status);
  CHECK(status.code == 1 && status.error_buf.len == 12 && memcmp(status.error_buf.data, rate_limited, 12) == 0);
  release(status.error_buf);
  kestrove_ffi_future_free_void(failing);

  /* A body that throws: code 2 with its text, and an empty result. */
  uint64_t throwing = kestrove_ffi_test_future_throw(bytes_of("kapot", 5));
  drive_buffer(throwing);
  status = fresh();
  CoreBuffer result = kestrove_ffi_future_complete_buffer(throwing, &status);
  CHECK(status.code == 2 && result.data == NULL && result.len == 0);
  CHECK(is_text(status.error_buf, "kapot"));
  kestrove_ffi_future_free_buffer(throwing);

  uint64_t echo = kestrove_ffi_test_future_echo(bytes_of("hallo", 5));
  drive_buffer(echo);
  status = fresh();
  CHECK(is_text(kestrove_ffi_future_complete_buffer(echo, &status), "hallo"));
  kestrove_ffi_future_free_buffer(echo);
}

/* ---- Callbacks -------------------------------------------------------------------------------------------- */

static atomic_int frees_1;      /* free calls for handle 1 */
static atomic_int frees_other;  /* free calls for any other handle */
static atomic_int changed_calls_a;
static atomic_int changed_calls_b;
static atomic_int progress_calls;
static int8_t listener_code = 0;            /* what changed answers */
static CoreBuffer listener_error = {0, 0, NULL};
static uint64_t progress_fail_at = 0;       /* the report that fails, 0 for none */

static void on_free(uint64_t handle) {
  if (handle == 1) atomic_fetch_add(&frees_1, 1);
  else atomic_fetch_add(&frees_other, 1);
}
static uint64_t on_clone(uint64_t handle) { return handle + 2; }

static void answer(CoreCallStatus* status) {
  if (listener_code == 0) return;
  status->code = listener_code;
  status->error_buf = listener_error;
  listener_error.data = NULL;
  listener_error.len = 0;
  listener_error.capacity = 0;
}

static void changed_a(uint64_t handle, CoreBuffer folder_id, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  atomic_fetch_add(&changed_calls_a, 1);
  /* The argument buffer is ours: an optional string. */
  CHECK(folder_id.len >= 1);
  release(folder_id);
  answer(status);
}
static void changed_b(uint64_t handle, CoreBuffer folder_id, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  atomic_fetch_add(&changed_calls_b, 1);
  release(folder_id);
  answer(status);
}
static void status_changed_a(uint64_t handle, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  answer(status);
}
static void progressed(uint64_t handle, uint64_t done, uint64_t total, void* ret, CoreCallStatus* status) {
  (void)handle;
  (void)ret;
  (void)total;
  atomic_fetch_add(&progress_calls, 1);
  if (done == progress_fail_at) {
    status->code = 2;
    status->error_buf = bytes_of("weg", 3);
  }
}

static const ChangeListenerVtable table_a = {on_free, on_clone, changed_a, status_changed_a};
static const ChangeListenerVtable table_b = {on_free, on_clone, changed_b, status_changed_a};
static const FetchProgressVtable progress_table = {on_free, on_clone, progressed};

/* Calls changed on a holder and returns the status code, checking an error's tag when there is one. */
static int call_changed(uint64_t holder, int32_t expected_tag) {
  uint8_t absent = 0;
  CoreCallStatus status = fresh();
  kestrove_ffi_test_holder_changed(holder, bytes_of(&absent, 1), &status);
  if (status.code == 1) {
    CHECK(status.error_buf.len >= 4 && status.error_buf.data[3] == (uint8_t)expected_tag);
    release(status.error_buf);
  }
  return status.code;
}

static void callbacks(void) {
  kestrove_ffi_fn_init_callback_vtable_changelistener(&table_a);
  kestrove_ffi_fn_init_callback_vtable_fetchprogress(&progress_table);

  CoreCallStatus status = fresh();
  uint64_t holder = kestrove_ffi_test_listener_hold(1, &status);
  CHECK(status.code == 0);
  uint64_t second_holder = kestrove_ffi_test_holder_clone(holder);

  CHECK(call_changed(holder, 0) == 0);
  CHECK(atomic_load(&changed_calls_a) == 1);

  /* Code 1 with a readable error: that error. */
  uint8_t offline[4] = {0, 0, 0, 1};
  listener_code = 1;
  listener_error = bytes_of(offline, 4);
  CHECK(call_changed(holder, 1) == 1);
  /* Code 1 with garbage, and code 2: Internal "callback" (tag 24); the caller goes on. */
  uint8_t garbage[2] = {9, 9};
  listener_code = 1;
  listener_error = bytes_of(garbage, 2);
  CHECK(call_changed(holder, 24) == 1);
  listener_code = 2;
  listener_error = bytes_of("boom", 4);
  CHECK(call_changed(holder, 24) == 1);
  listener_code = 0;
  CHECK(call_changed(holder, 0) == 0);

  /* statusChanged takes the same rules. */
  listener_code = 2;
  listener_error = bytes_of("x", 1);
  status = fresh();
  kestrove_ffi_test_holder_status_changed(holder, &status);
  CHECK(status.code == 1 && status.error_buf.len > 4 && status.error_buf.data[3] == 24);
  release(status.error_buf);
  listener_code = 0;

  /* A second registration is used by the proxy made before it, its free included. */
  kestrove_ffi_fn_init_callback_vtable_changelistener(&table_b);
  CHECK(call_changed(holder, 0) == 0);
  CHECK(atomic_load(&changed_calls_b) == 1);

  /* The proxy's free runs once, when its last holder goes. */
  kestrove_ffi_test_holder_free(holder);
  CHECK(atomic_load(&frees_1) == 0);
  kestrove_ffi_test_holder_free(second_holder);
  CHECK(atomic_load(&frees_1) == 1);
  CHECK(atomic_load(&frees_other) == 0);

  /* A core listener (an even handle) through the method exports. */
  uint64_t core_listener = kestrove_ffi_test_core_listener_new();
  CHECK(core_listener % 2 == 0);
  uint8_t unit[1 + 4 + 1] = {1, 0, 0, 0, 1, 'u'};
  status = fresh();
  kestrove_ffi_fn_method_changelistener_changed(kestrove_ffi_fn_clone_changelistener(core_listener, &status),
                                                bytes_of(unit, 6), &status);
  kestrove_ffi_fn_method_changelistener_status_changed(kestrove_ffi_fn_clone_changelistener(core_listener, &status),
                                                       &status);
  CHECK(status.code == 0);
  CHECK(kestrove_ffi_test_core_listener_calls(core_listener) == 2);
  kestrove_ffi_fn_free_changelistener(core_listener, &status);
  CHECK(kestrove_ffi_checksum_method_changelistener_changed() == 48589);
  CHECK(kestrove_ffi_checksum_method_fetchprogress_progressed() == 48128);

  /* progressed: code 2 ends the fetch with code 2 and the message; the proxy is freed with the future. */
  progress_fail_at = 3;
  uint64_t fetch = kestrove_ffi_test_future_progress(5, 10);
  Call call;
  do {
    poll_void(fetch, &call);
    CHECK(wait_called(&call));
  } while (atomic_load(&call.code) != KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  kestrove_ffi_future_complete_void(fetch, &status);
  CHECK(status.code == 2);
  CHECK(is_text(status.error_buf, "Callback interface failure: weg"));
  CHECK(atomic_load(&progress_calls) == 3);
  kestrove_ffi_future_free_void(fetch);
  CHECK(atomic_load(&frees_other) == 1); /* handle 5 */

  progress_fail_at = 0;
  uint64_t whole = kestrove_ffi_test_future_progress(7, 4);
  do {
    poll_void(whole, &call);
    CHECK(wait_called(&call));
  } while (atomic_load(&call.code) != KESTROVE_FFI_FUTURE_READY);
  status = fresh();
  kestrove_ffi_future_complete_void(whole, &status);
  CHECK(status.code == 0);
  CHECK(atomic_load(&progress_calls) == 7);
  kestrove_ffi_future_free_void(whole);
}


extern char** environ;

/* ---- Careless callers ------------------------------------------------------------------------------------- */

/* Buffers given back twice, changed, or passed with a len above their capacity: each is refused with code 2 and
 * never reaches the allocator twice (the sanitizer runs see any free of memory twice, or a leak). */
static void careless_buffers(void) {
  CoreCallStatus status = fresh();

  /* A second free is refused, and the memory it named is not handed out to two new buffers. */
  CoreBuffer first = bytes_of("abcd", 4);
  CoreBuffer copy = first;
  release(first);
  kestrove_ffi_buffer_free(copy, &status);
  CHECK(status.code == 2);
  CHECK(is_text(status.error_buf, "buffer_free: not a buffer the core handed out, or one already freed"));
  CoreBuffer second = bytes_of("wxyz", 4);
  CoreBuffer third = bytes_of("pqrs", 4);
  CHECK(second.data != third.data);
  /* The stale copy again, now that new buffers of its size exist: still refused, they stay intact. */
  status = fresh();
  kestrove_ffi_buffer_free(copy, &status);
  CHECK(status.code == 2);
  release(status.error_buf);
  CHECK(memcmp(second.data, "wxyz", 4) == 0 && memcmp(third.data, "pqrs", 4) == 0);
  release(second);
  release(third);

  /* A capacity changed by the caller: refused, and released with the capacity the core gave it (no wipe past
   * the allocation). */
  CoreBuffer grown = bytes_of("abc", 3);
  CoreBuffer grown_copy = grown;
  grown.capacity = (uint64_t)1 << 63;
  status = fresh();
  kestrove_ffi_buffer_free(grown, &status);
  CHECK(status.code == 2);
  release(status.error_buf);
  status = fresh();
  kestrove_ffi_buffer_free(grown_copy, &status);
  CHECK(status.code == 2); /* already released */
  release(status.error_buf);

  /* An argument with len above its capacity is refused and still released: giving it back afterwards finds it
   * gone. */
  CoreBuffer too_long = bytes_of("abc", 3);
  CoreBuffer too_long_copy = too_long;
  too_long.len = 4;
  status = fresh();
  CoreBuffer out = kestrove_ffi_test_take_bool_and_text(1, too_long, &status);
  CHECK(status.code == 2 && out.data == NULL);
  release(status.error_buf);
  status = fresh();
  kestrove_ffi_buffer_free(too_long_copy, &status);
  CHECK(status.code == 2);
  release(status.error_buf);

  /* The same with both fields at 2^63 over memory the core never handed out: refused, nothing read. */
  uint8_t stack_bytes[2] = {'o', 'k'};
  CoreBuffer huge;
  huge.capacity = (uint64_t)1 << 63;
  huge.len = huge.capacity;
  huge.data = stack_bytes;
  status = fresh();
  out = kestrove_ffi_test_take_bool_and_text(1, huge, &status);
  CHECK(status.code == 2 && out.data == NULL);
  release(status.error_buf);
  CHECK(stack_bytes[0] == 'o');
}

/* Handles the core never issued, or already freed: the process stops with the core's message naming the
 * export. Each case runs in a child (this program again, with --stop <case>). */
static void stop_case(const char* which) {
  CoreCallStatus status = fresh();
  if (strcmp(which, "method") == 0) {
    kestrove_ffi_fn_method_canceltoken_cancel(0x1000, &status);
  } else if (strcmp(which, "callback") == 0) {
    kestrove_ffi_fn_method_changelistener_status_changed(0x2000, &status);
  } else if (strcmp(which, "callback-argument") == 0) {
    (void)kestrove_ffi_test_listener_hold(0x2000, &status);
  } else if (strcmp(which, "freed") == 0) {
    uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&status);
    kestrove_ffi_fn_free_canceltoken(token, &status);
    (void)kestrove_ffi_fn_method_canceltoken_is_cancelled(token, &status);
  } else if (strcmp(which, "wrong-type") == 0) {
    uint64_t gate = kestrove_ffi_test_gate_new();
    kestrove_ffi_fn_method_canceltoken_cancel(gate, &status);
  }
}

static void expect_stop(const char* self, const char* which, const char* message) {
  int pipe_fds[2];
  CHECK(pipe(pipe_fds) == 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {(char*)self, (char*)"--stop", (char*)which, NULL};
  pid_t pid = 0;
  CHECK(posix_spawn(&pid, self, &actions, NULL, argv, environ) == 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char text[4096];
  size_t got = 0;
  ssize_t n = 0;
  while (got < sizeof text - 1 && (n = read(pipe_fds[0], text + got, sizeof text - 1 - got)) > 0) got += (size_t)n;
  text[got] = 0;
  close(pipe_fds[0]);
  int wstatus = 0;
  CHECK(waitpid(pid, &wstatus, 0) == pid);
  if (!(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) || strstr(text, message) == NULL) {
    fprintf(stderr, "case %s: want a stop with \"%s\", got status %d and:\n%s\n", which, message, wstatus, text);
    ++failures;
  }
}

static void careless_handles(const char* self) {
  expect_stop(self, "method", "kestrove_ffi_fn_method_canceltoken_cancel: not a handle the core issued");
  expect_stop(self, "callback", "kestrove_ffi_fn_method_changelistener_status_changed: not a handle the core issued");
  expect_stop(self, "callback-argument", "not a handle the core issued");
  expect_stop(self, "freed", "kestrove_ffi_fn_method_canceltoken_is_cancelled: not a handle the core issued, or one already freed");
  expect_stop(self, "wrong-type", "kestrove_ffi_fn_method_canceltoken_cancel: the handle names no live CancelToken");
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--stop") == 0) {
    stop_case(argv[2]);
    return 0; /* not reached when the core stops as it should */
  }
  handshake_and_version();
  cancel_token();
  buffers();
  frame();
  futures_ready_and_woken();
  futures_two_polls_and_early_complete();
  futures_free();
  futures_failures();
  callbacks();
  careless_buffers();
  careless_handles("/proc/self/exe");
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
