// Small steps that the account objects and the opening of the engine object share: taking the key-encryption key
// out of the caller's buffer, checking a path, and the one word for a profile that cannot be opened.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::client {
class ClientError;
}  // namespace kestrove::client

namespace kestrove::coreapi::account {

// Takes over the caller's key bytes: the key when there are exactly 32 of them, else nothing. In both cases every
// byte of the buffer's storage (its whole capacity, not only its length) is zeroed and the buffer is left empty.
// A caller that gets nothing reports its own error.
std::optional<core::SecretKey32> kek_from(std::vector<std::uint8_t>& bytes);

// The path when it is absolute, else `Storage` "path".
std::expected<std::string, CoreError> checked_path(std::string path);

// A profile that cannot be opened: a damaged or altered profile becomes `WrongKek` (the key does not open it),
// every other failure `Storage` "profile".
CoreError profile_failure(const client::ClientError& error);

}  // namespace kestrove::coreapi::account
