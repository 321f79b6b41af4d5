/*
 * Holds the process-wide map of parked waits and the callback through which the core wakes them.
 */
#include "async/call_async.h"

#include <cstdio>

namespace kestrove::kern::async {

handles::HandleMap<std::shared_ptr<Waiter>>& continuations() {
  static auto* map = new handles::HandleMap<std::shared_ptr<Waiter>>();  // lives as long as the process
  return *map;
}

}  // namespace kestrove::kern::async

extern "C" void kestrove_kern_future_continuation_callback(std::uint64_t handle, std::int8_t poll_code) noexcept {
  // The reference taken out of the map keeps the Waiter alive until wake returns, even if the
  // woken thread drops its own first.
  auto waiter = kestrove::kern::async::continuations().remove(handle);
  if (!waiter) {
    std::printf("The future continuation callback got an invalid handle: %llu\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
    return;
  }
  (*waiter)->wake(poll_code);
}
