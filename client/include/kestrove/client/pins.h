// Trust on first use of other accounts' keys. The first time the client meets a user's AccountPublicKeys it
// pins them; every later presentation is compared with the pin, and a difference is refused as KeyChanged with
// nothing changed, unless the user chose to trust the new key. Also: reading a pinned key back, and the
// fingerprints users compare by eye.
//
// The pins live in the profile's sealed secrets (and, for the engine, in the state database); callers load the
// map, run these rules on it and write it back. Pins borrows the caller's map for one operation; it is not for
// sharing between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"

namespace kestrove::client {

// The system clock in UTC.
UtcTime utc_now();

// Whether `keys` may be pinned for `user`: true when there is no pin yet, or when the keys differ from the pin
// and `trust_new_key` is set; false when they equal the pin byte for byte. KeyChanged (with the pin's e-mail)
// when the keys differ and `trust_new_key` is off, and whenever the keys name another user than `user`.
[[nodiscard]] ClientResult<bool> check_in(const PinMap& pins, const core::Id16& user,
                                          const core::AccountPublicKeys& keys, bool trust_new_key);

class Pins {
 public:
  // Requires: `pins` outlives this view.
  explicit Pins(PinMap& pins, bool trust_new_key = false, std::function<UtcTime()> now = utc_now)
      : pins_(pins), trust_new_key_(trust_new_key), now_(std::move(now)) {}

  // check_in with the trust switch off.
  [[nodiscard]] ClientResult<bool> check(const core::Id16& user, const core::AccountPublicKeys& keys) const;
  // check_in with this view's switch; pins unconfirmed when allowed. True when a pin was written.
  [[nodiscard]] ClientResult<bool> check_or_pin(const core::Id16& user, const core::AccountPublicKeys& keys,
                                                std::optional<std::string> email);
  // Writes the pin, replacing any pin of the user, first seen now. Without `email` the existing pin's address
  // is kept. `confirmed` is taken as given: carrying an address over never confirms a pin.
  void pin(const core::Id16& user, const core::AccountPublicKeys& keys, std::optional<std::string> email,
           bool confirmed);

  bool trust_new_key() const { return trust_new_key_; }

 private:
  PinMap& pins_;
  bool trust_new_key_;
  std::function<UtcTime()> now_;
};

// The pinned keys of `user`; none when there is no pin, its bytes do not decode, or they name another user.
std::optional<core::AccountPublicKeys> pinned_keys(const PinMap& pins, const core::Id16& user);

// The account fingerprint: twelve groups of five digits.
std::string fingerprint_of(const core::AccountPublicKeys& keys);

// True when the two texts are equal and not empty once every Unicode white-space character is removed from
// both; nothing else is folded (hyphens, letters and digits must match exactly).
bool fingerprints_match(std::string_view a, std::string_view b);

}  // namespace kestrove::client
