// Logout with the one step a test can put itself into: the moment under the profile lock after the last check
// for open work, just before anything is deleted, where another program may open the database.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "kestrove/coreapi/account/logout.h"

namespace kestrove::coreapi::account {

struct LogoutSeams {
  // Runs under the profile lock, after the second check and before the database files are removed.
  std::function<void()> before_removal;
};

[[nodiscard]] std::expected<void, CoreError> logout_with(std::string home, std::string db_path,
                                                         std::vector<std::uint8_t>& kek, LogoutChoice choice,
                                                         const Environment& env, const LogoutSeams& seams);

}  // namespace kestrove::coreapi::account
