#include "kestrove/core/membership.h"

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/labels.h"

namespace kestrove::core::state {

Hash32 account_keys_hash(const AccountPublicKeys& keys) {
  Encoder out(labels::kAccountKeysHash, 4 + 29 + 4 + AccountPublicKeys::kEncodedSize);
  out.put_bytes(keys.encode());
  return crypto::blake3(out.view());
}

CryptoResult<AccountPublicKeys> lookup_account(const std::map<Id16, Hash32>& member_keys, const KeysOf& keys_of,
                                               const Id16& user) {
  std::optional<AccountPublicKeys> keys = keys_of ? keys_of(user) : std::nullopt;
  if (!keys || keys->user != user) return std::unexpected(CryptoError::not_allowed("account"));
  const auto recorded = member_keys.find(user);
  if (recorded == member_keys.end()) return std::unexpected(CryptoError::not_allowed("account-keys"));
  if (account_keys_hash(*keys) != recorded->second) return std::unexpected(CryptoError::not_allowed("account-keys"));
  return std::move(*keys);
}

CryptoResult<void> check_grant(const ShareGrant& grant, const Id16& folder_id, const AccountPublicKeys& sharer_keys,
                               std::uint32_t generation, const Id16& expected_recipient) {
  if (grant.folder_id != folder_id) return std::unexpected(CryptoError::not_allowed("grant-folder"));
  if (grant.recipient != expected_recipient) return std::unexpected(CryptoError::not_allowed("recipient"));
  if (grant.sharer != sharer_keys.user) return std::unexpected(CryptoError::not_allowed("sharer"));
  if (grant.generation != generation) return std::unexpected(CryptoError::not_allowed("grant-generation"));
  return grant.verify(expected_recipient, sharer_keys);
}

CryptoResult<void> check_append_key(const SignedAppendPublicKey& append_key, const Id16& folder_id,
                                    std::uint32_t generation, const AccountPublicKeys& owner_keys) {
  if (auto ok = append_key.verify(owner_keys); !ok) return std::unexpected(ok.error());
  if (append_key.folder_id != folder_id) return std::unexpected(CryptoError::chain_broken("append-key-folder"));
  if (append_key.generation != generation) return std::unexpected(CryptoError::chain_broken("append-key-generation"));
  return {};
}

}  // namespace kestrove::core::state
