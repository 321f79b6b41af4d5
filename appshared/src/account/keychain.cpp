/*
 * Reads and writes the device mark as text over the secret store, in lower case, and removes the
 * key and the recovery check.
 */
#include "kestrove/appshared/account/keychain.h"

#include "kestrove/core/utf8.h"

namespace kestrove::appshared::account {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

KeychainResult<std::optional<std::string>> Keychain::load_device_mark() {
  auto stored = store_.load(kDeviceMarkAccount);
  if (!stored) return std::unexpected(stored.error());
  // An absent mark and one that is not UTF-8 both succeed with no value; only a failing store is
  // an error.
  if (!*stored || !core::utf8::is_valid((*stored)->text())) return std::optional<std::string>{};
  return std::optional<std::string>(std::string((*stored)->text()));
}

KeychainResult<void> Keychain::save_device_mark(std::string_view mark) {
  const auto lowered = lower_ascii(mark);
  return store_.save(kDeviceMarkAccount,
                     std::span(reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()));
}

// Both removals run before either result is examined, so a failure on the first does not keep the
// second item.
KeychainResult<void> Keychain::delete_all() {
  auto first = store_.remove(kKekAccount);
  auto second = store_.remove(kRecoveryCheckAccount);
  if (!first) return first;
  return second;
}

}  // namespace kestrove::appshared::account
