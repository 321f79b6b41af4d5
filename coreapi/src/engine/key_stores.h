// The process's profile key stores, shared between the engine objects opened over one profile: two cores opened
// on the same home with the same key use one store (one view of its tokens, one holder of the profile lock). The
// registry maps the canonical home path (symbolic links resolved; the path as given when that fails) to a weak
// reference: it never keeps a store alive, and an entry whose store is gone is purged at the next lookup. A
// store opened with another key is not reused: it takes the entry over while older cores keep their own store.
//
// One registry per process (`process_key_stores`); tests may make their own. Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrove/client/key_store.h"

namespace kestrove::coreapi::engine {

class KeyStoreRegistry {
 public:
  // The live store registered for `home` that holds `kek`, or else `fresh` (opened over `home` with `kek`),
  // which is then the registered one for `home`.
  std::shared_ptr<client::ProfileKeyStore> share(const std::filesystem::path& home, const core::SecretKey32& kek,
                                                 std::shared_ptr<client::ProfileKeyStore> fresh);

 private:
  // Guarded by mutex_: entries in registration order.
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::weak_ptr<client::ProfileKeyStore>>> entries_;
};

KeyStoreRegistry& process_key_stores();

}  // namespace kestrove::coreapi::engine
