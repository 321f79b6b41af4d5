// The session secrets of this device in the user's secret store, service "nl.kestrove": the key-encryption
// key ("kek"), the recovery-code check value ("herstelcontrole") and the device mark ("apparaatmerk", the
// writer id of this device's profile as lower-case UTF-8 text). The mark outlives sign-out, so a later start
// can tell whether a profile on disk was made here.
//
// Keychain borrows a SecretStore (the Secret Service in the programs, memory in tests) and is as
// thread-safe as it; every call blocks and belongs on a worker. Failures come as the store's KeychainError;
// the session store above turns them into Storage("keychain").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/core/secret.h"
#include "kestrove/platform/keychain/secret_store.h"

namespace kestrove::appshared::account {

inline constexpr std::string_view kService = "nl.kestrove";
inline constexpr std::string_view kKekAccount = "kek";
inline constexpr std::string_view kRecoveryCheckAccount = "herstelcontrole";
inline constexpr std::string_view kDeviceMarkAccount = "apparaatmerk";

using platform::keychain::KeychainError;
using platform::keychain::KeychainResult;

class Keychain {
 public:
  explicit Keychain(platform::keychain::SecretStore& store) : store_(store) {}

  [[nodiscard]] KeychainResult<std::optional<core::SecretBuffer>> load_kek() { return store_.load(kKekAccount); }
  [[nodiscard]] KeychainResult<void> save_kek(std::span<const std::uint8_t> kek) { return store_.save(kKekAccount, kek); }
  [[nodiscard]] KeychainResult<void> delete_kek() { return store_.remove(kKekAccount); }

  [[nodiscard]] KeychainResult<std::optional<core::SecretBuffer>> load_recovery_check() {
    return store_.load(kRecoveryCheckAccount);
  }
  [[nodiscard]] KeychainResult<void> save_recovery_check(std::span<const std::uint8_t> check) {
    return store_.save(kRecoveryCheckAccount, check);
  }

  // The stored mark; nothing when there is none or its bytes are not UTF-8.
  [[nodiscard]] KeychainResult<std::optional<std::string>> load_device_mark();
  // Stores the mark lower-cased.
  [[nodiscard]] KeychainResult<void> save_device_mark(std::string_view mark);
  [[nodiscard]] KeychainResult<void> delete_device_mark() { return store_.remove(kDeviceMarkAccount); }

  // Deletes "kek", then "herstelcontrole" whatever the first gave; the first failure is returned (the first
  // delete's, else the second's). The device mark stays.
  [[nodiscard]] KeychainResult<void> delete_all();

  platform::keychain::SecretStore& store() { return store_; }

 private:
  platform::keychain::SecretStore& store_;
};

// Lower-cases ASCII letters; other characters (and bytes of multi-byte ones) are kept.
std::string lower_ascii(std::string_view text);

}  // namespace kestrove::appshared::account
