#include "ops/synccore.h"

#include <utility>

namespace kestrove::ffi::ops {

CoreResult<Core> synccore_open(records::ConfigArg config) {
  auto opened = engine::SyncCore::open(records::into_config(std::move(config)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Core::make(std::move(*opened));
}

}  // namespace kestrove::ffi::ops
