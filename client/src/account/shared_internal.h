// What the account flows' sources share: the wait for the profile lock, the check that the profile is still
// this login's, and the failure of a session that is gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/account/password.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/client/session.h"

namespace kestrove::client::account {

using session::is_unauthorized;

namespace login {

// The profile lock of `home`, waited for on a worker; a raised env.stop ends the wait (ProfileStorage
// "profile_io").
[[nodiscard]] Result<ProfileLock> lock_profile(const std::filesystem::path& home, const Environment& env);

// That the profile on disk is still the one `mine` was read from: none is ProfileStorage "profile_missing"
// (kProfileRemoved); one of another user or writer is OtherAccount (kReplacedByOtherLogin).
[[nodiscard]] Result<void> same_login(const std::optional<Profile>& on_disk, const Profile& mine);

}  // namespace login

// The session cannot be renewed any more: the user must log in again.
inline login::Failure session_gone() {
  return login::Failure{AccountError::of(AccountError::Kind::SessionExpired),
                        ClientError::user(std::string(kSessionGone))};
}

}  // namespace kestrove::client::account
