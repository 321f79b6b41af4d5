// SessionStore: what the account flows keep of a signed-in session outside the core: whether a
// key-encryption key is stored, storing the secrets of a completed sign-in, the device mark and the
// recovery-code check. KeychainSessionStore is the one backend, over Keychain; every keychain failure comes
// out as Storage("keychain").
//
// Storing a sign-in also settles the sign-out mark in the container's root: a new sign-in supersedes an
// interrupted sign-out, so the mark is cleared first, and put back when the key could not be stored.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/error.h"

namespace kestrove::appshared::account {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  [[nodiscard]] virtual SharedResult<bool> has_kek() = 0;
  [[nodiscard]] virtual SharedResult<void> store(std::span<const std::uint8_t> kek,
                                                 std::optional<std::span<const std::uint8_t>> recovery_check,
                                                 std::string_view device_id) = 0;
  [[nodiscard]] virtual SharedResult<std::optional<std::string>> device_mark() = 0;
  [[nodiscard]] virtual SharedResult<void> store_device_mark(std::string_view mark) = 0;
  [[nodiscard]] virtual SharedResult<void> store_recovery_check(std::span<const std::uint8_t> check) = 0;
};

class KeychainSessionStore : public SessionStore {
 public:
  // `group` is the container's root, where the sign-out mark lies; nothing skips the mark handling (the
  // container could not be named).
  KeychainSessionStore(Keychain keychain, std::optional<std::filesystem::path> group)
      : keychain_(keychain), group_(std::move(group)) {}
  // With the sign-out mark in this user's container; when it cannot be named, the mark handling is skipped.
  static KeychainSessionStore for_this_user(Keychain keychain);

  SharedResult<bool> has_kek() override;
  // Clears the sign-out mark (noting whether it was set); saves the key, then the check when one is given
  // (an absent check leaves a stored one alone); when either save fails, puts the mark back if it was set
  // and fails with Storage("keychain"). Then saves `device_id` as the device mark, whose failure is ignored.
  SharedResult<void> store(std::span<const std::uint8_t> kek, std::optional<std::span<const std::uint8_t>> recovery_check,
                           std::string_view device_id) override;
  SharedResult<std::optional<std::string>> device_mark() override;
  SharedResult<void> store_device_mark(std::string_view mark) override;
  SharedResult<void> store_recovery_check(std::span<const std::uint8_t> check) override;

 private:
  Keychain keychain_;
  std::optional<std::filesystem::path> group_;
};

}  // namespace kestrove::appshared::account
