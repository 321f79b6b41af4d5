#include "account/helpers.h"

#include <span>

#include "kestrove/client/client_error.h"

namespace kestrove::coreapi::account {

std::optional<core::SecretKey32> kek_from(std::vector<std::uint8_t>& bytes) {
  std::optional<core::SecretKey32> key;
  if (bytes.size() == core::SecretKey32::kSize) {
    key = core::SecretKey32::from(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  }
  // Zero the whole storage: nothing of the key stays in the caller's allocation when it is released.
  bytes.resize(bytes.capacity());
  core::secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  return key;
}

std::expected<std::string, CoreError> checked_path(std::string path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(CoreError::storage("path"));
  }
  return path;
}

CoreError profile_failure(const client::ClientError& error) {
  if (error.kind() == client::ClientError::Kind::ProfileDamaged) {
    return CoreError::of(CoreError::Kind::WrongKek);
  }
  return CoreError::storage("profile");
}

}  // namespace kestrove::coreapi::account
