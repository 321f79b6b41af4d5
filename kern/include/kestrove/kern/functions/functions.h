// The core's operations that need no object: signing this device out, looking up an invitation, checking a typed
// recovery code, the JSON answers to the platform's WebAuthn results, the hand-over of the session to the web
// application, the core's version and its rule for item names. logout, lookup_invitation and web_doorgeven are waiting calls (worker
// threads, never the main loop); the others run on the calling thread. core_version and the two WebAuthn
// builders cannot fail. Keys, codes and links go over, and come back, in wiping holders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::functions {

// The core's version when these bindings were built; compared with nothing.
inline constexpr std::string_view kKernVersieVanBouw = "0.1.0";

std::string core_version();

// Signs the device out on the server and removes the state database at `db_path`, and the profile too when
// `forget_device`. Busy (with the count) while work is open, unless `discard_pending`; NotLoggedIn when already
// signed out.
Result<void> logout(const std::string& home, const std::string& db_path, const records::Secret& kek,
                    bool forget_device, bool discard_pending);

// Whose invitation a link (or a bare token) is.
Result<records::Invitation> lookup_invitation(const std::string& server, const records::SecretText& link);

// Whether `input` is the recovery code whose check value is `check` (false for a check or key that is not 32
// bytes, without opening the profile).
Result<bool> verify_recovery_code(const std::string& home, const records::Secret& kek, const records::Bytes& check,
                                  const records::SecretText& input);

std::string webauthn_assertion_json(const records::Bytes& credential_id, const records::Bytes& client_data_json,
                                    const records::Bytes& authenticator_data, const records::Bytes& signature,
                                    const std::optional<records::Bytes>& user_handle);
std::string webauthn_attestation_json(const records::Bytes& credential_id, const records::Bytes& client_data_json,
                                      const records::Bytes& attestation_object,
                                      const std::vector<std::string>& transports);

// Starts the hand-over of this device's session to the web application at `web_adres`; the link to open, which
// carries the hand-over's key.
Result<records::SecretText> web_doorgeven(const std::string& home, const records::Secret& kek,
                                          const std::string& web_adres);

// The engine's rule for a new item's name: nothing, or InvalidName (empty, "." or "..", not UTF-8, a slash or
// backslash, a control character, longer than the engine keeps). Runs on the calling thread; reaches no server.
Result<void> check_name(const std::string& name);

}  // namespace kestrove::kern::functions
