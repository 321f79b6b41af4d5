#include "kestrove/kern/synccore/sync_core.h"

#include <utility>

#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"
#include "handles/object.h"

namespace kestrove::kern::synccore {

Result<std::shared_ptr<SyncCore>> SyncCore::open(const records::CoreConfig& config) {
  // The configuration carries the key-encryption key: the writer's bytes are wiped once handed over.
  auto start = [&config] { return kestrove_ffi_fn_constructor_synccore_open(call::lower(config)); };
  auto lift = [](std::uint64_t handle) { return std::make_shared<SyncCore>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<SyncCore>, async::U64Family>(start, lift);
}

SyncCore::~SyncCore() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_synccore, "SyncCore"); }

std::uint64_t SyncCore::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_synccore, "SyncCore");
}

namespace {

// A synchronous method whose buffer result is lifted as T; the core's refusal or the lift's failure otherwise.
template <class T, class Call>
Result<T> lifted_call(Call&& call) {
  auto raw = call::make_core_call(std::forward<Call>(call), &call::lift_core_error);
  if (!raw) return std::unexpected(raw.error());
  auto lifted = call::lift<T>(*raw);
  if (!lifted) return std::unexpected(Error(lifted.error()));
  return std::move(*lifted);
}

}  // namespace

Result<std::vector<records::CoreItem>> SyncCore::children(const std::string& parent_id) const {
  return lifted_call<std::vector<records::CoreItem>>([&](CoreCallStatus* status) {
    // The receiver's clone first, then the arguments in order.
    const std::uint64_t self = clone_handle();
    return kestrove_ffi_fn_method_synccore_children(self, call::lower_text(parent_id), status);
  });
}

Result<std::optional<records::CoreItem>> SyncCore::root_item() const {
  return lifted_call<std::optional<records::CoreItem>>(
      [this](CoreCallStatus* status) { return kestrove_ffi_fn_method_synccore_root_item(clone_handle(), status); });
}

}  // namespace kestrove::kern::synccore
