#include "engine/key_stores.h"

#include <algorithm>
#include <system_error>

namespace kestrove::coreapi::engine {

std::shared_ptr<client::ProfileKeyStore> KeyStoreRegistry::share(const std::filesystem::path& home,
                                                                 const core::SecretKey32& kek,
                                                                 std::shared_ptr<client::ProfileKeyStore> fresh) {
  std::error_code error;
  std::filesystem::path key = std::filesystem::canonical(home, error);
  if (error) key = home;

  std::scoped_lock lock(mutex_);
  std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
  // Paths compare component by component (operator== on paths), so "/a//b" and "/a/b" are one key.
  for (const auto& [path, weak] : entries_) {
    if (path != key) continue;
    if (auto alive = weak.lock(); alive && alive->same_kek(kek)) return alive;
    break;
  }
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_back(key, fresh);
  return fresh;
}

KeyStoreRegistry& process_key_stores() {
  // Lives as long as the process; never destroyed, so no core released during exit finds it gone.
  static auto* registry = new KeyStoreRegistry();
  return *registry;
}

}  // namespace kestrove::coreapi::engine
