/*
 * Compares an account's public keys with those pinned for the user and reports a changed key as an
 * error. The decision is made in one place without touching the map; the read-only check passes it
 * on, while the pinning variant also stores the keys when a pin is due. Fingerprints are compared
 * separately, as text.
 */
#include "kestrove/client/pins.h"

#include <chrono>

#include "kestrove/core/clock.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client {
namespace {

std::optional<std::string> pinned_email(const PinMap& pins, const core::Id16& user) {
  const auto found = pins.find(user);
  if (found == pins.end()) return std::nullopt;
  return found->second.email;
}

// The text without its white space; bytes that are not UTF-8 are kept as they are.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = core::utf8::decode_one(text, c);
    if (length == 0) {
      // Counting a bad byte as one character keeps the loop moving and lets it count in the
      // comparison.
      length = 1;
    } else if (core::utf8::is_white_space(c)) {
      text.remove_prefix(length);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(core::system_clock().now()); }

// True means the keys still have to be pinned, false that the same encoding is pinned already; an
// error means they are refused. `trust_new_key` matters only when a different key is pinned.
ClientResult<bool> check_in(const PinMap& pins, const core::Id16& user, const core::AccountPublicKeys& keys,
                            bool trust_new_key) {
  // Keys that name another account are never trusted for this one, whatever the switch says.
  if (keys.user != user) return std::unexpected(ClientError::key_changed(pinned_email(pins, user), user));
  const auto found = pins.find(user);
  if (found == pins.end()) return true;
  if (found->second.account_public_keys == keys.encode()) return false;
  if (trust_new_key) return true;
  return std::unexpected(ClientError::key_changed(found->second.email, user));
}

ClientResult<bool> Pins::check(const core::Id16& user, const core::AccountPublicKeys& keys) const {
  // The switch is fixed to false here, so a changed key is an error even when `trust_new_key_` is
  // set.
  return check_in(pins_, user, keys, false);
}

ClientResult<bool> Pins::check_or_pin(const core::Id16& user, const core::AccountPublicKeys& keys,
                                      std::optional<std::string> email) {
  auto allowed = check_in(pins_, user, keys, trust_new_key_);
  if (!allowed) return std::unexpected(allowed.error());
  // With a matching pin nothing is written: its time and confirmation stay, and the `email` passed
  // in is dropped.
  if (!*allowed) return false;
  pin(user, keys, std::move(email), /*confirmed=*/false);
  return true;
}

void Pins::pin(const core::Id16& user, const core::AccountPublicKeys& keys, std::optional<std::string> email,
               bool confirmed) {
  Pin pin;
  pin.account_public_keys = keys.encode();
  pin.fingerprint = fingerprint_of(keys);
  // Without a new address the old pin's one is carried over, so this lookup must precede the
  // insert_or_assign that replaces that pin.
  pin.email = email ? std::move(email) : pinned_email(pins_, user);
  pin.first_seen = now_();
  pin.confirmed = confirmed;
  pins_.insert_or_assign(user, std::move(pin));
}

std::optional<core::AccountPublicKeys> pinned_keys(const PinMap& pins, const core::Id16& user) {
  const auto found = pins.find(user);
  if (found == pins.end()) return std::nullopt;
  auto keys = core::AccountPublicKeys::decode(found->second.account_public_keys);
  // A pin that does not decode, or whose keys name another user, gives the same empty result as no
  // pin.
  if (!keys || keys->user != user) return std::nullopt;
  return *keys;
}

std::string fingerprint_of(const core::AccountPublicKeys& keys) { return core::account::fingerprint(keys); }

bool fingerprints_match(std::string_view a, std::string_view b) {
  const std::string left = without_white_space(a);
  // Two empty texts do not match, so a blank entry cannot pass as a fingerprint; "ab cd" matches
  // "abcd", but letter case counts.
  return !left.empty() && left == without_white_space(b);
}

}  // namespace kestrove::client
