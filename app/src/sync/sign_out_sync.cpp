#include "sync/sign_out_sync.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sync {

platform::loop::Task<void> SignOutSyncAdapter::stop(std::chrono::seconds timeout, bool release_presence) {
  auto stopping = controller_.stop(timeout, release_presence);
  co_await stopping;
}

platform::loop::Task<void> SignOutSyncAdapter::start(settings::CorePointer core) {
  auto starting = controller_.start(std::move(core));
  co_await starting;
}

}  // namespace kestrove::app::sync

#pragma GCC diagnostic pop
