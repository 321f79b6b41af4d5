#include "sync/sign_out_sync.h"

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
