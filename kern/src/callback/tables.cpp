/*
 * Carries callback objects over the boundary to the core in both directions. An application object
 * going out is kept in a process-wide map and the core gets its handle; the core later calls the
 * extern "C" slots, which look the handle up, call the object and turn an error or exception into
 * a call status. A handle of the core coming in is wrapped in an Impl object, whose methods call
 * the core with a fresh clone. The two table functions at the end give check_core the slots to
 * register.
 */
#include "callback/tables.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "call/call.h"
#include "call/core_buffer.h"
#include "call/startup.h"
#include "handles/object.h"

namespace kestrove::kern::callback {

using error::BindingError;
using error::Error;

// The map is never deleted, so a slot the core calls while static objects are being destroyed at
// exit still finds it.
handles::HandleMap<std::shared_ptr<ChangeListener>>& change_listeners() {
  static auto* map = new handles::HandleMap<std::shared_ptr<ChangeListener>>();  // lives as long as the process
  return *map;
}

// Separate from the listener map and with its own counter, so the number 1 can stand for a
// listener there and for a progress object here. A handle means something only together with its
// interface.
handles::HandleMap<std::shared_ptr<FetchProgress>>& fetch_progresses() {
  static auto* map = new handles::HandleMap<std::shared_ptr<FetchProgress>>();
  return *map;
}

// A core-side object must not enter the map, or the core would reach its own object by way of the
// application. It goes back as a clone, because this object still needs handle_ for later calls
// and for its destructor.
std::uint64_t lower_change_listener(const std::shared_ptr<ChangeListener>& listener) {
  if (const auto* impl = dynamic_cast<const ChangeListenerImpl*>(listener.get())) return impl->clone_handle();
  return change_listeners().insert(listener);
}

// Parity tells which side minted the handle. Handle 4 is wrapped, and the new object takes on the
// duty to free it. Handle 3 leaves the map, so the map's reference moves to the caller and lifting
// 3 a second time gives the stale-handle error.
buffer::Read<std::shared_ptr<ChangeListener>> lift_change_listener(std::uint64_t handle) {
  if (handle % 2 == 0) return std::make_shared<ChangeListenerImpl>(handle);
  return change_listeners().remove(handle);
}

std::uint64_t lower_fetch_progress(const std::shared_ptr<FetchProgress>& progress) {
  if (const auto* impl = dynamic_cast<const FetchProgressImpl*>(progress.get())) return impl->clone_handle();
  return fetch_progresses().insert(progress);
}

buffer::Read<std::shared_ptr<FetchProgress>> lift_fetch_progress(std::uint64_t handle) {
  if (handle % 2 == 0) return std::make_shared<FetchProgressImpl>(handle);
  return fetch_progresses().remove(handle);
}

// The test also keeps null away from lower_fetch_progress, which would store it in the map and
// leave the progressed slot to dereference it.
void write_optional_fetch_progress(buffer::Writer& writer, const std::shared_ptr<FetchProgress>& progress) {
  writer.put_int<std::int8_t>(progress ? 1 : 0);
  if (progress) writer.put_int(lower_fetch_progress(progress));
}

// Frees the one handle this object owns. Copying is deleted, so no second object can free it
// again.
ChangeListenerImpl::~ChangeListenerImpl() {
  handles::free_or_die(handle_, &kestrove_ffi_fn_free_changelistener, "ChangeListener");
}

std::uint64_t ChangeListenerImpl::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_changelistener, "ChangeListener");
}

// The clone and the folder buffer are not released after the call: both go to the core with it.
// handle_ itself is never passed to a method, so it stays usable for the next call.
std::expected<void, Error> ChangeListenerImpl::changed(std::optional<std::string> folder_id) {
  return call::make_core_call(
      [&](CoreCallStatus* status) {
        const std::uint64_t self = clone_handle();
        const CoreBuffer folder = call::lower(folder_id);
        kestrove_ffi_fn_method_changelistener_changed(self, folder, status);
      },
      &call::lift_core_error);
}

std::expected<void, Error> ChangeListenerImpl::status_changed() {
  return call::make_core_call(
      [&](CoreCallStatus* status) { kestrove_ffi_fn_method_changelistener_status_changed(clone_handle(), status); },
      &call::lift_core_error);
}

FetchProgressImpl::~FetchProgressImpl() {
  handles::free_or_die(handle_, &kestrove_ffi_fn_free_fetchprogress, "FetchProgress");
}

std::uint64_t FetchProgressImpl::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_fetchprogress, "FetchProgress");
}

// The interface returns void, so a failed call cannot be handed to the caller; it goes to or_die
// under the method's name.
void FetchProgressImpl::progressed(std::uint64_t done, std::uint64_t total) {
  call::or_die(call::make_core_call([&](CoreCallStatus* status) {
                 kestrove_ffi_fn_method_fetchprogress_progressed(clone_handle(), done, total, status);
               }),
               "FetchProgress.progressed");
}

