// The stub core: the C symbols of kestrove_ffi.h with scripted replies, linked into the stub test program in
// place of the real core, for the paths a real core never takes (another contract version, a wrong checksum,
// status codes it never sends, buffers it never makes). It records what the bindings asked of it.
// Every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_ffi.h"

namespace kestrove::kern::stub {

// Back to the defaults: contract version 30, every checksum as the header gives it, no scripted status, the
// all-zero empty buffer for an empty from-bytes call, nothing recorded.
void reset();

void set_contract_version(std::uint32_t version);
// The checksum the stub answers for one export (named after "kestrove_ffi_checksum_").
void set_checksum(std::string_view name, std::uint16_t value);
// What the start-up check asked, in order: "version", "checksum:<name>", "register:changelistener",
// "register:fetchprogress".
std::vector<std::string> startup_log();
int version_asks();
const ChangeListenerVtable* change_listener_table();
const FetchProgressVtable* fetch_progress_table();

// The reply of the next operation call (core_version, the CancelToken constructor or one of its methods, a SyncCore method; not a
// clone or free of a handle): this status code and buffer.
void script_next_status(std::int8_t code, CoreBuffer error_buf);

// An empty from-bytes call answers with a non-null pointer and capacity 0 instead of the all-zero buffer.
void set_empty_buffer_with_pointer(bool on);
// A buffer as the core would hand one out (the stub's own allocation).
CoreBuffer make_buffer(std::span<const std::uint8_t> bytes);
CoreBuffer make_text_buffer(std::string_view text);
// Every buffer handed to kestrove_ffi_buffer_free, in order.
std::vector<CoreBuffer> freed_buffers();
// Each buffer handed back is also reported on standard error ("stub core: freed a buffer of N bytes"), for
// tests that watch a process stop.
void report_frees_on_stderr(bool on);
// Buffers the stub made that were not freed yet.
std::size_t live_buffers();
// The bytes of a buffer the stub made (or any readable one).
std::vector<std::uint8_t> bytes_of(const CoreBuffer& buffer);

// SyncCore. The opening's future is ready at its first poll and completes with a new core object, or with this
// status (the next opening only).
void script_open_failure(std::int8_t code, CoreBuffer error_buf);
// The bytes of the configuration the last opening was given.
std::vector<std::uint8_t> last_open_config();
// Futures given back, and futures started and not given back yet.
int futures_freed();
std::size_t open_futures();
// Core objects with a reference left, and references given back through the object's free export.
std::size_t live_sync_cores();
int sync_core_frees();
// The result buffer of the next SyncCore method call that returns one (children, root_item, current_anchor;
// without one they answer as for an empty profile: no children, no root, the empty text).
void script_next_result(CoreBuffer result);

// The account objects ("login", "enrollment", "recovery", "passwordchange", "recoverycodereset"): a new object of
// that kind with one reference, the objects with a reference left, and references given back through the kind's
// free export. Only Login.needs_old_password and SyncCore.evictable are scripted (the next byte they answer; 1
// when none).
std::uint64_t make_object(std::string_view kind);
std::size_t live_objects(std::string_view kind);
int object_frees(std::string_view kind);
void script_next_byte(std::int8_t value);

// The waiting calls of the other families: SyncCore.retry_mount (i8), sync_all (buffer), unblock (void) and
// fetch_content (buffer) each start a future ready at its first poll, completed as script_open_failure,
// script_next_result and script_next_byte say. The argument buffers of the calls so far, in order (a Boolean
// argument as one byte).
std::vector<std::vector<std::uint8_t>> last_args();
// The watch: watch objects are counted as kind "watchhandle"; the number of stops so far. A watch lets go of its
// listener once, at its first stop or its last free.
int watch_stops();
// Cancellation tokens with a reference left, and references given back through the token's free export.
std::size_t live_tokens();
int token_frees();

}  // namespace kestrove::kern::stub
