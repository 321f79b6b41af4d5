// Handing this device's signed-in session over to the web application in a browser.
//
// web_doorgeven registers a one-time pass with the server and returns at once the link the user opens: the web
// application's address, "/#doorgeven=" and a fresh 32-byte secret in unpadded base64url (in the fragment, so it
// never reaches a server). Work of its own then waits for the browser's answer, checks it against the pass, seals
// the account for the browser's key and delivers it; it ends at the latest 150 s after the hand-over began, and
// how it ends is reported to no one.
//
// One hand-over per profile home: a new call for a home stops the work still running for it (at that work's next
// wait), before anything else of the new call can fail. The link holds the secret: show it, then drop it.
// Safe from any thread; blocks the calling thread until the pass is registered.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

// The key buffer is taken over (emptied, its storage zeroed): not 32 bytes is Internal "kek_length"; a relative
// home is Storage "path"; an address that is not https (or http towards this machine) is Internal "web_address".
// The server refusing with "web_toegang_uit" is WebAccessOff; with "web_gesloten", "not_found", "conflict",
// "forbidden", "internal" or "unavailable" WebUnavailable; "unauthorized" once more after a refresh, or no session
// left to refresh, NotLoggedIn. The work that follows uses `env` until it ends: what it points at must live that
// long.
[[nodiscard]] std::expected<core::SecretBuffer, CoreError> web_doorgeven(std::string home,
                                                                         std::vector<std::uint8_t>& kek,
                                                                         std::string_view web_address,
                                                                         const Environment& env = {});

}  // namespace kestrove::coreapi::account
