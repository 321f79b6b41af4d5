// Contact keys: turning the server's answer to a contact lookup into keys the user trusts. The answer is
// checked, compared with the contact's pin, confirmed by the user's fingerprint comparison when new or
// changed, pinned, and returned with the contact's devices whose writer certificates verify.
// Also the address rules around it and the form of a share-link address.
// Pure functions over the caller's Unlocked and Io; not for sharing between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/failure.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/client/pins.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/link.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/writer.h"

namespace kestrove::client {
namespace contacts {

// How the contact's pin stands to the looked-up keys. The numbers are stable.
enum class ContactStatus : std::uint8_t {
  Known = 0,        // pinned with exactly these keys, confirmed, under this address
  Unconfirmed = 1,  // no pin, or these keys unconfirmed or under another (or no) address
  Changed = 2,      // the pin holds different keys, or the address is pinned to another user
};

// A device of the contact whose certificate verified.
struct DeviceCert {
  core::Id16 writer_id;
  core::WriterCert cert;
};

struct Accepted {
  Pin pin;
  std::vector<DeviceCert> devices;
};

// White space trimmed at both ends, letters in lower case (full Unicode lower-casing).
std::string normalize_email(std::string_view email);

// The answer's keys: Integrity when they do not decode, KeyChanged (with the address) when they name another
// user than the answer's user_id.
[[nodiscard]] ClientResult<core::AccountPublicKeys> lookup_keys(const api::ContactInfo& info, std::string_view email);

// "not_found" becomes "Er is geen Kestrove-account met het adres {email}."; anything else converts as usual.
ClientError lookup_failure(const api::ApiFailure& failure, std::string_view email);

ContactStatus contact_status(const PinMap& pins, const core::Id16& user, const core::AccountPublicKeys& keys,
                             std::string_view email);

// Has the user confirm `keys` for `email` as `confirm` says. `replacing`: the keys replace different pinned
// keys (carried by NeedsConfirmation under Confirm::Defer).
[[nodiscard]] ClientResult<void> confirm_contact(Io& io, std::string_view email, const core::AccountPublicKeys& keys,
                                                 const Confirm& confirm, bool replacing);

// Checks, confirms and pins the contact, and returns the pin with the devices whose certificates verify
// (others are skipped with a notice through io.err). On every failure the pins are left as they were.
[[nodiscard]] ClientResult<Accepted> accept(Unlocked& unlocked, Io& io, std::string_view email,
                                            const api::ContactInfo& info, const Confirm& confirm);

// base (trailing "/" removed) + "/l/" + link id + "#" + key fragment + "." + owner fingerprint fragment. The
// address carries the link key, so it is handed out in a wiping buffer.
core::SecretBuffer format_link_url(std::string_view base, const core::Id16& link_id, const core::LinkKey& key,
                                   const core::link::OwnerFingerprint& owner_fingerprint);

}  // namespace contacts
}  // namespace kestrove::client
