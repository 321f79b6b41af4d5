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
 *     data pointer and capacity 0: never read through it, and hand it back like any other.
 *  2. Argument buffers are consumed. A buffer passed as an argument belongs to the core from the call on,
 *     whatever the outcome, including a failed call. Do not use or free it afterwards.
 *  3. Handles. Every call that takes an object handle (as the receiver of a method or as an argument) consumes
 *     one reference. Keep your own reference and pass a fresh one, obtained with kestrove_ffi_fn_clone_<object>
 *     just before the call. A handle returned to you carries one new reference, which you give back with
 *     kestrove_ffi_fn_free_<object>. A handle must never be used after its last reference is gone.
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
 *     number below; on any difference make no further call. Then register both callback tables.
 *  8. Futures. An asynchronous operation returns a future handle at once (it cannot fail at the call). Poll it
 *     with a continuation; the continuation is called exactly once per poll, on any thread and possibly before
 *     poll returns: with KESTROVE_FFI_FUTURE_MAYBE_READY poll again, with KESTROVE_FFI_FUTURE_READY call complete
 *     once, then free once (also after a failure). Never poll again before the previous continuation ran. A
 *     continuation only hands the work over and returns: it must not block or call into the same future.
 *     complete fills the status as convention 5 says, or with code 3 when no result is available (before ready,
 *     or a second time). free calls a continuation still waiting with READY and releases a result nobody took.
 *     A body that has started runs to its end whatever happens to its future; one that has not never runs.
 *  9. Callback handles. Handles of callback objects that live on your side are odd numbers you mint; the core
 *     calls their table's free once when it lets go of one. Even handles name core objects.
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

/* Operations. Each may fail as convention 5 says unless marked "cannot fail". */

/* func core_version: cannot fail */
CoreBuffer kestrove_ffi_fn_func_core_version(CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
uint16_t kestrove_ffi_checksum_func_core_version(void) KESTROVE_FFI_NOEXCEPT;
#define KESTROVE_FFI_CHECKSUM_FUNC_CORE_VERSION 21535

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
uint64_t kestrove_ffi_fn_clone_fetchprogress(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
void kestrove_ffi_fn_free_fetchprogress(uint64_t handle, CoreCallStatus* status) KESTROVE_FFI_NOEXCEPT;
/* END GENERATED OPERATIONS */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTROVE_FFI_H */