namespace {

// Code 1 and the CoreError, or code 2 and a text; the core owns the buffer from here on.
void report(CoreCallStatus* status, const Error& error) {
  // core() is null for a binding error, so the else branch may use binding(). A binding error has
  // no CoreError form, so only its description crosses.
  if (const auto* core = error.core()) {
    status->code = 1;
    status->error_buf = call::lower(*core);
  } else {
    status->code = 2;
    status->error_buf = call::lower_text(error.binding()->description());
  }
}

void report_text(CoreCallStatus* status, std::string_view text) {
  status->code = 2;
  status->error_buf = call::lower_text(text);
}

// Runs a method slot's body; whatever it throws becomes code 2 with the exception's text.
template <class Body>
void guarded(CoreCallStatus* status, Body&& body) noexcept {
  // No exception may unwind into the core's frames, hence the catch-all. A body that returns
  // without reporting leaves status as the core passed it. An exception thrown while a handler
  // builds its text ends the process, since the function is noexcept.
  try {
    body();
  } catch (const std::exception& e) {
    report_text(status, e.what());
  } catch (...) {
    report_text(status, "unknown exception");
  }
}

void missing_in_free(std::string_view interface) noexcept {
  // A string_view need not end in a null byte, so the length is passed along. The flush gets the
  // line out even if the process stops soon after.
  std::printf("%.*s: callback handle missing in free\n", static_cast<int>(interface.size()), interface.data());
  std::fflush(stdout);
}

}  // namespace

}  // namespace kestrove::kern::callback

namespace callback = kestrove::kern::callback;

extern "C" {

void kestrove_kern_change_listener_free(std::uint64_t handle) noexcept {
  try {
    // remove hands the object back as a temporary after releasing the map's lock. If that was the
    // last reference, the application's destructor runs here and may itself use the map.
    if (!callback::change_listeners().remove(handle)) callback::missing_in_free("ChangeListener");
  } catch (...) {
    // The object's destructor threw; nothing can be reported from here.
  }
}

// There is no status to report into, and whatever number came back would pass for a handle. After
// cloning 1 into 3, the object stays in the map until both have been freed.
std::uint64_t kestrove_kern_change_listener_clone(std::uint64_t handle) noexcept {
  const auto cloned = callback::change_listeners().clone(handle);
  if (!cloned) kestrove::core::fatal("ChangeListener: callback handle missing in clone");
  return *cloned;
}

void kestrove_kern_change_listener_changed(std::uint64_t handle, CoreBuffer folder_id, void*,
                                           CoreCallStatus* status) noexcept {
  callback::guarded(status, [&] {
    // The folder buffer is ours whatever happens: lifting frees it.
    auto folder = kestrove::kern::call::lift<std::optional<std::string>>(folder_id);
    // If the handle and the folder are both bad, the handle's error is the one reported. The
    // copied shared_ptr keeps the listener alive if another thread frees the handle during the
    // call.
    const auto listener = callback::change_listeners().get(handle);
    if (!listener) return callback::report(status, listener.error());
    if (!folder) return callback::report(status, folder.error());
    const auto result = (*listener)->changed(std::move(*folder));
    if (!result) callback::report(status, result.error());
  });
}

void kestrove_kern_change_listener_status_changed(std::uint64_t handle, void*, CoreCallStatus* status) noexcept {
  callback::guarded(status, [&] {
    const auto listener = callback::change_listeners().get(handle);
    if (!listener) return callback::report(status, listener.error());
    const auto result = (*listener)->status_changed();
    if (!result) callback::report(status, result.error());
  });
}

void kestrove_kern_fetch_progress_free(std::uint64_t handle) noexcept {
  try {
    if (!callback::fetch_progresses().remove(handle)) callback::missing_in_free("FetchProgress");
  } catch (...) {
  }
}

std::uint64_t kestrove_kern_fetch_progress_clone(std::uint64_t handle) noexcept {
  const auto cloned = callback::fetch_progresses().clone(handle);
  if (!cloned) kestrove::core::fatal("FetchProgress: callback handle missing in clone");
  return *cloned;
}

void kestrove_kern_fetch_progress_progressed(std::uint64_t handle, std::uint64_t done, std::uint64_t total, void*,
                                             CoreCallStatus* status) noexcept {
  callback::guarded(status, [&] {
    // progressed has no result, so the status changes only for a missing handle or an exception.
    const auto progress = callback::fetch_progresses().get(handle);
    if (!progress) return callback::report(status, progress.error());
    (*progress)->progressed(done, total);
  });
}

}  // extern "C"

namespace kestrove::kern::call {

// The initialisers are positional and must follow the field order of the C struct. Static storage
// keeps the address given to the core valid after registration.
const ChangeListenerVtable& change_listener_vtable() {
  static const ChangeListenerVtable table{
      &kestrove_kern_change_listener_free,
      &kestrove_kern_change_listener_clone,
      &kestrove_kern_change_listener_changed,
      &kestrove_kern_change_listener_status_changed,
  };
  return table;
}

const FetchProgressVtable& fetch_progress_vtable() {
  static const FetchProgressVtable table{
      &kestrove_kern_fetch_progress_free,
      &kestrove_kern_fetch_progress_clone,
      &kestrove_kern_fetch_progress_progressed,
  };
  return table;
}

}  // namespace kestrove::kern::call
