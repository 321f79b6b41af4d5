/*
 * Stands in for the core behind its C interface, so the bindings can be tested in one process with
 * answers the test chooses. One mutex-guarded state holds the scripted answers, the live and freed
 * buffers, the reference counts behind the handles and a log of startup calls. Tests reset it,
 * script an answer, call the bindings and then read the counters; the exported functions take a
 * scripted answer once and fall back to a default afterwards. Asynchronous calls return a future
 * handle that has to be polled, completed and freed in that order. Exports without a scripted body
 * abort with their name.
 */
#include "stub_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kestrove::kern::stub {
namespace {

// The mutex is not recursive: helpers that lock it themselves, such as scripted, make_buffer and
// make_object, must be called before the caller takes it. Handles of tokens, cores and objects
// start even and go up by 2, so they stay even and cannot be mistaken for the bindings' odd
// callback handles. Futures simply count up by 1.
struct State {
  std::mutex mutex;
  std::uint32_t version = KESTROVE_FFI_CONTRACT_VERSION;
  // The transparent comparison lets a lookup by const char* or string_view go without building a
  // string.
  std::map<std::string, std::uint16_t, std::less<>> checksums;
  std::vector<std::string> log;
  int version_asks = 0;
  const ChangeListenerVtable* listener_table = nullptr;
  const FetchProgressVtable* progress_table = nullptr;
  // Taken by the next export that asks scripted, then empty again.
  std::optional<CoreCallStatus> next_status;
  bool empty_with_pointer = false;
  bool report_frees = false;
  // Pointers from new[] that have not been freed yet. Membership here decides whether a free may
  // delete.
  std::set<const std::uint8_t*> live;
  // Each buffer handed back, in order, empty ones included. The data pointers dangle once deleted,
  // so they serve for comparing addresses only.
  std::vector<CoreBuffer> freed;
  std::map<std::uint64_t, std::pair<int, bool>> tokens;  // handle -> references, cancelled
  std::uint64_t next_token = 2;
  std::map<std::uint64_t, int> cores;  // handle -> references
  std::uint64_t next_core = 1000;
  std::uint64_t next_future = 5000;
  std::set<std::uint64_t> futures;  // started and not yet freed
  int futures_freed = 0;
  int core_frees = 0;
  std::optional<CoreCallStatus> completion;  // the next open's completion
  std::vector<std::uint8_t> open_config;
  // The caller that receives this buffer has to free it; until then it counts as live if
  // make_buffer allocated it.
  std::optional<CoreBuffer> next_result;
  std::map<std::string, std::map<std::uint64_t, int>, std::less<>> objects;  // kind -> handle -> references
  std::map<std::string, int, std::less<>> object_frees;
  std::uint64_t next_object = 9000;
  // One answer for the next call that returns a byte; without it those calls answer 1.
  std::optional<std::int8_t> next_byte;
  std::map<std::uint64_t, char> future_kinds;            // future -> family: 'u', 'b', 'i', 'v'
  std::map<std::uint64_t, std::uint64_t> future_progress;  // future -> the progress handle it holds
  // The bytes of each argument taken over, in call order; they add up across calls until reset.
  std::vector<std::vector<std::uint8_t>> last_args;
  std::map<std::uint64_t, std::uint64_t> watch_listener;   // watch -> the listener handle it holds
  int stops = 0;
  int token_frees = 0;
};

State& state() {
  // Built at the first call, so the state is ready even for exports called while other static
  // objects are still being set up.
  static State s;
  return s;
}

// An address to give out for an empty buffer that is not null. It is not put in live, so a free
// does not try to delete it.
std::uint8_t kEmpty[1];

std::uint16_t answer_checksum(const char* name, std::uint16_t header_value) {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  // Logged before the lookup, so the startup log shows the order of the checksum questions among
  // the version and register entries, whatever the answer is.
  s.log.push_back(std::string("checksum:") + name);
  const auto found = s.checksums.find(name);
  return found == s.checksums.end() ? header_value : found->second;
}

// Applies a scripted status; true when one was scripted (the operation then does nothing else).
bool scripted(CoreCallStatus* status) {
  // Takes the lock for itself, so exports call it before they lock.
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  if (!s.next_status) return false;
  *status = *s.next_status;
  // Cleared after the copy, so one script fails exactly one call and the next one runs as usual.
  s.next_status.reset();
  return true;
}

}  // namespace

void reset() {
  // Clears scripts, logs and counters. Live buffers, tokens, cores, futures and objects stay, as
  // do the next handle numbers, so handles are not used twice and the live counts carry over from
  // one test to the next. The registered callback tables stay too, since later tests still need
  // them.
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  s.version = KESTROVE_FFI_CONTRACT_VERSION;
  s.checksums.clear();
  s.log.clear();
  s.version_asks = 0;
  s.next_status.reset();
  s.empty_with_pointer = false;
  s.report_frees = false;
  s.freed.clear();
  s.futures_freed = 0;
  s.core_frees = 0;
  s.completion.reset();
  s.open_config.clear();
  s.next_result.reset();
  s.next_byte.reset();
  s.object_frees.clear();
  s.last_args.clear();
  s.stops = 0;
  s.token_frees = 0;
}

std::size_t live_tokens() {
  std::scoped_lock lock(state().mutex);
  // Counts handles, not references: a token cloned twice is still one.
  return state().tokens.size();
}

int token_frees() {
  std::scoped_lock lock(state().mutex);
  // Counts calls to the free export. A reference used up by cancel or is_cancelled does not show
  // here.
  return state().token_frees;
}

std::vector<std::vector<std::uint8_t>> last_args() {
  std::scoped_lock lock(state().mutex);
  // A copy, so the caller can read it after the lock is gone.
  return state().last_args;
}

int watch_stops() {
  std::scoped_lock lock(state().mutex);
  // Stops that were scripted to fail are not counted.
  return state().stops;
}

std::uint64_t make_object(std::string_view kind) {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  // The first handle is 9000 and the next 9002; all kinds share the one sequence, so a handle
  // belongs to a single kind.
  const std::uint64_t handle = s.next_object;
  s.next_object += 2;
  // The one reference belongs to the caller, who must free it or pass it on.
  s.objects[std::string(kind)][handle] = 1;
  return handle;
}

