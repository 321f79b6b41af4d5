#include "kestrove/kern/synccore/watch_handle.h"

#include "call/call.h"
#include "handles/object.h"

namespace kestrove::kern::synccore {

WatchHandle::~WatchHandle() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_watchhandle, "WatchHandle"); }

std::uint64_t WatchHandle::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_watchhandle, "WatchHandle");
}

void WatchHandle::stop() const {
  call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                 kestrove_ffi_fn_method_watchhandle_stop(clone_handle(), status);
               }),
               "WatchHandle.stop");
}

}  // namespace kestrove::kern::synccore
