// The one Dutch sentence the user reads when a core call failed. Every case of CoreError has one; payloads
// that are not for the user (a fingerprint, the kind of a storage or internal failure) are never shown.
#pragma once

#include <string>

#include "kestrove/kern/error/core_error.h"

namespace kestrove::appshared::texts {

std::string user_text(const kern::error::CoreError& error);

}  // namespace kestrove::appshared::texts
