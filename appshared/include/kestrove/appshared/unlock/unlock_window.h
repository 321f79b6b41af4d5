// The unlock window: at most 300 seconds, renewed by use, during which access counts as unlocked, for an app
// lock over the device owner's unlock. The lock's on/off setting ("faceIdAan" in the settings file both
// programs share; absent or not a Boolean means on) decides whether the window matters at all: with the
// lock off it is always open. The end of the window lives in an UnlockStore: memory, or the user's secret
// store (service "nl.kestrove.ontgrendeling", account "venster", 8 bytes: seconds since 1970 as a
// little-endian IEEE 754 double). The secret store has no "readable only while the screen is unlocked"
// setting; its items are readable whenever the user's session has unlocked the store.
//
// Nothing calls the window yet; it is kept small and complete for the app lock that will. Nothing here
// reports a failure: a store that fails reads as no window and drops writes.
// The window and both stores are safe on every thread; the secret store's calls block (use a worker).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/settings/settings.h"

namespace kestrove::appshared::unlock {

using Date = std::chrono::system_clock::time_point;

class UnlockStore {
 public:
  virtual ~UnlockStore() = default;
  virtual std::optional<Date> read() = 0;
  // Stores the end, or removes it when none.
  virtual void write(std::optional<Date> until) = 0;
  // Moves a stored end to `until` (earlier or later); without a stored end, nothing.
  virtual void extend(Date until) = 0;
};

class MemoryUnlockStore final : public UnlockStore {
 public:
  std::optional<Date> read() override;
  void write(std::optional<Date> until) override;
  void extend(Date until) override;

 private:
  // Guarded by mutex_, held for each whole call.
  std::mutex mutex_;
  std::optional<Date> until_;
};

class KeychainUnlockStore final : public UnlockStore {
 public:
  static constexpr std::string_view kService = "nl.kestrove.ontgrendeling";
  static constexpr std::string_view kAccount = "venster";

  // Requires: `store` is the secret store of kService.
  explicit KeychainUnlockStore(std::shared_ptr<platform::keychain::SecretStore> store) : store_(std::move(store)) {}

  // A date only for exactly 8 stored bytes; anything else, a failure included, is none.
  std::optional<Date> read() override;
  void write(std::optional<Date> until) override;
  // Replaces the value of an existing item only.
  void extend(Date until) override;

 private:
  std::shared_ptr<platform::keychain::SecretStore> store_;
};

namespace face_id_setting {
inline constexpr std::string_view kKey = "faceIdAan";
// The Boolean under kKey; true when there is no file, no value, or a value of another type.
bool is_enabled(const std::optional<platform::settings::SettingsFile>& group_settings);
}  // namespace face_id_setting

class UnlockWindow {
 public:
  static constexpr std::chrono::seconds kLength{300};

  UnlockWindow(std::shared_ptr<UnlockStore> store, std::function<bool()> enabled, std::function<Date()> now)
      : store_(std::move(store)), enabled_(std::move(enabled)), now_(std::move(now)) {}

  // Over the secret store, the group settings file of this user's container (none: the lock counts as on)
  // and the system's clock.
  static UnlockWindow shared();

  // With the lock off, true. Else true only for a stored end after now and at most kLength ahead.
  bool is_open() const;
  // An open window (lock on) is moved to now + kLength; a closed one stays closed.
  void touch();
  // The stored end of an open window with the lock on; else none.
  std::optional<Date> open_until() const;
  // Writes now + kLength, whatever was stored.
  void open();
  void close();

 private:
  std::shared_ptr<UnlockStore> store_;
  std::function<bool()> enabled_;
  std::function<Date()> now_;
};

}  // namespace kestrove::appshared::unlock
