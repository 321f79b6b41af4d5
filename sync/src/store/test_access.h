// The way into a Store that only tests and benchmarks take: the bare connection under the store's mutex,
// outside any transaction, for setting up rows by hand, reading what a transaction left, or asking SQLite for a
// query plan. Production code never includes this header; it goes through with_tx and with_read.
#pragma once

#include "store/store.h"

namespace kestrove::sync::store {

class StoreTestAccess {
 public:
  // Exclusive use of the connection until the guard is destroyed.
  // Requires: no transaction of this store is open on the calling thread.
  static Store::Guard lock(Store& store) { return store.lock(); }
  // Every later read runs on the store's own connection (for a test that watches what that connection runs).
  static void read_on_one_connection(Store& store) { store.readers_off_ = true; }
};

}  // namespace kestrove::sync::store