std::size_t live_objects(std::string_view kind) {
  std::scoped_lock lock(state().mutex);
  const auto found = state().objects.find(kind);
  // A kind that was never made has no entry and counts as 0. An object counts once however many
  // references it has.
  return found == state().objects.end() ? 0 : found->second.size();
}

int object_frees(std::string_view kind) {
  std::scoped_lock lock(state().mutex);
  // Counts releases, not objects gone: an object cloned once and freed twice adds 2 here while
  // live_objects falls by 1.
  const auto found = state().object_frees.find(kind);
  return found == state().object_frees.end() ? 0 : found->second;
}

void script_next_byte(std::int8_t value) {
  std::scoped_lock lock(state().mutex);
  state().next_byte = value;
}

void script_open_failure(std::int8_t code, CoreBuffer error_buf) {
  std::scoped_lock lock(state().mutex);
  // The next completion of any future takes this, not just that of an open, because all four
  // completion exports look here first. The error buffer goes to whoever reads the status.
  state().completion = CoreCallStatus{code, error_buf};
}

std::vector<std::uint8_t> last_open_config() {
  std::scoped_lock lock(state().mutex);
  // The encoded config of the latest open, copied before its buffer was released.
  return state().open_config;
}

int futures_freed() {
  std::scoped_lock lock(state().mutex);
  return state().futures_freed;
}

std::size_t open_futures() {
  std::scoped_lock lock(state().mutex);
  // Futures started and not yet freed; being completed does not take one off, only being freed
  // does.
  return state().futures.size();
}

std::size_t live_sync_cores() {
  std::scoped_lock lock(state().mutex);
  return state().cores.size();
}

int sync_core_frees() {
  std::scoped_lock lock(state().mutex);
  // Counts calls to the free export; references that methods use up are left out, so this tells
  // whether the bindings' owner let go by itself.
  return state().core_frees;
}

void script_next_result(CoreBuffer result) {
  std::scoped_lock lock(state().mutex);
  // The next buffer completion takes it, or the next children, root_item or current_anchor call,
  // whichever comes first. A second script before that replaces the first.
  state().next_result = result;
}

void set_contract_version(std::uint32_t version) {
  std::scoped_lock lock(state().mutex);
  // A value other than the header's plays a core built for another contract; reset puts the
  // header's back.
  state().version = version;
}

void set_checksum(std::string_view name, std::uint16_t value) {
  std::scoped_lock lock(state().mutex);
  // The name goes without the prefix "kestrove_ffi_checksum_", because the exports cut it off
  // before they look here.
  state().checksums[std::string(name)] = value;
}

std::vector<std::string> startup_log() {
  std::scoped_lock lock(state().mutex);
  return state().log;
}

int version_asks() {
  std::scoped_lock lock(state().mutex);
  return state().version_asks;
}

const ChangeListenerVtable* change_listener_table() {
  std::scoped_lock lock(state().mutex);
  // The pointer itself is kept, not a copy of the table, so the table has to outlive its use by
  // the stub. It is null until the bindings register one.
  return state().listener_table;
}

const FetchProgressVtable* fetch_progress_table() {
  std::scoped_lock lock(state().mutex);
  return state().progress_table;
}

void script_next_status(std::int8_t code, CoreBuffer error_buf) {
  std::scoped_lock lock(state().mutex);
  // Applies to the next export that asks for a scripted status, whichever that is, so set it right
  // before the call meant to fail.
  state().next_status = CoreCallStatus{code, error_buf};
}

void report_frees_on_stderr(bool on) {
  std::scoped_lock lock(state().mutex);
  state().report_frees = on;
}

void set_empty_buffer_with_pointer(bool on) {
  std::scoped_lock lock(state().mutex);
  // Chooses between the two shapes of an empty buffer, null or not, so that tests can show the
  // bindings cope with both.
  state().empty_with_pointer = on;
}

CoreBuffer make_buffer(std::span<const std::uint8_t> bytes) {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  // Empty buffers take no memory and are not entered in live, so they never raise the live_buffers
  // count.
  if (bytes.empty()) {
    return s.empty_with_pointer ? CoreBuffer{0, 0, kEmpty} : CoreBuffer{0, 0, nullptr};
  }
  // The copy comes from new[] and must end with delete[], which happens wherever a buffer is given
  // back to the stub.
  auto* data = new std::uint8_t[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  s.live.insert(data);
  return CoreBuffer{bytes.size(), bytes.size(), data};
}

CoreBuffer make_text_buffer(std::string_view text) {
  // Just a view of the same bytes: no length goes in front, as a text on its own is the whole
  // buffer.
  return make_buffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<CoreBuffer> freed_buffers() {
  std::scoped_lock lock(state().mutex);
  return state().freed;
}

std::size_t live_buffers() {
  std::scoped_lock lock(state().mutex);
  // Buffers allocated and not given back. Zero at the end of a test means each one was freed by
  // somebody.
  return state().live.size();
}

std::vector<std::uint8_t> bytes_of(const CoreBuffer& buffer) {
  // Takes no lock, so it can be called by code that already holds it, as take_arg does. A null
  // buffer yields no bytes whatever its len says.
  if (buffer.data == nullptr) return {};
  return std::vector<std::uint8_t>(buffer.data, buffer.data + buffer.len);
}

}  // namespace kestrove::kern::stub

namespace stub = kestrove::kern::stub;

namespace {
// The checksum exports' names are "kestrove_ffi_checksum_" and the name a test scripts.
constexpr std::size_t kChecksumPrefixSize = sizeof("kestrove_ffi_checksum_") - 1;

// Ends the process instead of making up an answer, so a test that strays into an unscripted call
// fails at that call. Being noreturn, it also lets exports with a result end here without a return
// statement.
[[noreturn]] void not_scripted(const char* what) noexcept {
  std::fprintf(stderr, "stub core: %s is not scripted\n", what);
  std::abort();
}
}  // namespace

extern "C" {

uint32_t kestrove_ffi_contract_version(void) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  ++s.version_asks;
  // The entry shows where the version question falls among the checksum and register entries.
  s.log.push_back("version");
  return s.version;
}

CoreBuffer kestrove_ffi_buffer_from_bytes(CoreBytes bytes, CoreCallStatus* status) noexcept {
  // The length is signed in the C type, so a negative one has to be refused before the cast. Null
  // is accepted with length 0, which is how an empty view may arrive. A refusal gives code 2 and
  // leaves the error buffer as it was.
  if (bytes.len < 0 || (bytes.data == nullptr && bytes.len != 0)) {
    status->code = 2;
    return CoreBuffer{0, 0, nullptr};
  }
  // The bytes are copied, so the caller keeps its own memory.
  return stub::make_buffer(std::span(bytes.data, static_cast<std::size_t>(bytes.len)));
}

void kestrove_ffi_buffer_free(CoreBuffer buf, CoreCallStatus*) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Recorded before the lookup, so null and empty buffers, which have nothing to delete, still
  // count as given back.
  s.freed.push_back(buf);
  if (s.report_frees) std::fprintf(stderr, "stub core: freed a buffer of %llu bytes\n", static_cast<unsigned long long>(buf.len));
  // erase returns 1 only for a pointer that was live. For null, for kEmpty or for a buffer already
  // freed it returns 0, and nothing is deleted.
  if (s.live.erase(buf.data) == 1) delete[] buf.data;
}

