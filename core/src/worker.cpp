#include "kestrove/core/worker.h"

#include <pthread.h>

#include "kestrove/core/fatal.h"

namespace kestrove::core::detail {

void name_this_thread(const std::string& name) noexcept {
  // The kernel keeps 15 bytes and the terminating zero; a longer name would be refused whole.
  const std::string kept = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

void worker_escaped(const std::string& name, std::string_view what) noexcept {
  std::string message = "worker thread `" + name + "` let an exception out: ";
  message.append(what);
  fatal(message);
}

}  // namespace kestrove::core::detail
