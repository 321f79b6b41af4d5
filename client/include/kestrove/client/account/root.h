// The last stage of every login and enrolment: the connection gets the profile store, so that tokens it
// refreshes from now on reach the profile, and the profile is saved merged with the one on disk.
// Plain functions over the caller's values; they block on the disk and the network.
#pragma once

#include <filesystem>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"

namespace kestrove::client::account::login {

// Gives `api` the profile store, saves the profile and gives the login's result.
[[nodiscard]] Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile,
                                             Unlocked keys, const Confirm& confirm, Io& io, bool new_device,
                                             const Environment& env);

}  // namespace kestrove::client::account::login