// Every future is ready at its first poll. It completes with the scripted failure (script_open_failure: the next
// completion only), or else: a new core object (u64), the scripted result buffer (an empty one when none), the
// scripted byte (1 when none), nothing. Freeing it lets go of the progress object it holds, through the table.
namespace {
void poll_future(uint64_t future, CoreFutureContinuation callback, uint64_t data) noexcept {
  {
    auto& s = stub::state();
    std::scoped_lock lock(s.mutex);
    // Stops at the poll, where the wrong handle can be seen, rather than calling back for a future
    // that was freed.
    if (s.futures.count(future) == 0) not_scripted("a poll of an unknown future");
  }
  // Called after the lock's scope has ended: the continuation may go straight on to complete or
  // free the future, which takes the same mutex. The 0 tells it that the future is ready.
  callback(data, 0);
}
// The scripted failure, if any (then true).
bool failed_completion(uint64_t future, CoreCallStatus* status) {
  // Reads the state without locking, so the caller must hold the lock, unlike with scripted.
  auto& s = stub::state();
  if (s.futures.count(future) == 0) not_scripted("a completion of an unknown future");
  if (!s.completion) return false;
  *status = *s.completion;
  // One failure per script, so the next completion goes through.
  s.completion.reset();
  return true;
}
void free_future(uint64_t future) noexcept {
  // Carries the progress handle and the table out of the locked scope to the call at the end.
  std::optional<std::uint64_t> progress;
  const FetchProgressVtable* table = nullptr;
  {
    auto& s = stub::state();
    std::scoped_lock lock(s.mutex);
    // A second free of the same future finds nothing to erase and ends the process, so a double
    // free cannot pass unnoticed.
    if (s.futures.erase(future) == 0) not_scripted("a free of an unknown future");
    ++s.futures_freed;
    s.future_kinds.erase(future);
    if (const auto held = s.future_progress.find(future); held != s.future_progress.end()) {
      progress = held->second;
      // The future gives up its hold before the table is called, so the handle is released once.
      s.future_progress.erase(held);
    }
    table = s.progress_table;
  }
  // Made without the lock, since this runs the bindings' code, which could call the stub again. A
  // future without a progress object, or a stub without a table, has nothing to release.
  if (progress && table != nullptr) table->free(*progress);
}
// A new future of one family; the caller holds the lock.
uint64_t start_future(char kind) {
  auto& s = stub::state();
  // Numbers start at 5000 and go up by 1, so each future has its own for the whole process.
  const std::uint64_t future = s.next_future++;
  s.futures.insert(future);
  s.future_kinds[future] = kind;
  return future;
}
// Takes an argument buffer over: its bytes recorded, the buffer released. The caller holds the lock.
void take_arg(CoreBuffer arg) {
  auto& s = stub::state();
  // The bytes are copied first because the release below deletes them.
  s.last_args.push_back(stub::bytes_of(arg));
  s.freed.push_back(arg);
  // The argument now belongs to the stub, so it is deleted here; if the bindings freed it as well,
  // freed would show it twice.
  if (s.live.erase(arg.data) == 1) delete[] arg.data;
}
void consume_core(uint64_t self) {
  auto& s = stub::state();
  // A method uses up one reference of its receiver, so the bindings must clone the handle before
  // the call to keep theirs: a clone takes 1 to 2, the method takes it back to 1. An unknown
  // handle makes at() throw, which ends the process in the noexcept exports.
  if (--s.cores.at(self) == 0) s.cores.erase(self);
}
}  // namespace

// The C interface has a poll and a free for each result family, but they behave alike here; the
// families differ in what completion returns.
#define KESTROVE_STUB_POLL_AND_FREE(kind)                                                                   \
  void kestrove_ffi_future_poll_##kind(uint64_t future, CoreFutureContinuation callback, uint64_t data) noexcept { \
    poll_future(future, callback, data);                                                                  \
  }                                                                                                       \
  void kestrove_ffi_future_free_##kind(uint64_t future) noexcept { free_future(future); }
// These four match the complete functions below, one for each family.
KESTROVE_STUB_POLL_AND_FREE(i8)
KESTROVE_STUB_POLL_AND_FREE(u64)
KESTROVE_STUB_POLL_AND_FREE(buffer)
KESTROVE_STUB_POLL_AND_FREE(void)
#undef KESTROVE_STUB_POLL_AND_FREE

