/*
 * kestrove_ffi.h: the C interface of the Kestrove core.
 *
 * Every operation of the core is one exported C function. Values cross as scalars or in byte buffers; objects
 * cross as 64-bit handles of reference-counted objects; operations that wait cross as future handles.
 *
 * Conventions
 *
 *  1. Buffers. Every CoreBuffer is allocated by the core and released by the core, exactly once. To send bytes,
 *     have them copied into a new buffer with kestrove_ffi_buffer_from_bytes; never allocate, grow or free
 *     buffer memory yourself. A buffer returned to you (a result, or error_buf of a failed call) is yours until
 *     you hand it back to kestrove_ffi_buffer_free once you have read it. Invariants: len <= capacity; when data
 *     is null, capacity and len are both 0 (the empty buffer). An empty buffer may also come with a non-null
 *     data pointer and capacity 0: never read through it, and hand it back like any other. The core keeps its own
 *     record of every buffer it handed out (pointer and capacity, apart from the buffer's memory) and checks a
 *     buffer against it before it reads or frees anything: a buffer freed a second time, one the core never
 *     handed out, or one whose capacity was changed is refused with code 2 (a changed one is still released, with
 *     its real capacity); memory is never freed twice and never wiped beyond its allocation.
 *  2. Argument buffers are consumed. A buffer passed as an argument belongs to the core from the call on,
 *     whatever the outcome, including a failed call. Do not use or free it afterwards. An argument buffer that
 *     breaks the invariants (len above capacity), or that the core did not hand out, fails the call with code 2
 *     ("Failed to convert arg '<name>': invalid buffer ..."); a buffer of the core's is released all the same.
 *  3. Handles. Every call that takes an object handle (as the receiver of a method or as an argument) consumes
 *     one reference. Keep your own reference and pass a fresh one, obtained with kestrove_ffi_fn_clone_<object>
 *     just before the call. A handle returned to you carries one new reference, which you give back with
 *     kestrove_ffi_fn_free_<object>. A handle must never be used after its last reference is gone. A handle is a
 *     number from the core's table of live objects, not an address; each is issued once. A handle the table does
 *     not hold (never issued, or freed) or one of another object type stops the process (see Misuse below).
 *  4. Strings are UTF-8. A string argument's buffer holds exactly its bytes, without prefix or terminator; a
 *     string that is not valid UTF-8 fails to decode. Inside an encoded buffer a string has a length prefix.
 *  5. Status. Every synchronous operation and both buffer functions take a CoreCallStatus pointer as their last
 *     argument. Set code to 0 and error_buf to the empty buffer before the call; the core writes it only when the
 *     call fails, and then returns the zero value of its result (0, or the empty buffer).
 *       code 0  success.
 *       code 1  the operation's error: error_buf holds an encoded CoreError.
 *       code 2  an unexpected failure: error_buf holds a diagnostic message in UTF-8 without prefix (possibly
 *               empty); it is not meant for users.
 *       code 3  only from kestrove_ffi_future_complete_*: no result was available.
 *     A failed call's error_buf is yours: free it with kestrove_ffi_buffer_free.
 *  6. Threads. Every export may be called from any thread, and from several threads at once. The core calls
 *     back (continuations, callback tables) from any of its threads, so those functions must be callable from
 *     any thread too.
 *  7. Handshake. Before the first other call, compare kestrove_ffi_contract_version() with
 *     KESTROVE_FFI_CONTRACT_VERSION and every kestrove_ffi_checksum_* export with its KESTROVE_FFI_CHECKSUM_*
 *     number below (KESTROVE_FFI_CHECKSUMS lists every pair); on any difference make no further call. Then
 *     register both callback tables.
 *  8. Futures. An asynchronous operation returns a future handle at once (it cannot fail at the call). Poll it
 *     with a continuation; the continuation is called exactly once per poll, on any thread and possibly before
 *     poll returns: with KESTROVE_FFI_FUTURE_MAYBE_READY poll again, with KESTROVE_FFI_FUTURE_READY call complete
 *     once, then free once (also after a failure). Never poll again before the previous continuation ran. A
 *     continuation only hands the work over and returns: it must not block or call into the same future.
 *     complete fills the status as convention 5 says, or with code 3 when no result is available (before ready,
 *     or a second time). free calls a continuation still waiting with READY and releases a result nobody took.
 *     A body that has started runs to its end whatever happens to its future; one that has not never runs.
 *  9. Callback handles. Handles of callback objects that live on your side are odd numbers you mint; the core
 *     calls their table's free once when it lets go of one. Even handles name core objects. A listener handed to
 *     kestrove_ffi_fn_method_synccore_watch is held until its watch stops (kestrove_ffi_fn_method_watchhandle_stop,
 *     or the last free of the watch handle): its free then runs once, on the watch's thread, after the stop.
 * 10. Blocking. A synchronous operation runs on the calling thread and returns when it is done: it reads and
 *     writes the state database (short waits on its locks), but none waits on the network; call them off the
 *     main thread all the same. Everything that talks to the server is asynchronous and runs on the core's
 *     worker threads. Callbacks: a continuation runs on the thread that polls or on the worker that finishes
 *     the future; a FetchProgress on the worker running the fetch; a ChangeListener on the core's watch thread,
 *     or (status_changed, when the server has just refused this device) on the thread of the call that found
 *     out; the method exports of both interfaces call the object they name on your thread. So never hold a
 *     lock across a call into the core that one of your callbacks takes.
 * 11. Values. A result or argument buffer holds one encoded value and nothing after it (a string at the top level
 *     is its UTF-8 bytes alone, convention 4). The encoding:
 *       bool             1 byte, 0 or 1
 *       u32, i32         4 bytes big-endian; u64, i64: 8 bytes big-endian (an i64 in two's complement)
 *       string, bytes    i32 length, then the bytes (a string's are UTF-8)
 *       optional T       1 byte (0 absent, 1 present), then T when present
 *       sequence of T    i32 count, then each T
 *       enumeration      i32 tag counting from 1 in declaration order, then the fields of that case (if any)
 *       record           its fields one after another in declaration order, no framing
 *       CoreError        an enumeration (tags 1 to 43)
 *     The records' and enumerations' fields and cases, in order, are listed in kestrove_ffi_values.txt, shipped
 *     beside this header, together with golden encodings of each kind and the exact decoding failures, to test a
 *     binding against.
 * 12. Content paths. A file whose content an operation reads or writes (create_file, modify, the content fetch's
 *     destination, content_hash_of_file) is named by an absolute path that must lie inside the database's folder
 *     or the configured temporary folder; any other path fails with CoreError Storage "io" and nothing more, so a
 *     caller learns nothing about the file system elsewhere.
 * 13. Linking. The core is a set of static C++ libraries; link them with a C++ linker (or add -lstdc++ -lm) and
 *     the system libraries they use, in this order:
 *       c++ app.o -lkestrove_ffi -lkestrove_coreapi -lkestrove_sync -lkestrove_client -lkestrove_core \
 *           -lkestrove_blake3 -largon2 -lutf8proc -lcrypto -lsodium -lcurl -lsqlite3 -licuuc -licudata \
 *           -lpthread -ldl -lrt
 *     A build writes kestrove-ffi.pc into its ffi/ folder with these libraries' places:
 *       cc app.c $(pkg-config --cflags --libs <build>/ffi/kestrove-ffi.pc)
 *
 * Misuse that stops the process. The core cannot answer these with a status without touching memory that is not
 * what the caller says it is, so it prints "kestrove core: <export>: <reason>" to standard error and aborts:
 *   - a handle that names no live object (never issued, already freed) or an object of another type, as a
 *     receiver or as an argument (an even callback handle included, convention 9);
 *   - a null CoreCallStatus pointer.
 * Everything else a careless caller does (buffers given back twice, foreign or changed, arguments that do not
 * decode, futures completed twice) is answered with a status code.
 */
