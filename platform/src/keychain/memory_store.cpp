/*
 * Keeps secrets in a map in memory and can be told to refuse calls. load(), save() and remove()
 * each take the mutex, ask refusal_locked() first and touch the map only when it returns nothing,
 * so a refused save leaves the old value in place. fail(), heal() and set_unavailable() change
 * what refusal_locked() answers.
 */
#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::platform::keychain {

// The caller must already hold mutex_. Unavailable wins over a failure set for one operation and
// account.
std::optional<KeychainError> MemorySecretStore::refusal_locked(Op op, std::string_view account) const {
  if (unavailable_) return KeychainError(KeychainError::Kind::Unavailable, "geheimenopslag afwezig (test)");
  if (failing_.contains({op, std::string(account)})) {
    return KeychainError(KeychainError::Kind::Failed, "geheimenopslag weigert (test)");
  }
  return std::nullopt;
}

KeychainResult<std::optional<core::SecretBuffer>> MemorySecretStore::load(std::string_view account) {
  std::scoped_lock lock(mutex_);
  if (auto refused = refusal_locked(Op::Load, account)) return std::unexpected(std::move(*refused));
  const auto found = items_.find(account);
  if (found == items_.end()) return std::optional<core::SecretBuffer>{};
  // A clone, so the caller's buffer stays valid when the stored one is later replaced or erased.
  return std::optional<core::SecretBuffer>(found->second.clone());
}

KeychainResult<void> MemorySecretStore::save(std::string_view account, std::span<const std::uint8_t> value) {
  std::scoped_lock lock(mutex_);
  if (auto refused = refusal_locked(Op::Save, account)) return std::unexpected(std::move(*refused));
  items_.insert_or_assign(std::string(account), core::SecretBuffer(value));
  return {};
}

KeychainResult<void> MemorySecretStore::remove(std::string_view account) {
  std::scoped_lock lock(mutex_);
  if (auto refused = refusal_locked(Op::Remove, account)) return std::unexpected(std::move(*refused));
  // Removing an account that is not there succeeds.
  if (const auto found = items_.find(account); found != items_.end()) items_.erase(found);
  return {};
}

void MemorySecretStore::fail(Op op, std::string_view account) {
  std::scoped_lock lock(mutex_);
  failing_.emplace(op, std::string(account));
}

void MemorySecretStore::heal() {
  std::scoped_lock lock(mutex_);
  // unavailable_ stays as it was; set_unavailable(false) lifts that.
  failing_.clear();
}

void MemorySecretStore::set_unavailable(bool unavailable) {
  std::scoped_lock lock(mutex_);
  unavailable_ = unavailable;
}

}  // namespace kestrove::platform::keychain