int8_t kestrove_ffi_future_complete_i8(uint64_t future, CoreCallStatus* status) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // The failure is checked first, so a scripted byte stays in place for a later completion.
  if (failed_completion(future, status)) return 0;
  // Without a script the answer is 1, which reads as true.
  const std::int8_t answer = s.next_byte.value_or(1);
  s.next_byte.reset();
  return answer;
}
uint64_t kestrove_ffi_future_complete_u64(uint64_t future, CoreCallStatus* status) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  if (failed_completion(future, status)) return 0;
  // A successful completion makes a new core: 1000 first, then 1002. Its single reference goes to
  // the caller, who gives it up through the free export or a method call.
  const std::uint64_t handle = s.next_core;
  s.next_core += 2;
  s.cores[handle] = 1;
  return handle;
}
CoreBuffer kestrove_ffi_future_complete_buffer(uint64_t future, CoreCallStatus* status) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // A failure returns before the result is looked at, so the scripted buffer stays for the next
  // completion. Without a script the result is the null buffer, which holds no bytes at all, so
  // tests of types that need some must script one.
  if (failed_completion(future, status) || !s.next_result) return CoreBuffer{0, 0, nullptr};
  const CoreBuffer result = *s.next_result;
  // The buffer changes hands here; clearing the script keeps it from being given out twice.
  s.next_result.reset();
  return result;
}
void kestrove_ffi_future_complete_void(uint64_t future, CoreCallStatus* status) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  (void)failed_completion(future, status);
}

void kestrove_ffi_fn_init_callback_vtable_changelistener(const ChangeListenerVtable* vtable) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Logged so that a test can check when the table was registered, compared with the version and
  // checksum questions.
  s.log.push_back("register:changelistener");
  // Kept as given; the watch uses it later to free an application listener.
  s.listener_table = vtable;
}

void kestrove_ffi_fn_init_callback_vtable_fetchprogress(const FetchProgressVtable* vtable) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  s.log.push_back("register:fetchprogress");
  // free_future calls this table's free for a progress object that a future held.
  s.progress_table = vtable;
}

// Every checksum the C header declares answers the header's value unless a test set another.
#define KESTROVE_STUB_CHECKSUM(function, value) \
  uint16_t function(void) noexcept { return stub::answer_checksum(#function + kChecksumPrefixSize, value); }
// The header lists each checksum function with its value, and the macro turns every pair into an
// export. The text of the name starts after the prefix, whose size is sizeof less the closing
// null, 22, so tests script by the short name.
KESTROVE_FFI_CHECKSUMS(KESTROVE_STUB_CHECKSUM)
#undef KESTROVE_STUB_CHECKSUM

CoreBuffer kestrove_ffi_fn_func_core_version(CoreCallStatus* status) noexcept {
  // On a scripted failure the status is already filled in, and the empty buffer returned needs no
  // free.
  if (stub::scripted(status)) return CoreBuffer{0, 0, nullptr};
  return stub::make_text_buffer("stub");
}

uint64_t kestrove_ffi_fn_constructor_canceltoken_new(CoreCallStatus* status) noexcept {
  if (stub::scripted(status)) return 0;
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // The first token is 2 and the next 4, even as core handles are.
  const std::uint64_t handle = s.next_token;
  s.next_token += 2;
  // One reference, held by the caller, and not cancelled yet.
  s.tokens[handle] = {1, false};
  return handle;
}

uint64_t kestrove_ffi_fn_clone_canceltoken(uint64_t handle, CoreCallStatus*) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // The handle stays the same number and only its count goes up, unlike a callback clone, which
  // gets a handle of its own. An unknown handle makes at() throw, and noexcept turns that into the
  // end of the process.
  ++s.tokens.at(handle).first;
  return handle;
}

void kestrove_ffi_fn_free_canceltoken(uint64_t handle, CoreCallStatus*) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Counted on each call, not only when the token goes away.
  ++s.token_frees;
  if (--s.tokens.at(handle).first == 0) s.tokens.erase(handle);
}

void kestrove_ffi_fn_method_canceltoken_cancel(uint64_t self, CoreCallStatus* status) noexcept {
  // Asked before the lock is taken, as scripted locks for itself.
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Set before the reference is dropped, because the last one takes the entry and its flag away.
  if (!failed) s.tokens.at(self).second = true;
  // Done even after a scripted failure: the receiver's reference is used up however the call ends.
  if (--s.tokens.at(self).first == 0) s.tokens.erase(self);
}

int8_t kestrove_ffi_fn_method_canceltoken_is_cancelled(uint64_t self, CoreCallStatus* status) noexcept {
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Read before the reference is dropped, since the entry may be erased on the next line.
  const bool cancelled = s.tokens.at(self).second;
  if (--s.tokens.at(self).first == 0) s.tokens.erase(self);
  return failed ? 0 : (cancelled ? 1 : 0);
}

void kestrove_ffi_fn_method_changelistener_changed(uint64_t, CoreBuffer, CoreCallStatus*) noexcept {
  // The bindings implement listeners rather than call the core's own, so a call arriving here is a
  // mistake in the test or in the code under test.
  not_scripted("ChangeListener.changed");
}
void kestrove_ffi_fn_method_changelistener_status_changed(uint64_t, CoreCallStatus*) noexcept {
  not_scripted("ChangeListener.status_changed");
}
void kestrove_ffi_fn_method_fetchprogress_progressed(uint64_t, uint64_t, uint64_t, CoreCallStatus*) noexcept {
  not_scripted("FetchProgress.progressed");
}

uint64_t kestrove_ffi_fn_constructor_synccore_open(CoreBuffer config) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Copied before the release below, so a test can compare the config after its buffer is gone.
  s.open_config = stub::bytes_of(config);
  // The core consumes its argument.
  s.freed.push_back(config);
  if (s.live.erase(config.data) == 1) delete[] config.data;
  // There is no status parameter: success or failure comes with the future's completion, which the
  // u64 family answers with the new core's handle.
  const std::uint64_t future = s.next_future++;
  s.futures.insert(future);
  return future;
}

uint64_t kestrove_ffi_fn_clone_synccore(uint64_t handle, CoreCallStatus*) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Same handle, one more reference. The bindings do this ahead of each method call that is going
  // to use one up.
  ++s.cores.at(handle);
  return handle;
}

void kestrove_ffi_fn_free_synccore(uint64_t handle, CoreCallStatus*) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  ++s.core_frees;
  // The entry goes with the last reference; after that a use of the handle ends the process in
  // at().
  if (--s.cores.at(handle) == 0) s.cores.erase(handle);
}

