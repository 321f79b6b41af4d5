/*
 * Opens the engine object by waiting on a core future whose 64-bit result becomes the handle of a
 * new SyncCore, and manages that handle's reference afterwards.
 */
#include "kestrove/kern/synccore/sync_core.h"

#include <utility>

#include "async/call_async.h"
#include "call/core_buffer.h"
#include "handles/object.h"

namespace kestrove::kern::synccore {

Result<std::shared_ptr<SyncCore>> SyncCore::open(const records::CoreConfig& config) {
  // The configuration carries the key-encryption key: the writer's bytes are wiped once handed over.
  auto start = [&config] { return kestrove_ffi_fn_constructor_synccore_open(call::lower(config)); };
  // No clone is taken here: the new wrapper takes over the returned reference, and its destructor
  // frees it.
  auto lift = [](std::uint64_t handle) { return std::make_shared<SyncCore>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<SyncCore>, async::U64Family>(start, lift);
}

SyncCore::~SyncCore() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_synccore, "SyncCore"); }

std::uint64_t SyncCore::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_synccore, "SyncCore");
}

}  // namespace kestrove::kern::synccore
