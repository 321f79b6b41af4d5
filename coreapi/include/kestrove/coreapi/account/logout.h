// Signing this device out: the session ends on the server, the state database and its spool are deleted, and
// the profile is either deleted (the device is forgotten; the next login registers a new device) or kept with its
// tokens emptied and the contact keys pinned in the database merged into it (the next login resumes the device).
//
// It refuses, changing nothing, while work stands in the way: operations not yet sent (unless they may be
// discarded), a live lease of any process, or a core of any process that still has the database open. The check
// runs before the server is told, and again under the profile lock before anything is deleted. A logout that
// stopped half-way can be run again: what is already gone counts as deleted, and a session already ended on the
// server is skipped. When the check finds no folder for the database there is no state to delete, and a database
// that a core of the other program opens after that check is left to it.
//
// Blocking; keeps nothing open after it returns. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

struct LogoutChoice {
  bool forget_device = false;    // delete the profile instead of keeping it
  bool discard_pending = false;  // unsent operations, and a damaged database, do not stop the logout
};

// `kek` is taken over: emptied and its storage zeroed, whatever the outcome; not 32 bytes is Internal
// "kek_length". `home` and `db_path` must be absolute (Storage "path"). No profile: NotLoggedIn. Unsent
// operations: Busy with their count; a live lease or an open core: Busy with 0. A damaged profile, or a key that
// does not open it: WrongKek; a profile or lock that cannot be read or written: Storage "profile".
[[nodiscard]] std::expected<void, CoreError> logout(std::string home, std::string db_path,
                                                    std::vector<std::uint8_t>& kek, LogoutChoice choice,
                                                    const Environment& env = {});

}  // namespace kestrove::coreapi::account