CoreBuffer kestrove_ffi_fn_method_synccore_children(uint64_t self, CoreBuffer parent_id, CoreCallStatus* status) noexcept {
  // The status is settled first, but the argument and the receiver are still taken below, since
  // the core owns both even when the call fails.
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  s.freed.push_back(parent_id);
  if (s.live.erase(parent_id.data) == 1) delete[] parent_id.data;
  // Uses up the receiver's reference, as consume_core does for the asynchronous methods.
  if (--s.cores.at(self) == 0) s.cores.erase(self);
  if (failed) return CoreBuffer{0, 0, nullptr};
  // The default answer has to be a readable value, so it is four zero bytes, a sequence count of
  // 0, and not a buffer without bytes.
  if (!s.next_result) {
    // No children: the empty sequence.
    auto* data = new std::uint8_t[4]{0, 0, 0, 0};
    // Entered in live so that the bindings' free deletes it and a forgotten free shows in
    // live_buffers.
    s.live.insert(data);
    return CoreBuffer{4, 4, data};
  }
  const CoreBuffer result = *s.next_result;
  // Cleared so that the buffer, now the caller's to free, is given out once.
  s.next_result.reset();
  return result;
}

CoreBuffer kestrove_ffi_fn_method_synccore_root_item(uint64_t self, CoreCallStatus* status) noexcept {
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // The reference goes whether the call was scripted to fail or not.
  if (--s.cores.at(self) == 0) s.cores.erase(self);
  if (failed) return CoreBuffer{0, 0, nullptr};
  // Here the default is a single zero byte, the tag of an absent optional.
  if (!s.next_result) {
    // No root: the absent optional.
    auto* data = new std::uint8_t[1]{0};
    s.live.insert(data);
    return CoreBuffer{1, 1, data};
  }
  const CoreBuffer result = *s.next_result;
  s.next_result.reset();
  return result;
}


// The account objects: references counted per kind; their operations are not scripted, except the one below.
namespace {
std::uint64_t clone_object(const char* kind, std::uint64_t handle) {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Looking up the kind creates an empty entry if there is none, but an unknown handle makes at()
  // throw, which ends the process in the noexcept exports.
  ++s.objects[kind].at(handle);
  return handle;
}
// True when that was the handle's last reference.
bool free_object(const char* kind, std::uint64_t handle) {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // Counts each reference given up through this function, including the one a watch's stop uses.
  ++s.object_frees[kind];
  auto& of_kind = s.objects[kind];
  // References remain, so the object lives on and the caller must not let go of what it holds.
  if (--of_kind.at(handle) != 0) return false;
  of_kind.erase(handle);
  return true;
}
}  // namespace

// The kind serves both as part of the function's name and, turned into text, as the key of the
// counters, so tests must spell it exactly as the C function does.
#define KESTROVE_STUB_OBJECT(kind)                                                                        \
  uint64_t kestrove_ffi_fn_clone_##kind(uint64_t handle, CoreCallStatus*) noexcept {                    \
    return clone_object(#kind, handle);                                                                 \
  }                                                                                                     \
  void kestrove_ffi_fn_free_##kind(uint64_t handle, CoreCallStatus*) noexcept { free_object(#kind, handle); }
// Each of these kinds has its clone and free counted; their handles come from make_object.
KESTROVE_STUB_OBJECT(enrollment)
KESTROVE_STUB_OBJECT(login)
KESTROVE_STUB_OBJECT(passwordchange)
KESTROVE_STUB_OBJECT(recovery)
KESTROVE_STUB_OBJECT(recoverycodereset)
// Core-side listeners and progress objects (even handles, made with make_object).
KESTROVE_STUB_OBJECT(changelistener)
KESTROVE_STUB_OBJECT(fetchprogress)
#undef KESTROVE_STUB_OBJECT

// The watch: a new watch object holding the listener's handle, the receiver's reference consumed. The listener is
// let go of (an application listener through the table's free) at the first stop or when the watch's last
// reference goes, whichever comes first, once.
namespace {
void let_go_of_listener(uint64_t watch) {
  // The handle and the table are collected under the lock and used after it, because free_object
  // locks again and the table's free runs the bindings' code.
  std::optional<std::uint64_t> listener;
  const ChangeListenerVtable* table = nullptr;
  {
    auto& s = stub::state();
    std::scoped_lock lock(s.mutex);
    if (const auto held = s.watch_listener.find(watch); held != s.watch_listener.end()) {
      listener = held->second;
      // Erasing the entry is what makes the release happen once: a later stop, or the last free
      // after a stop, finds nothing held.
      s.watch_listener.erase(held);
    }
    table = s.listener_table;
  }
  // The lowest bit tells whose object it is. An odd handle came from the bindings and goes back
  // through their table; an even one was made by make_object and is counted here. For 9000, for
  // example, the second branch runs.
  if (listener && *listener % 2 == 1 && table != nullptr) table->free(*listener);
  if (listener && *listener % 2 == 0) (void)free_object("changelistener", *listener);
}
}  // namespace

uint64_t kestrove_ffi_fn_method_synccore_watch(uint64_t self, uint64_t listener, CoreCallStatus* status) noexcept {
  if (stub::scripted(status)) return 0;
  // Made before the lock is taken, since make_object takes it too.
  const std::uint64_t watch = stub::make_object("watchhandle");
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  consume_core(self);
  // The watch now owns the listener's handle; from here on the bindings must not free it
  // themselves.
  s.watch_listener[watch] = listener;
  return watch;
}
uint64_t kestrove_ffi_fn_clone_watchhandle(uint64_t handle, CoreCallStatus*) noexcept {
  // Another reference to the same watch; the listener stays held once, by the watch and not by
  // each reference.
  return clone_object("watchhandle", handle);
}
void kestrove_ffi_fn_free_watchhandle(uint64_t handle, CoreCallStatus*) noexcept {
  // Only the last reference lets go of the listener. After an earlier stop this call finds nothing
  // and does no harm.
  if (free_object("watchhandle", handle)) let_go_of_listener(handle);
}
void kestrove_ffi_fn_method_watchhandle_stop(uint64_t self, CoreCallStatus* status) noexcept {
  const bool failed = stub::scripted(status);
  {
    auto& s = stub::state();
    std::scoped_lock lock(s.mutex);
    // The lock's scope ends before the listener is released, as that step takes the lock for
    // itself.
    if (!failed) ++s.stops;
  }
  // The listener goes at the stop itself, even if other references to the watch are still around.
  if (!failed) let_go_of_listener(self);
  (void)free_object("watchhandle", self);
}

