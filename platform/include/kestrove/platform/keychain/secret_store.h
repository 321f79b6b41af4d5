// SecretStore: the per-user store of the few secrets a device keeps outside its profile (the key-encryption
// key among them), shared by both programs. Items are named by a service and an account; the value is
// bytes. Loading tells "no such item" (an empty optional) from a store that failed or is not there (an
// error); saving adds the item or replaces its value; removing an absent item succeeds.
//
// Backends: the Secret Service (make_secret_service_store: libsecret over the session bus, items in the
// login collection, attributes "service" and "account") and MemorySecretStore for tests. When no Secret
// Service answers (no session bus, no keyring daemon) every call fails with Kind::Unavailable: there is no
// fallback to a file. Values are in wiping buffers from the moment they leave the store's own memory.
// Backends are safe to share between threads; their calls block and belong on a worker.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrove/core/secret.h"

namespace kestrove::platform::keychain {

class KeychainError {
 public:
  enum class Kind : std::uint8_t {
    Unavailable,  // no Secret Service answered
    Failed,       // the store answered with a failure (locked, refused, broken)
  };
  KeychainError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // For logs: the store's own error domain and code, never a value.
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual KeychainResult<std::optional<core::SecretBuffer>> load(std::string_view account) = 0;
  [[nodiscard]] virtual KeychainResult<void> save(std::string_view account, std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual KeychainResult<void> remove(std::string_view account) = 0;
};

// The Secret Service store of one service name ("nl.kestrove"). Opening it connects to nothing yet: each
// call reaches the session bus named by DBUS_SESSION_BUS_ADDRESS at the time of the call.
std::unique_ptr<SecretStore> make_secret_service_store(std::string service);

// Items in memory, with a switch per operation and account that makes the next calls fail (Kind::Failed).
class MemorySecretStore : public SecretStore {
 public:
  enum class Op : std::uint8_t { Load, Save, Remove };

  KeychainResult<std::optional<core::SecretBuffer>> load(std::string_view account) override;
  KeychainResult<void> save(std::string_view account, std::span<const std::uint8_t> value) override;
  KeychainResult<void> remove(std::string_view account) override;

  // From now on `op` on `account` fails, until heal().
  void fail(Op op, std::string_view account);
  void heal();
  // Every call fails with Kind::Unavailable, as with no Secret Service.
  void set_unavailable(bool unavailable);

 private:
  std::optional<KeychainError> refusal_locked(Op op, std::string_view account) const;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, core::SecretBuffer, std::less<>> items_;
  std::set<std::pair<Op, std::string>> failing_;
  bool unavailable_ = false;
};

}  // namespace kestrove::platform::keychain
