/*
 * Keeps the session's key, recovery check and device mark in the keychain, behind results the rest
 * of the app understands. from_keychain logs the detail of a failure together with what was being
 * done, and gives the caller one general keychain error. store() also keeps the sign-out mark in
 * the group folder in step with the session.
 */
#include "kestrove/appshared/account/session_store.h"

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::account {
namespace {

template <class T>
SharedResult<T> from_keychain(KeychainResult<T> result, std::string_view doing) {
  if (result) {
    // A void result holds no value to move out, so it needs its own branch.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  platform::log::Log("app").error("sleutelbos: " + std::string(doing) + " mislukt: " + result.error().detail());
  return std::unexpected(SharedError::keychain());
}

}  // namespace

KeychainSessionStore KeychainSessionStore::for_this_user(Keychain keychain) {
  // Without a layout there is no group folder, and store() then leaves the sign-out mark out of
  // account.
  auto layout = container::paths::layout();
  return KeychainSessionStore(keychain, layout ? std::optional(layout->group()) : std::nullopt);
}

SharedResult<bool> KeychainSessionStore::has_kek() {
  auto kek = keychain_.load_kek();
  if (!kek) return from_keychain(KeychainResult<bool>(std::unexpected(kek.error())), "sleutel lezen");
  return kek->has_value();
}

SharedResult<void> KeychainSessionStore::store(std::span<const std::uint8_t> kek,
                                               std::optional<std::span<const std::uint8_t>> recovery_check,
                                               std::string_view device_id) {
  bool mark_was_set = false;
  if (group_) {
    // The earlier state is remembered before clearing, so that a failed save can put the mark
    // back.
    mark_was_set = signout::is_set(*group_);
    signout::clear(*group_);
  }
  auto saved = keychain_.save_kek(kek);
  // Runs only once the key is saved; when no recovery check is passed, a stored one is left
  // untouched.
  if (saved && recovery_check) saved = keychain_.save_recovery_check(*recovery_check);
  if (!saved) {
    if (mark_was_set) (void)signout::set(*group_);
    return from_keychain(std::move(saved), "sessie bewaren");
  }
  // A failure here is only logged: the key is already saved, and device_mark::backfill can write
  // the mark later.
  if (auto marked = keychain_.save_device_mark(device_id); !marked) {
    platform::log::Log("app").error("sleutelbos: apparaatmerk niet bewaard: " + marked.error().detail());
  }
  return {};
}

SharedResult<std::optional<std::string>> KeychainSessionStore::device_mark() {
  return from_keychain(keychain_.load_device_mark(), "apparaatmerk lezen");
}

SharedResult<void> KeychainSessionStore::store_device_mark(std::string_view mark) {
  return from_keychain(keychain_.save_device_mark(mark), "apparaatmerk bewaren");
}

SharedResult<void> KeychainSessionStore::store_recovery_check(std::span<const std::uint8_t> check) {
  return from_keychain(keychain_.save_recovery_check(check), "herstelcontrole bewaren");
}

}  // namespace kestrove::appshared::account