// The scripted byte (1 when none), the receiver's reference consumed.
int8_t kestrove_ffi_fn_method_login_needs_old_password(uint64_t self, CoreCallStatus* status) noexcept {
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  auto& logins = s.objects["login"];
  // The receiver's reference is used up before the outcome is looked at, so a failed call costs it
  // as well.
  if (--logins.at(self) == 0) logins.erase(self);
  // The scripted byte is left for the next call when this one fails.
  if (failed) return 0;
  const std::int8_t answer = s.next_byte.value_or(1);
  s.next_byte.reset();
  return answer;
}

// These definitions let the bindings link against the full interface. To test one of them, give it
// a body that takes over its arguments and its receiver as the scripted methods do.
uint64_t kestrove_ffi_fn_constructor_enrollment_accept(CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("constructor_enrollment_accept"); }
CoreBuffer kestrove_ffi_fn_method_enrollment_recovery_check(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_enrollment_recovery_check"); }
CoreBuffer kestrove_ffi_fn_method_enrollment_recovery_code(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_enrollment_recovery_code"); }
uint64_t kestrove_ffi_fn_method_enrollment_totp_finish(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("method_enrollment_totp_finish"); }
uint64_t kestrove_ffi_fn_method_enrollment_totp_start(uint64_t) noexcept { not_scripted("method_enrollment_totp_start"); }
uint64_t kestrove_ffi_fn_method_enrollment_webauthn_finish(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("method_enrollment_webauthn_finish"); }
uint64_t kestrove_ffi_fn_method_enrollment_webauthn_start(uint64_t) noexcept { not_scripted("method_enrollment_webauthn_start"); }
uint64_t kestrove_ffi_fn_constructor_login_begin(CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("constructor_login_begin"); }
CoreBuffer kestrove_ffi_fn_method_login_factors(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_login_factors"); }
uint64_t kestrove_ffi_fn_method_login_finish_totp(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("method_login_finish_totp"); }
uint64_t kestrove_ffi_fn_method_login_finish_webauthn(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("method_login_finish_webauthn"); }
CoreBuffer kestrove_ffi_fn_method_login_webauthn_request(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_login_webauthn_request"); }
uint64_t kestrove_ffi_fn_constructor_passwordchange_begin(CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("constructor_passwordchange_begin"); }
CoreBuffer kestrove_ffi_fn_method_passwordchange_factors(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_passwordchange_factors"); }
uint64_t kestrove_ffi_fn_method_passwordchange_finish_totp(uint64_t, CoreBuffer) noexcept { not_scripted("method_passwordchange_finish_totp"); }
uint64_t kestrove_ffi_fn_method_passwordchange_finish_webauthn(uint64_t, CoreBuffer) noexcept { not_scripted("method_passwordchange_finish_webauthn"); }
CoreBuffer kestrove_ffi_fn_method_passwordchange_webauthn_request(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_passwordchange_webauthn_request"); }
uint64_t kestrove_ffi_fn_constructor_recovery_begin(CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("constructor_recovery_begin"); }
uint64_t kestrove_ffi_fn_method_recovery_confirm_email_code(uint64_t, CoreBuffer) noexcept { not_scripted("method_recovery_confirm_email_code"); }
uint64_t kestrove_ffi_fn_method_recovery_confirm_totp(uint64_t, CoreBuffer) noexcept { not_scripted("method_recovery_confirm_totp"); }
uint64_t kestrove_ffi_fn_method_recovery_confirm_webauthn(uint64_t, CoreBuffer) noexcept { not_scripted("method_recovery_confirm_webauthn"); }
CoreBuffer kestrove_ffi_fn_method_recovery_factors(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_recovery_factors"); }
uint64_t kestrove_ffi_fn_method_recovery_set_password(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("method_recovery_set_password"); }
uint64_t kestrove_ffi_fn_method_recovery_webauthn_request(uint64_t) noexcept { not_scripted("method_recovery_webauthn_request"); }
uint64_t kestrove_ffi_fn_constructor_recoverycodereset_begin(CoreBuffer, CoreBuffer) noexcept { not_scripted("constructor_recoverycodereset_begin"); }
CoreBuffer kestrove_ffi_fn_method_recoverycodereset_factors(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_recoverycodereset_factors"); }
uint64_t kestrove_ffi_fn_method_recoverycodereset_finish_totp(uint64_t, CoreBuffer) noexcept { not_scripted("method_recoverycodereset_finish_totp"); }
uint64_t kestrove_ffi_fn_method_recoverycodereset_finish_webauthn(uint64_t, CoreBuffer) noexcept { not_scripted("method_recoverycodereset_finish_webauthn"); }
CoreBuffer kestrove_ffi_fn_method_recoverycodereset_webauthn_request(uint64_t, CoreCallStatus*) noexcept { not_scripted("method_recoverycodereset_webauthn_request"); }

// A text result as scripted (script_next_result), the receiver's reference consumed.
CoreBuffer kestrove_ffi_fn_method_synccore_current_anchor(uint64_t self, CoreCallStatus* status) noexcept {
  // The status comes first, ahead of the lock, as in the other scripted methods.
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  if (--s.cores.at(self) == 0) s.cores.erase(self);
  // A null buffer is a valid answer here because the result is a bare text, where no bytes mean
  // the empty text; children and root_item need encoded bytes instead.
  if (failed || !s.next_result) return CoreBuffer{0, 0, nullptr};
  const CoreBuffer result = *s.next_result;
  s.next_result.reset();
  return result;
}

// A yes/no result as scripted (script_next_byte; 1 when none); the argument and the receiver consumed.
int8_t kestrove_ffi_fn_method_synccore_evictable(uint64_t self, CoreBuffer id, CoreCallStatus* status) noexcept {
  // The answer and the failure are separate scripts: this takes the status, and the byte is looked
  // at only when the call succeeds.
  const bool failed = stub::scripted(status);
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  s.freed.push_back(id);
  // The id was lowered for this call and belongs to the stub now. It is released before the
  // outcome is decided, so the bindings must not free it even on failure.
  if (s.live.erase(id.data) == 1) delete[] id.data;
  if (--s.cores.at(self) == 0) s.cores.erase(self);
  if (failed) return 0;
  // Defaults to 1, so a test that wants false has to script 0 before each call.
  const std::int8_t answer = s.next_byte.value_or(1);
  s.next_byte.reset();
  return answer;
}

// The engine object's other methods are not scripted.
void kestrove_ffi_fn_method_synccore_cancel_op(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.cancel_op"); }
// The synchronous methods from here on take a status and abort before they touch it, their
// arguments or the receiver's count.
int8_t kestrove_ffi_fn_method_synccore_cancel_open_delete(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.cancel_open_delete"); }
CoreBuffer kestrove_ffi_fn_method_synccore_content_hash_of_file(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.content_hash_of_file"); }
uint64_t kestrove_ffi_fn_method_synccore_copy_op_content(uint64_t, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.copy_op_content"); }
CoreBuffer kestrove_ffi_fn_method_synccore_create_file(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.create_file"); }
CoreBuffer kestrove_ffi_fn_method_synccore_create_file_item(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, int8_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.create_file_item"); }
CoreBuffer kestrove_ffi_fn_method_synccore_create_folder(uint64_t, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.create_folder"); }
CoreBuffer kestrove_ffi_fn_method_synccore_create_folder_item(uint64_t, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.create_folder_item"); }
CoreBuffer kestrove_ffi_fn_method_synccore_delete(uint64_t, CoreBuffer, uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.delete"); }
CoreBuffer kestrove_ffi_fn_method_synccore_delete_tree(uint64_t, CoreBuffer, uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.delete_tree"); }
int8_t kestrove_ffi_fn_method_synccore_deleted_loose(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.deleted_loose"); }
CoreBuffer kestrove_ffi_fn_method_synccore_display_parent(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.display_parent"); }
CoreBuffer kestrove_ffi_fn_method_synccore_effective_policy(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.effective_policy"); }
CoreBuffer kestrove_ffi_fn_method_synccore_enumerate_changes(uint64_t, CoreBuffer, uint32_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.enumerate_changes"); }
int8_t kestrove_ffi_fn_method_synccore_folder_owned(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.folder_owned"); }
int8_t kestrove_ffi_fn_method_synccore_folder_read_only(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.folder_read_only"); }
int8_t kestrove_ffi_fn_method_synccore_folder_released(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.folder_released"); }
CoreBuffer kestrove_ffi_fn_method_synccore_folder_status(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.folder_status"); }
int8_t kestrove_ffi_fn_method_synccore_folder_unlisted(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.folder_unlisted"); }
CoreBuffer kestrove_ffi_fn_method_synccore_item(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.item"); }
CoreBuffer kestrove_ffi_fn_method_synccore_item_by_op(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.item_by_op"); }
CoreBuffer kestrove_ffi_fn_method_synccore_item_state(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.item_state"); }
void kestrove_ffi_fn_method_synccore_mark_materialized(uint64_t, CoreBuffer, int8_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.mark_materialized"); }
CoreBuffer kestrove_ffi_fn_method_synccore_modify_file(uint64_t, CoreBuffer, uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.modify_file"); }
CoreBuffer kestrove_ffi_fn_method_synccore_modify_file_item(uint64_t, CoreBuffer, uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.modify_file_item"); }
CoreBuffer kestrove_ffi_fn_method_synccore_mount_point(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.mount_point"); }
CoreBuffer kestrove_ffi_fn_method_synccore_moved_to(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.moved_to"); }
CoreBuffer kestrove_ffi_fn_method_synccore_pending_ops(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.pending_ops"); }
void kestrove_ffi_fn_method_synccore_release_unit(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.release_unit"); }
CoreBuffer kestrove_ffi_fn_method_synccore_rename(uint64_t, CoreBuffer, uint64_t, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.rename"); }
CoreBuffer kestrove_ffi_fn_method_synccore_restore(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.restore"); }
uint32_t kestrove_ffi_fn_method_synccore_restore_tree(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.restore_tree"); }
int8_t kestrove_ffi_fn_method_synccore_scan_completed(uint64_t, uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.scan_completed"); }
CoreBuffer kestrove_ffi_fn_method_synccore_scan_may_touch_copies(uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.scan_may_touch_copies"); }
void kestrove_ffi_fn_method_synccore_set_policy(uint64_t, CoreBuffer, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.set_policy"); }
CoreBuffer kestrove_ffi_fn_method_synccore_split_state(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.split_state"); }
CoreBuffer kestrove_ffi_fn_method_synccore_split_unit_of(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.split_unit_of"); }
CoreBuffer kestrove_ffi_fn_method_synccore_trash(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.trash"); }
CoreBuffer kestrove_ffi_fn_method_synccore_trash_all(uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.trash_all"); }
CoreBuffer kestrove_ffi_fn_method_synccore_trash_removal(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.trash_removal"); }
int8_t kestrove_ffi_fn_method_synccore_unit_in_tree(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.unit_in_tree"); }
CoreBuffer kestrove_ffi_fn_method_synccore_units_stalling_scan(uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.units_stalling_scan"); }
void kestrove_ffi_fn_method_synccore_unrelease_unit(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.unrelease_unit"); }
uint64_t kestrove_ffi_fn_method_synccore_unsent_count(uint64_t, CoreCallStatus*) noexcept { not_scripted("SyncCore.unsent_count"); }
CoreBuffer kestrove_ffi_fn_method_synccore_upload_progress(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.upload_progress"); }
CoreBuffer kestrove_ffi_fn_method_synccore_versions(uint64_t, CoreBuffer, CoreCallStatus*) noexcept { not_scripted("SyncCore.versions"); }
uint64_t kestrove_ffi_fn_method_synccore_changed_key(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.changed_key"); }
uint64_t kestrove_ffi_fn_method_synccore_confirm_owner(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.confirm_owner"); }
uint64_t kestrove_ffi_fn_method_synccore_folders(uint64_t) noexcept { not_scripted("SyncCore.folders"); }
uint64_t kestrove_ffi_fn_method_synccore_make_shareable(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.make_shareable"); }
uint64_t kestrove_ffi_fn_method_synccore_move_across(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, uint64_t) noexcept { not_scripted("SyncCore.move_across"); }
uint64_t kestrove_ffi_fn_method_synccore_pull_now(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.pull_now"); }
uint64_t kestrove_ffi_fn_method_synccore_push_now(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.push_now"); }
uint64_t kestrove_ffi_fn_method_synccore_retry_mount(uint64_t self, CoreBuffer folder_id) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  // The receiver goes first and the argument after it, under one lock, so a test sees both taken
  // as soon as a future exists.
  consume_core(self);
  take_arg(folder_id);
  // Completed through the i8 export, which answers with the scripted byte or 1.
  return start_future('i');
}
uint64_t kestrove_ffi_fn_method_synccore_sharer_owns_unit(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.sharer_owns_unit"); }
uint64_t kestrove_ffi_fn_method_synccore_sync_all(uint64_t self) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  consume_core(self);
  // Completed through the buffer export, so a test scripts an encoded report with
  // script_next_result before the future completes.
  return start_future('b');
}
uint64_t kestrove_ffi_fn_method_synccore_trust_changed_key(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.trust_changed_key"); }
uint64_t kestrove_ffi_fn_method_synccore_unblock(uint64_t self, CoreBuffer folder_id, int8_t trust_new_key) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  consume_core(self);
  take_arg(folder_id);
  // The flag comes as a plain number, not a buffer, so it is recorded by hand as one byte. After a
  // reset, last_args holds the folder id first and then {1} or {0}.
  s.last_args.push_back({static_cast<std::uint8_t>(trust_new_key)});
  // Nothing comes back on completion but the status, so the only outcome to script is a failure.
  return start_future('v');
}
// Every argument recorded; the token's reference consumed; a progress object present is held until the future
// is freed.
uint64_t kestrove_ffi_fn_method_synccore_fetch_content(uint64_t self, CoreBuffer id, CoreBuffer version,
                                                       CoreBuffer dest_path, uint64_t cancel,
                                                       CoreBuffer progress) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  consume_core(self);
  // The order matters: progress is taken last, so that last_args.back() below is the progress
  // argument. Cancel is a handle rather than a buffer and is not recorded.
  for (const CoreBuffer arg : {id, version, dest_path, progress}) take_arg(arg);
  // The token is required: an unknown handle ends the process. The bindings pass a clone and keep
  // their own reference, so they can still cancel while the future runs.
  if (--s.tokens.at(cancel).first == 0) s.tokens.erase(cancel);
  const std::uint64_t future = start_future('b');
  // Read from the recorded copy, because take_arg has already deleted the buffer's own bytes.
  const auto& lowered = s.last_args.back();
  // A present object is tag 1 and an 8-byte handle, 9 bytes in all. An absent one is the single
  // byte 0, and then the future holds nothing.
  if (lowered.size() == 9 && lowered[0] == 1) {
    std::uint64_t handle = 0;
    // Puts the big-endian handle together from its highest byte down: 01 followed by seven zero
    // bytes and 07 gives handle 7.
    for (int i = 1; i < 9; ++i) handle = (handle << 8) | lowered[i];
    // free_future releases this handle through the table, so the progress object stays reachable
    // for as long as the future does.
    s.future_progress[future] = handle;
  }
  return future;
}
uint64_t kestrove_ffi_fn_method_synccore_confirm_contact(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.confirm_contact"); }
uint64_t kestrove_ffi_fn_method_synccore_contact_fingerprint(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.contact_fingerprint"); }
uint64_t kestrove_ffi_fn_method_synccore_members(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.members"); }
uint64_t kestrove_ffi_fn_method_synccore_own_fingerprint(uint64_t) noexcept { not_scripted("SyncCore.own_fingerprint"); }
uint64_t kestrove_ffi_fn_method_synccore_rotate(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.rotate"); }
uint64_t kestrove_ffi_fn_method_synccore_share(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.share"); }
uint64_t kestrove_ffi_fn_method_synccore_unshare(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.unshare"); }
uint64_t kestrove_ffi_fn_method_synccore_repair_unit(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.repair_unit"); }
uint64_t kestrove_ffi_fn_method_synccore_devices(uint64_t) noexcept { not_scripted("SyncCore.devices"); }
uint64_t kestrove_ffi_fn_method_synccore_revoke_device(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.revoke_device"); }
uint64_t kestrove_ffi_fn_method_synccore_reauth_start(uint64_t) noexcept { not_scripted("SyncCore.reauth_start"); }
uint64_t kestrove_ffi_fn_method_synccore_reauth_finish_totp(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.reauth_finish_totp"); }
uint64_t kestrove_ffi_fn_method_synccore_reauth_finish_webauthn(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.reauth_finish_webauthn"); }
uint64_t kestrove_ffi_fn_method_synccore_register_push(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.register_push"); }
uint64_t kestrove_ffi_fn_method_synccore_unregister_push(uint64_t) noexcept { not_scripted("SyncCore.unregister_push"); }
uint64_t kestrove_ffi_fn_method_synccore_link_create(uint64_t self, CoreBuffer folder_id, CoreBuffer node_id,
                                                     CoreBuffer password, CoreBuffer expires_at_ms) noexcept {
  auto& s = stub::state();
  std::scoped_lock lock(s.mutex);
  consume_core(self);
  // Recorded in the order of the parameters, so after a reset last_args[2] is the password and
  // last_args[3] the expiry, each still in its encoded form.
  for (const CoreBuffer arg : {folder_id, node_id, password, expires_at_ms}) take_arg(arg);
  // The result, like that of sync_all, comes from script_next_result by way of the buffer
  // completion.
  return start_future('b');
}
uint64_t kestrove_ffi_fn_method_synccore_link_list(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.link_list"); }
uint64_t kestrove_ffi_fn_method_synccore_link_revoke(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.link_revoke"); }
uint64_t kestrove_ffi_fn_method_synccore_transfer(uint64_t, CoreBuffer, CoreBuffer) noexcept { not_scripted("SyncCore.transfer"); }
uint64_t kestrove_ffi_fn_method_synccore_stop_sharing(uint64_t, CoreBuffer) noexcept { not_scripted("SyncCore.stop_sharing"); }

}  // extern "C"