#ifndef KESTROVE_FFI_H
#define KESTROVE_FFI_H

#include <stdint.h>

#ifdef __cplusplus
/* No export throws: in C++ every declaration says so. */
#define KESTROVE_FFI_NOEXCEPT noexcept
extern "C" {
#else
#define KESTROVE_FFI_NOEXCEPT
#endif

#define KESTROVE_FFI_CONTRACT_VERSION 30

/* A byte buffer owned by the core (convention 1). */
typedef struct CoreBuffer {
  uint64_t capacity; /* size of the allocation behind data, in bytes */
  uint64_t len;      /* bytes in use, from the start of data */
  uint8_t* data;
} CoreBuffer;

/* A span of the caller's memory, read only during the call that receives it; data may be null only when len is 0. */
typedef struct CoreBytes {
  int32_t len;
  const uint8_t* data;
} CoreBytes;

/* The outcome of a call (convention 5). */
typedef struct CoreCallStatus {
  int8_t code;
  CoreBuffer error_buf;
} CoreCallStatus;

/* Always KESTROVE_FFI_CONTRACT_VERSION. */
uint32_t kestrove_ffi_contract_version(void) KESTROVE_FFI_NOEXCEPT;

/* Copies len bytes into a new buffer (capacity = len). A length of 0 gives the empty buffer without allocating.
 * A negative length, or null data with a length, fails with code 2 and gives the empty buffer. */
CoreBuffer kestrove_ffi_buffer_from_bytes(CoreBytes bytes, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;

/* Overwrites and releases a buffer the core handed out. A buffer that breaks the invariants (len above capacity,
 * or null data with a capacity or length) fails with code 2 and nothing is released. */
void kestrove_ffi_buffer_free(CoreBuffer buf, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;

/* Futures (convention 8). */
#define KESTROVE_FFI_FUTURE_READY 0
#define KESTROVE_FFI_FUTURE_MAYBE_READY 1
typedef void (*CoreFutureContinuation)(uint64_t data, int8_t poll_code);

void kestrove_ffi_future_poll_i8(uint64_t handle, CoreFutureContinuation callback,
                                 uint64_t callback_data) KESTROVE_FFI_NOEXCEPT;
int8_t kestrove_ffi_future_complete_i8(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_free_i8(uint64_t handle) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_poll_u64(uint64_t handle, CoreFutureContinuation callback,
                                  uint64_t callback_data) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_future_complete_u64(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_free_u64(uint64_t handle) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_poll_buffer(uint64_t handle, CoreFutureContinuation callback,
                                     uint64_t callback_data) KESTROVE_FFI_NOEXCEPT;
CoreBuffer kestrove_ffi_future_complete_buffer(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_free_buffer(uint64_t handle) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_poll_void(uint64_t handle, CoreFutureContinuation callback,
                                   uint64_t callback_data) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_complete_void(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_future_free_void(uint64_t handle) KESTROVE_FFI_NOEXCEPT;

/* Callback tables (convention 9): filled once by the caller and kept, unchanged, for the life of the process.
 * return_slot is never written. A method that fails sets status: for changed and status_changed, code 1 with an
 * encoded CoreError in a buffer from kestrove_ffi_buffer_from_bytes, or code 2 with a message; progressed
 * reports code 2 with a message (any failure ends the fetch). The folder_id buffer is yours: free it. */
typedef struct ChangeListenerVtable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*changed)(uint64_t handle, CoreBuffer folder_id, void* return_slot, CoreCallStatus* status);
  void (*status_changed)(uint64_t handle, void* return_slot, CoreCallStatus* status);
} ChangeListenerVtable;

typedef struct FetchProgressVtable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*progressed)(uint64_t handle, uint64_t done, uint64_t total, void* return_slot, CoreCallStatus* status);
} FetchProgressVtable;

/* Register a table; the core keeps the pointer. A second registration replaces the first, for every later call. */
void kestrove_ffi_fn_init_callback_vtable_changelistener(const ChangeListenerVtable* vtable) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_init_callback_vtable_fetchprogress(const FetchProgressVtable* vtable) KESTROVE_FFI_NOEXCEPT;

/* BEGIN GENERATED OPERATIONS */

/* Operations. Each is synchronous (convention 10) unless marked asynchronous (convention 8); each may fail
 * as convention 5 says unless marked "cannot fail". */

/* func core_version: cannot fail */
CoreBuffer kestrove_ffi_fn_func_core_version(CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_core_version(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_CORE_VERSION 21535

/* func logout: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_func_logout(CoreBuffer home, CoreBuffer db_path, CoreBuffer kek, int8_t forget_device, int8_t discard_pending) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_logout(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_LOGOUT 15164

/* func lookup_invitation: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_func_lookup_invitation(CoreBuffer server, CoreBuffer link) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_lookup_invitation(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_LOOKUP_INVITATION 57002

/* func verify_recovery_code: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_func_verify_recovery_code(CoreBuffer home, CoreBuffer kek, CoreBuffer check, CoreBuffer input, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_verify_recovery_code(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_VERIFY_RECOVERY_CODE 29877

/* func webauthn_assertion_json: cannot fail */
CoreBuffer kestrove_ffi_fn_func_webauthn_assertion_json(CoreBuffer credential_id, CoreBuffer client_data_json, CoreBuffer authenticator_data, CoreBuffer signature, CoreBuffer user_handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_webauthn_assertion_json(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_WEBAUTHN_ASSERTION_JSON 48519

/* func webauthn_attestation_json: cannot fail */
CoreBuffer kestrove_ffi_fn_func_webauthn_attestation_json(CoreBuffer credential_id, CoreBuffer client_data_json, CoreBuffer attestation_object, CoreBuffer transports, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_webauthn_attestation_json(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_WEBAUTHN_ATTESTATION_JSON 19017

/* func web_doorgeven: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_func_web_doorgeven(CoreBuffer home, CoreBuffer kek, CoreBuffer web_adres) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_web_doorgeven(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_WEB_DOORGEVEN 18969

/* func check_name: may end with a CoreError (code 1) */
void kestrove_ffi_fn_func_check_name(CoreBuffer name, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_check_name(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_CHECK_NAME 30995

/* constructor canceltoken.new: cannot fail */
uint64_t kestrove_ffi_fn_constructor_canceltoken_new(CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_canceltoken_new(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_CANCELTOKEN_NEW 28028

/* method canceltoken.cancel: cannot fail */
void kestrove_ffi_fn_method_canceltoken_cancel(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_canceltoken_cancel(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_CANCEL 56777

/* method canceltoken.is_cancelled: cannot fail */
int8_t kestrove_ffi_fn_method_canceltoken_is_cancelled(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_canceltoken_is_cancelled(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_IS_CANCELLED 18402

/* constructor enrollment.accept: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_enrollment_accept(CoreBuffer server, CoreBuffer link, CoreBuffer password) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_enrollment_accept(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_ENROLLMENT_ACCEPT 57844

/* method enrollment.recovery_check: cannot fail */
CoreBuffer kestrove_ffi_fn_method_enrollment_recovery_check(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_recovery_check(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_RECOVERY_CHECK 22607

/* method enrollment.recovery_code: cannot fail */
CoreBuffer kestrove_ffi_fn_method_enrollment_recovery_code(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_recovery_code(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_RECOVERY_CODE 17113

/* method enrollment.totp_finish: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_enrollment_totp_finish(uint64_t self, CoreBuffer home, CoreBuffer code, CoreBuffer factor_name, CoreBuffer device_name) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_totp_finish(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_TOTP_FINISH 58079

/* method enrollment.totp_start: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_enrollment_totp_start(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_totp_start(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_TOTP_START 6450

/* method enrollment.webauthn_finish: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_enrollment_webauthn_finish(uint64_t self, CoreBuffer home, CoreBuffer attestation_json, CoreBuffer factor_name, CoreBuffer device_name) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_webauthn_finish(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_WEBAUTHN_FINISH 57254

/* method enrollment.webauthn_start: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_enrollment_webauthn_start(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_enrollment_webauthn_start(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_WEBAUTHN_START 49785

/* constructor login.begin: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_login_begin(CoreBuffer home, CoreBuffer server, CoreBuffer email, CoreBuffer password, CoreBuffer device_name) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_login_begin(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_LOGIN_BEGIN 12008

/* method login.factors: cannot fail */
CoreBuffer kestrove_ffi_fn_method_login_factors(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_login_factors(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FACTORS 12042

/* method login.finish_totp: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_login_finish_totp(uint64_t self, CoreBuffer code, CoreBuffer old_password) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_login_finish_totp(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FINISH_TOTP 34475

/* method login.finish_webauthn: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_login_finish_webauthn(uint64_t self, CoreBuffer assertion_json, CoreBuffer old_password) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_login_finish_webauthn(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FINISH_WEBAUTHN 57286

/* method login.needs_old_password: cannot fail */
int8_t kestrove_ffi_fn_method_login_needs_old_password(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_login_needs_old_password(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_NEEDS_OLD_PASSWORD 21124

/* method login.webauthn_request: cannot fail */
CoreBuffer kestrove_ffi_fn_method_login_webauthn_request(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_login_webauthn_request(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_WEBAUTHN_REQUEST 31296

/* constructor passwordchange.begin: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_passwordchange_begin(CoreBuffer home, CoreBuffer current_password, CoreBuffer new_password) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_passwordchange_begin(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_PASSWORDCHANGE_BEGIN 37345

/* method passwordchange.factors: cannot fail */
CoreBuffer kestrove_ffi_fn_method_passwordchange_factors(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_passwordchange_factors(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FACTORS 55777

/* method passwordchange.finish_totp: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_passwordchange_finish_totp(uint64_t self, CoreBuffer code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_passwordchange_finish_totp(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FINISH_TOTP 49131

/* method passwordchange.finish_webauthn: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_passwordchange_finish_webauthn(uint64_t self, CoreBuffer assertion_json) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_passwordchange_finish_webauthn(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FINISH_WEBAUTHN 51998

/* method passwordchange.webauthn_request: cannot fail */
CoreBuffer kestrove_ffi_fn_method_passwordchange_webauthn_request(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_passwordchange_webauthn_request(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_WEBAUTHN_REQUEST 42982

/* constructor recovery.begin: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_recovery_begin(CoreBuffer server, CoreBuffer email, CoreBuffer recovery_code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_recovery_begin(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_RECOVERY_BEGIN 34286

/* method recovery.confirm_email_code: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recovery_confirm_email_code(uint64_t self, CoreBuffer code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_confirm_email_code(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_EMAIL_CODE 33469

/* method recovery.confirm_totp: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recovery_confirm_totp(uint64_t self, CoreBuffer code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_confirm_totp(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_TOTP 39552

/* method recovery.confirm_webauthn: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recovery_confirm_webauthn(uint64_t self, CoreBuffer assertion_json) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_confirm_webauthn(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_WEBAUTHN 4069

/* method recovery.factors: cannot fail */
CoreBuffer kestrove_ffi_fn_method_recovery_factors(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_factors(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_FACTORS 15823

/* method recovery.set_password: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recovery_set_password(uint64_t self, CoreBuffer home, CoreBuffer new_password) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_set_password(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_SET_PASSWORD 54366

/* method recovery.webauthn_request: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recovery_webauthn_request(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recovery_webauthn_request(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_WEBAUTHN_REQUEST 37058

/* constructor recoverycodereset.begin: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_recoverycodereset_begin(CoreBuffer home, CoreBuffer kek) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_recoverycodereset_begin(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_RECOVERYCODERESET_BEGIN 11040

/* method recoverycodereset.factors: cannot fail */
CoreBuffer kestrove_ffi_fn_method_recoverycodereset_factors(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recoverycodereset_factors(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FACTORS 24101

/* method recoverycodereset.finish_totp: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recoverycodereset_finish_totp(uint64_t self, CoreBuffer code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recoverycodereset_finish_totp(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FINISH_TOTP 30422

/* method recoverycodereset.finish_webauthn: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_recoverycodereset_finish_webauthn(uint64_t self, CoreBuffer assertion_json) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recoverycodereset_finish_webauthn(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FINISH_WEBAUTHN 34506

/* method recoverycodereset.webauthn_request: cannot fail */
CoreBuffer kestrove_ffi_fn_method_recoverycodereset_webauthn_request(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_recoverycodereset_webauthn_request(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_WEBAUTHN_REQUEST 16837

/* constructor synccore.open: asynchronous, future u64; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_constructor_synccore_open(CoreBuffer config) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_constructor_synccore_open(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_SYNCCORE_OPEN 6994

/* method synccore.cancel_op: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_synccore_cancel_op(uint64_t self, CoreBuffer op_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_cancel_op(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CANCEL_OP 21536

/* method synccore.cancel_open_delete: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_cancel_open_delete(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_cancel_open_delete(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CANCEL_OPEN_DELETE 43506

/* method synccore.changed_key: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_changed_key(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_changed_key(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CHANGED_KEY 59081

/* method synccore.children: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_children(uint64_t self, CoreBuffer parent_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_children(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CHILDREN 26173

/* method synccore.confirm_contact: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_confirm_contact(uint64_t self, CoreBuffer email, CoreBuffer confirmed_fingerprint) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_confirm_contact(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONFIRM_CONTACT 46277

/* method synccore.confirm_owner: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_confirm_owner(uint64_t self, CoreBuffer folder_id, CoreBuffer fingerprint) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_confirm_owner(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONFIRM_OWNER 27412

/* method synccore.contact_fingerprint: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_contact_fingerprint(uint64_t self, CoreBuffer email) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_contact_fingerprint(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONTACT_FINGERPRINT 26364

/* method synccore.content_hash_of_file: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_content_hash_of_file(uint64_t self, CoreBuffer content_path, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_content_hash_of_file(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONTENT_HASH_OF_FILE 56587

/* method synccore.copy_op_content: may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_copy_op_content(uint64_t self, CoreBuffer op_id, CoreBuffer dest_path, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_copy_op_content(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_COPY_OP_CONTENT 16948

/* method synccore.create_file: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_create_file(uint64_t self, CoreBuffer parent_id, CoreBuffer name, CoreBuffer content_path, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_create_file(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE 19770

/* method synccore.create_file_item: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_create_file_item(uint64_t self, CoreBuffer parent_id, CoreBuffer name, CoreBuffer content_path, int8_t dedupe, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_create_file_item(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE_ITEM 12908

/* method synccore.create_file_items: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_create_file_items(uint64_t self, CoreBuffer parent_id, CoreBuffer names, CoreBuffer content_paths, int8_t given, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_create_file_items(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE_ITEMS 29611

/* method synccore.create_folder: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_create_folder(uint64_t self, CoreBuffer parent_id, CoreBuffer name, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_create_folder(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FOLDER 35819

/* method synccore.create_folder_item: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_create_folder_item(uint64_t self, CoreBuffer parent_id, CoreBuffer name, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_create_folder_item(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FOLDER_ITEM 2647

/* method synccore.current_anchor: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_current_anchor(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_current_anchor(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CURRENT_ANCHOR 38626

/* method synccore.delete: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_delete(uint64_t self, CoreBuffer id, uint64_t base_version, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_delete(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETE 12158

/* method synccore.delete_tree: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_delete_tree(uint64_t self, CoreBuffer id, uint64_t base_version, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_delete_tree(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETE_TREE 8493

/* method synccore.deleted_loose: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_deleted_loose(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_deleted_loose(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETED_LOOSE 19902

/* method synccore.display_parent: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_display_parent(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_display_parent(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DISPLAY_PARENT 57662

/* method synccore.effective_policy: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_effective_policy(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_effective_policy(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_EFFECTIVE_POLICY 22238

/* method synccore.enumerate_changes: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_enumerate_changes(uint64_t self, CoreBuffer since_anchor, uint32_t limit, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_enumerate_changes(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ENUMERATE_CHANGES 38518

/* method synccore.evictable: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_evictable(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_evictable(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_EVICTABLE 63107

/* method synccore.fetch_content: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_fetch_content(uint64_t self, CoreBuffer id, CoreBuffer version, CoreBuffer dest_path, uint64_t cancel, CoreBuffer progress) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_fetch_content(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FETCH_CONTENT 2375

/* method synccore.folder_owned: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_folder_owned(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folder_owned(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_OWNED 63849

/* method synccore.folder_read_only: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_folder_read_only(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folder_read_only(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_READ_ONLY 61892

/* method synccore.folder_released: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_folder_released(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folder_released(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_RELEASED 52188

/* method synccore.folder_status: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_folder_status(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folder_status(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_STATUS 46742

/* method synccore.folder_unlisted: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_folder_unlisted(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folder_unlisted(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_UNLISTED 33707

/* method synccore.folders: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_folders(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_folders(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDERS 44122

/* method synccore.item: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_item(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_item(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM 28895

/* method synccore.item_by_op: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_item_by_op(uint64_t self, CoreBuffer op_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_item_by_op(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM_BY_OP 2979

/* method synccore.item_state: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_item_state(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_item_state(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM_STATE 11791

/* method synccore.make_shareable: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_make_shareable(uint64_t self, CoreBuffer id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_make_shareable(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MAKE_SHAREABLE 18931

/* method synccore.mark_materialized: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_synccore_mark_materialized(uint64_t self, CoreBuffer id, int8_t present, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_mark_materialized(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MARK_MATERIALIZED 63509

/* method synccore.members: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_members(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_members(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MEMBERS 59159

/* method synccore.modify_file: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_modify_file(uint64_t self, CoreBuffer id, uint64_t base_version, CoreBuffer content_path, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_modify_file(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MODIFY_FILE 46067

/* method synccore.modify_file_item: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_modify_file_item(uint64_t self, CoreBuffer id, uint64_t base_version, CoreBuffer content_path, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_modify_file_item(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MODIFY_FILE_ITEM 53311

/* method synccore.mount_point: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_mount_point(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_mount_point(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOUNT_POINT 12474

/* method synccore.move_across: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_move_across(uint64_t self, CoreBuffer id, CoreBuffer new_parent_id, CoreBuffer new_name, uint64_t cancel) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_move_across(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOVE_ACROSS 44666

/* method synccore.moved_to: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_moved_to(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_moved_to(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOVED_TO 7667

/* method synccore.own_fingerprint: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_own_fingerprint(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_own_fingerprint(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_OWN_FINGERPRINT 40641

/* method synccore.pending_ops: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_pending_ops(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_pending_ops(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PENDING_OPS 37311

/* method synccore.pull_now: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_pull_now(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_pull_now(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PULL_NOW 36642

/* method synccore.push_now: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_push_now(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_push_now(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PUSH_NOW 60629

/* method synccore.release_unit: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_synccore_release_unit(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_release_unit(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RELEASE_UNIT 15113

/* method synccore.rename: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_rename(uint64_t self, CoreBuffer id, uint64_t base_version, CoreBuffer new_parent_id, CoreBuffer new_name, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_rename(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RENAME 48881

/* method synccore.restore: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_restore(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_restore(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RESTORE 37548

/* method synccore.restore_tree: may end with a CoreError (code 1) */
uint32_t kestrove_ffi_fn_method_synccore_restore_tree(uint64_t self, CoreBuffer ids, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_restore_tree(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RESTORE_TREE 32865

/* method synccore.retry_mount: asynchronous, future i8; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_retry_mount(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_retry_mount(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RETRY_MOUNT 14146

/* method synccore.root_item: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_root_item(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_root_item(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ROOT_ITEM 61219

/* method synccore.rotate: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_rotate(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_rotate(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ROTATE 15453

/* method synccore.scan_completed: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_scan_completed(uint64_t self, uint64_t stamp, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_scan_completed(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SCAN_COMPLETED 24497

/* method synccore.scan_may_touch_copies: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_scan_may_touch_copies(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_scan_may_touch_copies(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SCAN_MAY_TOUCH_COPIES 2039

/* method synccore.set_policy: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_synccore_set_policy(uint64_t self, CoreBuffer id, CoreBuffer policy, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_set_policy(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SET_POLICY 59439

/* method synccore.share: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_share(uint64_t self, CoreBuffer folder_id, CoreBuffer email, CoreBuffer role, CoreBuffer confirmed_fingerprint) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_share(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SHARE 52861

/* method synccore.sharer_owns_unit: asynchronous, future i8; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_sharer_owns_unit(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_sharer_owns_unit(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SHARER_OWNS_UNIT 30847

/* method synccore.split_state: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_split_state(uint64_t self, CoreBuffer unit_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_split_state(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SPLIT_STATE 50783

/* method synccore.split_unit_of: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_split_unit_of(uint64_t self, CoreBuffer item_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_split_unit_of(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SPLIT_UNIT_OF 46957

/* method synccore.sync_all: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_sync_all(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_sync_all(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SYNC_ALL 10754

/* method synccore.trash: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_trash(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_trash(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH 60870

/* method synccore.trash_all: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_trash_all(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_trash_all(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH_ALL 48701

/* method synccore.trash_removal: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_trash_removal(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_trash_removal(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH_REMOVAL 20501

/* method synccore.trust_changed_key: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_trust_changed_key(uint64_t self, CoreBuffer folder_id, CoreBuffer fingerprint) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_trust_changed_key(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRUST_CHANGED_KEY 39723

/* method synccore.unblock: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_unblock(uint64_t self, CoreBuffer folder_id, int8_t trust_new_key) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unblock(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNBLOCK 55994

/* method synccore.unit_in_tree: may end with a CoreError (code 1) */
int8_t kestrove_ffi_fn_method_synccore_unit_in_tree(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unit_in_tree(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNIT_IN_TREE 26918

/* method synccore.units_stalling_scan: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_units_stalling_scan(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_units_stalling_scan(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNITS_STALLING_SCAN 60378

/* method synccore.unrelease_unit: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_synccore_unrelease_unit(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unrelease_unit(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNRELEASE_UNIT 8786

/* method synccore.unsent_count: may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_unsent_count(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unsent_count(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNSENT_COUNT 13978

/* method synccore.unshare: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_unshare(uint64_t self, CoreBuffer folder_id, CoreBuffer user_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unshare(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNSHARE 51497

/* method synccore.upload_progress: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_upload_progress(uint64_t self, CoreBuffer op_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_upload_progress(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UPLOAD_PROGRESS 59024

/* method synccore.versions: may end with a CoreError (code 1) */
CoreBuffer kestrove_ffi_fn_method_synccore_versions(uint64_t self, CoreBuffer id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_versions(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_VERSIONS 45096

/* method synccore.repair_unit: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_repair_unit(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_repair_unit(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REPAIR_UNIT 19400

/* method synccore.devices: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_devices(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_devices(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DEVICES 27961

/* method synccore.revoke_device: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_revoke_device(uint64_t self, CoreBuffer writer_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_revoke_device(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REVOKE_DEVICE 60638

/* method synccore.reauth_start: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_reauth_start(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_reauth_start(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_START 41848

/* method synccore.reauth_finish_totp: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_reauth_finish_totp(uint64_t self, CoreBuffer code) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_reauth_finish_totp(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_FINISH_TOTP 30644

/* method synccore.reauth_finish_webauthn: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_reauth_finish_webauthn(uint64_t self, CoreBuffer assertion_json) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_reauth_finish_webauthn(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_FINISH_WEBAUTHN 15921

/* method synccore.register_push: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_register_push(uint64_t self, CoreBuffer token_hex, CoreBuffer environment, CoreBuffer kind, CoreBuffer app) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_register_push(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REGISTER_PUSH 47951

/* method synccore.unregister_push: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_unregister_push(uint64_t self) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_unregister_push(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNREGISTER_PUSH 39209

/* method synccore.link_create: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_link_create(uint64_t self, CoreBuffer folder_id, CoreBuffer node_id, CoreBuffer password, CoreBuffer expires_at_ms) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_link_create(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_CREATE 2452

/* method synccore.link_list: asynchronous, future buffer; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_link_list(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_link_list(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_LIST 13341

/* method synccore.link_revoke: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_link_revoke(uint64_t self, CoreBuffer link_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_link_revoke(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_REVOKE 36404

/* method synccore.transfer: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_transfer(uint64_t self, CoreBuffer folder_id, CoreBuffer user_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_transfer(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRANSFER 28890

/* method synccore.stop_sharing: asynchronous, future void; may end with a CoreError (code 1) */
uint64_t kestrove_ffi_fn_method_synccore_stop_sharing(uint64_t self, CoreBuffer folder_id) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_stop_sharing(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_STOP_SHARING 4773

/* method synccore.watch: cannot fail */
uint64_t kestrove_ffi_fn_method_synccore_watch(uint64_t self, uint64_t listener, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_synccore_watch(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_WATCH 61749

/* method watchhandle.stop: cannot fail */
void kestrove_ffi_fn_method_watchhandle_stop(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_watchhandle_stop(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_WATCHHANDLE_STOP 4385

/* method changelistener.changed: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_changelistener_changed(uint64_t self, CoreBuffer folder_id, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_changelistener_changed(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_CHANGELISTENER_CHANGED 48589

/* method changelistener.status_changed: may end with a CoreError (code 1) */
void kestrove_ffi_fn_method_changelistener_status_changed(uint64_t self, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_changelistener_status_changed(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_CHANGELISTENER_STATUS_CHANGED 41785

/* method fetchprogress.progressed: cannot fail */
void kestrove_ffi_fn_method_fetchprogress_progressed(uint64_t self, uint64_t done, uint64_t total, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_method_fetchprogress_progressed(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_METHOD_FETCHPROGRESS_PROGRESSED 48128

/* Handles: clone adds a reference and returns the same handle; free gives one back (convention 3). */
uint64_t kestrove_ffi_fn_clone_canceltoken(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_canceltoken(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_changelistener(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_changelistener(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_enrollment(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_enrollment(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_fetchprogress(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_fetchprogress(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_login(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_login(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_passwordchange(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_passwordchange(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_recovery(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_recovery(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_recoverycodereset(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_recoverycodereset(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_synccore(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_synccore(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint64_t kestrove_ffi_fn_clone_watchhandle(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_watchhandle(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;

/* Every checksum export with its number, in table order, for the handshake (convention 7): X(export, number). */
#define KESTROVE_FFI_OPERATION_COUNT 131
#define KESTROVE_FFI_CHECKSUMS(X) \
  X(kestrove_ffi_checksum_func_core_version, KESTROVE_FFI_CHECKSUM_FUNC_CORE_VERSION) \
  X(kestrove_ffi_checksum_func_logout, KESTROVE_FFI_CHECKSUM_FUNC_LOGOUT) \
  X(kestrove_ffi_checksum_func_lookup_invitation, KESTROVE_FFI_CHECKSUM_FUNC_LOOKUP_INVITATION) \
  X(kestrove_ffi_checksum_func_verify_recovery_code, KESTROVE_FFI_CHECKSUM_FUNC_VERIFY_RECOVERY_CODE) \
  X(kestrove_ffi_checksum_func_webauthn_assertion_json, KESTROVE_FFI_CHECKSUM_FUNC_WEBAUTHN_ASSERTION_JSON) \
  X(kestrove_ffi_checksum_func_webauthn_attestation_json, KESTROVE_FFI_CHECKSUM_FUNC_WEBAUTHN_ATTESTATION_JSON) \
  X(kestrove_ffi_checksum_func_web_doorgeven, KESTROVE_FFI_CHECKSUM_FUNC_WEB_DOORGEVEN) \
  X(kestrove_ffi_checksum_func_check_name, KESTROVE_FFI_CHECKSUM_FUNC_CHECK_NAME) \
  X(kestrove_ffi_checksum_constructor_canceltoken_new, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_CANCELTOKEN_NEW) \
  X(kestrove_ffi_checksum_method_canceltoken_cancel, KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_CANCEL) \
  X(kestrove_ffi_checksum_method_canceltoken_is_cancelled, KESTROVE_FFI_CHECKSUM_METHOD_CANCELTOKEN_IS_CANCELLED) \
  X(kestrove_ffi_checksum_constructor_enrollment_accept, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_ENROLLMENT_ACCEPT) \
  X(kestrove_ffi_checksum_method_enrollment_recovery_check, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_RECOVERY_CHECK) \
  X(kestrove_ffi_checksum_method_enrollment_recovery_code, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_RECOVERY_CODE) \
  X(kestrove_ffi_checksum_method_enrollment_totp_finish, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_TOTP_FINISH) \
  X(kestrove_ffi_checksum_method_enrollment_totp_start, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_TOTP_START) \
  X(kestrove_ffi_checksum_method_enrollment_webauthn_finish, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_WEBAUTHN_FINISH) \
  X(kestrove_ffi_checksum_method_enrollment_webauthn_start, KESTROVE_FFI_CHECKSUM_METHOD_ENROLLMENT_WEBAUTHN_START) \
  X(kestrove_ffi_checksum_constructor_login_begin, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_LOGIN_BEGIN) \
  X(kestrove_ffi_checksum_method_login_factors, KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FACTORS) \
  X(kestrove_ffi_checksum_method_login_finish_totp, KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FINISH_TOTP) \
  X(kestrove_ffi_checksum_method_login_finish_webauthn, KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_FINISH_WEBAUTHN) \
  X(kestrove_ffi_checksum_method_login_needs_old_password, KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_NEEDS_OLD_PASSWORD) \
  X(kestrove_ffi_checksum_method_login_webauthn_request, KESTROVE_FFI_CHECKSUM_METHOD_LOGIN_WEBAUTHN_REQUEST) \
  X(kestrove_ffi_checksum_constructor_passwordchange_begin, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_PASSWORDCHANGE_BEGIN) \
  X(kestrove_ffi_checksum_method_passwordchange_factors, KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FACTORS) \
  X(kestrove_ffi_checksum_method_passwordchange_finish_totp, KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FINISH_TOTP) \
  X(kestrove_ffi_checksum_method_passwordchange_finish_webauthn, KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_FINISH_WEBAUTHN) \
  X(kestrove_ffi_checksum_method_passwordchange_webauthn_request, KESTROVE_FFI_CHECKSUM_METHOD_PASSWORDCHANGE_WEBAUTHN_REQUEST) \
  X(kestrove_ffi_checksum_constructor_recovery_begin, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_RECOVERY_BEGIN) \
  X(kestrove_ffi_checksum_method_recovery_confirm_email_code, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_EMAIL_CODE) \
  X(kestrove_ffi_checksum_method_recovery_confirm_totp, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_TOTP) \
  X(kestrove_ffi_checksum_method_recovery_confirm_webauthn, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_CONFIRM_WEBAUTHN) \
  X(kestrove_ffi_checksum_method_recovery_factors, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_FACTORS) \
  X(kestrove_ffi_checksum_method_recovery_set_password, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_SET_PASSWORD) \
  X(kestrove_ffi_checksum_method_recovery_webauthn_request, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERY_WEBAUTHN_REQUEST) \
  X(kestrove_ffi_checksum_constructor_recoverycodereset_begin, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_RECOVERYCODERESET_BEGIN) \
  X(kestrove_ffi_checksum_method_recoverycodereset_factors, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FACTORS) \
  X(kestrove_ffi_checksum_method_recoverycodereset_finish_totp, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FINISH_TOTP) \
  X(kestrove_ffi_checksum_method_recoverycodereset_finish_webauthn, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_FINISH_WEBAUTHN) \
  X(kestrove_ffi_checksum_method_recoverycodereset_webauthn_request, KESTROVE_FFI_CHECKSUM_METHOD_RECOVERYCODERESET_WEBAUTHN_REQUEST) \
  X(kestrove_ffi_checksum_constructor_synccore_open, KESTROVE_FFI_CHECKSUM_CONSTRUCTOR_SYNCCORE_OPEN) \
  X(kestrove_ffi_checksum_method_synccore_cancel_op, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CANCEL_OP) \
  X(kestrove_ffi_checksum_method_synccore_cancel_open_delete, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CANCEL_OPEN_DELETE) \
  X(kestrove_ffi_checksum_method_synccore_changed_key, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CHANGED_KEY) \
  X(kestrove_ffi_checksum_method_synccore_children, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CHILDREN) \
  X(kestrove_ffi_checksum_method_synccore_confirm_contact, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONFIRM_CONTACT) \
  X(kestrove_ffi_checksum_method_synccore_confirm_owner, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONFIRM_OWNER) \
  X(kestrove_ffi_checksum_method_synccore_contact_fingerprint, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONTACT_FINGERPRINT) \
  X(kestrove_ffi_checksum_method_synccore_content_hash_of_file, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CONTENT_HASH_OF_FILE) \
  X(kestrove_ffi_checksum_method_synccore_copy_op_content, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_COPY_OP_CONTENT) \
  X(kestrove_ffi_checksum_method_synccore_create_file, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE) \
  X(kestrove_ffi_checksum_method_synccore_create_file_item, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE_ITEM) \
  X(kestrove_ffi_checksum_method_synccore_create_file_items, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FILE_ITEMS) \
  X(kestrove_ffi_checksum_method_synccore_create_folder, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FOLDER) \
  X(kestrove_ffi_checksum_method_synccore_create_folder_item, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CREATE_FOLDER_ITEM) \
  X(kestrove_ffi_checksum_method_synccore_current_anchor, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_CURRENT_ANCHOR) \
  X(kestrove_ffi_checksum_method_synccore_delete, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETE) \
  X(kestrove_ffi_checksum_method_synccore_delete_tree, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETE_TREE) \
  X(kestrove_ffi_checksum_method_synccore_deleted_loose, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DELETED_LOOSE) \
  X(kestrove_ffi_checksum_method_synccore_display_parent, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DISPLAY_PARENT) \
  X(kestrove_ffi_checksum_method_synccore_effective_policy, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_EFFECTIVE_POLICY) \
  X(kestrove_ffi_checksum_method_synccore_enumerate_changes, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ENUMERATE_CHANGES) \
  X(kestrove_ffi_checksum_method_synccore_evictable, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_EVICTABLE) \
  X(kestrove_ffi_checksum_method_synccore_fetch_content, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FETCH_CONTENT) \
  X(kestrove_ffi_checksum_method_synccore_folder_owned, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_OWNED) \
  X(kestrove_ffi_checksum_method_synccore_folder_read_only, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_READ_ONLY) \
  X(kestrove_ffi_checksum_method_synccore_folder_released, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_RELEASED) \
  X(kestrove_ffi_checksum_method_synccore_folder_status, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_STATUS) \
  X(kestrove_ffi_checksum_method_synccore_folder_unlisted, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDER_UNLISTED) \
  X(kestrove_ffi_checksum_method_synccore_folders, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_FOLDERS) \
  X(kestrove_ffi_checksum_method_synccore_item, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM) \
  X(kestrove_ffi_checksum_method_synccore_item_by_op, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM_BY_OP) \
  X(kestrove_ffi_checksum_method_synccore_item_state, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ITEM_STATE) \
  X(kestrove_ffi_checksum_method_synccore_make_shareable, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MAKE_SHAREABLE) \
  X(kestrove_ffi_checksum_method_synccore_mark_materialized, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MARK_MATERIALIZED) \
  X(kestrove_ffi_checksum_method_synccore_members, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MEMBERS) \
  X(kestrove_ffi_checksum_method_synccore_modify_file, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MODIFY_FILE) \
  X(kestrove_ffi_checksum_method_synccore_modify_file_item, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MODIFY_FILE_ITEM) \
  X(kestrove_ffi_checksum_method_synccore_mount_point, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOUNT_POINT) \
  X(kestrove_ffi_checksum_method_synccore_move_across, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOVE_ACROSS) \
  X(kestrove_ffi_checksum_method_synccore_moved_to, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_MOVED_TO) \
  X(kestrove_ffi_checksum_method_synccore_own_fingerprint, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_OWN_FINGERPRINT) \
  X(kestrove_ffi_checksum_method_synccore_pending_ops, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PENDING_OPS) \
  X(kestrove_ffi_checksum_method_synccore_pull_now, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PULL_NOW) \
  X(kestrove_ffi_checksum_method_synccore_push_now, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_PUSH_NOW) \
  X(kestrove_ffi_checksum_method_synccore_release_unit, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RELEASE_UNIT) \
  X(kestrove_ffi_checksum_method_synccore_rename, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RENAME) \
  X(kestrove_ffi_checksum_method_synccore_restore, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RESTORE) \
  X(kestrove_ffi_checksum_method_synccore_restore_tree, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RESTORE_TREE) \
  X(kestrove_ffi_checksum_method_synccore_retry_mount, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_RETRY_MOUNT) \
  X(kestrove_ffi_checksum_method_synccore_root_item, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ROOT_ITEM) \
  X(kestrove_ffi_checksum_method_synccore_rotate, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_ROTATE) \
  X(kestrove_ffi_checksum_method_synccore_scan_completed, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SCAN_COMPLETED) \
  X(kestrove_ffi_checksum_method_synccore_scan_may_touch_copies, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SCAN_MAY_TOUCH_COPIES) \
  X(kestrove_ffi_checksum_method_synccore_set_policy, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SET_POLICY) \
  X(kestrove_ffi_checksum_method_synccore_share, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SHARE) \
  X(kestrove_ffi_checksum_method_synccore_sharer_owns_unit, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SHARER_OWNS_UNIT) \
  X(kestrove_ffi_checksum_method_synccore_split_state, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SPLIT_STATE) \
  X(kestrove_ffi_checksum_method_synccore_split_unit_of, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SPLIT_UNIT_OF) \
  X(kestrove_ffi_checksum_method_synccore_sync_all, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_SYNC_ALL) \
  X(kestrove_ffi_checksum_method_synccore_trash, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH) \
  X(kestrove_ffi_checksum_method_synccore_trash_all, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH_ALL) \
  X(kestrove_ffi_checksum_method_synccore_trash_removal, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRASH_REMOVAL) \
  X(kestrove_ffi_checksum_method_synccore_trust_changed_key, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRUST_CHANGED_KEY) \
  X(kestrove_ffi_checksum_method_synccore_unblock, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNBLOCK) \
  X(kestrove_ffi_checksum_method_synccore_unit_in_tree, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNIT_IN_TREE) \
  X(kestrove_ffi_checksum_method_synccore_units_stalling_scan, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNITS_STALLING_SCAN) \
  X(kestrove_ffi_checksum_method_synccore_unrelease_unit, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNRELEASE_UNIT) \
  X(kestrove_ffi_checksum_method_synccore_unsent_count, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNSENT_COUNT) \
  X(kestrove_ffi_checksum_method_synccore_unshare, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNSHARE) \
  X(kestrove_ffi_checksum_method_synccore_upload_progress, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UPLOAD_PROGRESS) \
  X(kestrove_ffi_checksum_method_synccore_versions, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_VERSIONS) \
  X(kestrove_ffi_checksum_method_synccore_repair_unit, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REPAIR_UNIT) \
  X(kestrove_ffi_checksum_method_synccore_devices, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_DEVICES) \
  X(kestrove_ffi_checksum_method_synccore_revoke_device, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REVOKE_DEVICE) \
  X(kestrove_ffi_checksum_method_synccore_reauth_start, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_START) \
  X(kestrove_ffi_checksum_method_synccore_reauth_finish_totp, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_FINISH_TOTP) \
  X(kestrove_ffi_checksum_method_synccore_reauth_finish_webauthn, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REAUTH_FINISH_WEBAUTHN) \
  X(kestrove_ffi_checksum_method_synccore_register_push, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_REGISTER_PUSH) \
  X(kestrove_ffi_checksum_method_synccore_unregister_push, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_UNREGISTER_PUSH) \
  X(kestrove_ffi_checksum_method_synccore_link_create, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_CREATE) \
  X(kestrove_ffi_checksum_method_synccore_link_list, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_LIST) \
  X(kestrove_ffi_checksum_method_synccore_link_revoke, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_LINK_REVOKE) \
  X(kestrove_ffi_checksum_method_synccore_transfer, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_TRANSFER) \
  X(kestrove_ffi_checksum_method_synccore_stop_sharing, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_STOP_SHARING) \
  X(kestrove_ffi_checksum_method_synccore_watch, KESTROVE_FFI_CHECKSUM_METHOD_SYNCCORE_WATCH) \
  X(kestrove_ffi_checksum_method_watchhandle_stop, KESTROVE_FFI_CHECKSUM_METHOD_WATCHHANDLE_STOP) \
  X(kestrove_ffi_checksum_method_changelistener_changed, KESTROVE_FFI_CHECKSUM_METHOD_CHANGELISTENER_CHANGED) \
  X(kestrove_ffi_checksum_method_changelistener_status_changed, KESTROVE_FFI_CHECKSUM_METHOD_CHANGELISTENER_STATUS_CHANGED) \
  X(kestrove_ffi_checksum_method_fetchprogress_progressed, KESTROVE_FFI_CHECKSUM_METHOD_FETCHPROGRESS_PROGRESSED)
/* END GENERATED OPERATIONS */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTROVE_FFI_H */
