// The way to an engine's bare store that only tests and benchmarks take: for StoreTestAccess, for functions that
// take the Store itself, and for the store's refresh lease. Production code never includes this header; it goes
// through Engine::with_store, with_read and with_tx, which mark the thread for the lock-order check.
#pragma once

#include <memory>

#include "engine/core/engine.h"

namespace kestrove::sync::engine {

class EngineTestAccess {
 public:
  static store::Store& store(Engine& engine) { return engine.store(); }
  static const std::shared_ptr<store::Store>& handle(Engine& engine) { return engine.store_; }
};

// The engine's store, for a test's setup and checks.
inline store::Store& store_of(Engine& engine) { return EngineTestAccess::store(engine); }

}  // namespace kestrove::sync::engine
