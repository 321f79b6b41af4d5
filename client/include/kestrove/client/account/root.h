// The last stage of every login and enrolment: making sure the server has the account root (chain/root.h), this
// device writes in it and the profile remembers it, then saving the profile. The root is created only when the
// server lists no candidate and the profile remembers none.
//
// Blocks on the network and on the profile lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/chain/root.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"

namespace kestrove::client::account::login {

// Gives `api` the profile store, makes sure of the root, saves the profile (whether or not that succeeded, so
// that tokens refreshed and a root learnt meanwhile are kept) and gives the login's result.
[[nodiscard]] Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile,
                                             Unlocked keys, const Confirm& confirm, Io& io, bool new_device,
                                             const Environment& env);

}  // namespace kestrove::client::account::login
