// The Dutch text the user reads for every failure of the account flows: the flows' own refusals, the core's
// refusals, and anything else (the general text). Every text of the account side lives in account_text.cpp,
// in one place, so a reviewer reads them together.
#pragma once

#include <cstdint>
#include <string>

#include "kestrove/appshared/flows/error.h"

namespace kestrove::appshared::flows {

std::string message(const FlowError& error);
std::string message(const AccountFlowError& error);
std::string message(const CoreError& error);

// The wait of a RateLimited refusal in whole minutes, rounded up, at least 1.
std::uint64_t rate_limit_minutes(std::uint64_t retry_after_s);

}  // namespace kestrove::appshared::flows
