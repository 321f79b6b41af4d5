// Account keys. Every account has one long-lived key set: X25519 for receiving sealed folder keys and Ed25519
// for signing writer certificates, grants and other account-level statements.
//
// The secret half (AccountSecret) is in the clear only on a device that has unlocked it. The server keeps two
// sealed copies: under the password key-encryption key with the wrap label "kestrove/v1/account-secret", and
// under the recovery code's key with "kestrove/v1/recovery-wrap". The associated data binds each copy to its
// label and its account, so a copy opens only for the account and under the label it was made with.
//
// Records:
//   public keys, 123 bytes   label "kestrove/v1/account-public-keys" (4 + 31) | user (16)
//                            | x25519 (4 + 32) | ed25519 (4 + 32)
//   secret plaintext, 112    label "kestrove/v1/account-secret-plaintext" (4 + 36) | x25519_secret (4 + 32)
//                            | ed25519_seed (4 + 32); exists only inside envelopes and wiping buffers
//   wrap associated data     label field of the wrap label | user (16): 46 or 45 bytes
//   wrapped secret, 154      kind-1 envelope of the plaintext record
//
// The fingerprint that contacts compare is 12 groups of 5 decimal digits (71 characters), made from the
// public-key record with BLAKE3 in key-derivation mode ("kestrove/v1/fingerprint").
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

struct AccountPublicKeys {
  static constexpr std::size_t kEncodedSize = 123;

  Id16 user;
  crypto::X25519PublicKey x25519{};
  crypto::Ed25519PublicKey ed25519{};

  Bytes encode() const;
  // Demands the label, both key counts exactly 32 and nothing left over; otherwise Malformed.
  [[nodiscard]] static CryptoResult<AccountPublicKeys> decode(ByteView bytes);

  friend bool operator==(const AccountPublicKeys&, const AccountPublicKeys&) = default;
};

class AccountSecret {
 public:
  // Both halves drawn independently, 32 bytes each.
  static AccountSecret generate(RandomSource& random);
  static AccountSecret from_parts(SecretKey32 x25519_secret, SecretKey32 ed25519_seed);

  // The X25519 public key of x25519_secret and the Ed25519 public key of ed25519_seed, for account `user`.
  AccountPublicKeys public_keys(const Id16& user) const;
  // Ed25519 (RFC 8032) with ed25519_seed.
  crypto::Ed25519Signature sign(ByteView message) const;
  // BLAKE3 derive_key("kestrove/v1/recovery-check") over x25519_secret followed by ed25519_seed; the account
  // flows make a recovery code's check value with it.
  SecretKey32 recovery_check_key() const;

  const SecretKey32& x25519_secret() const { return x25519_secret_; }
  const SecretKey32& ed25519_seed() const { return ed25519_seed_; }
  AccountSecret clone() const { return AccountSecret(x25519_secret_.clone(), ed25519_seed_.clone()); }

 private:
  AccountSecret(SecretKey32 x25519_secret, SecretKey32 ed25519_seed)
      : x25519_secret_(std::move(x25519_secret)), ed25519_seed_(std::move(ed25519_seed)) {}

  SecretKey32 x25519_secret_;
  SecretKey32 ed25519_seed_;
};

namespace account {

inline constexpr std::size_t kSecretPlaintextSize = 112;
inline constexpr std::size_t kWrappedSize = 154;
inline constexpr std::size_t kFingerprintSize = 71;

// Which sealed copy: the one under the password key-encryption key, or the one under the recovery key.
enum class WrapLabel : std::uint8_t {
  AccountSecret = 1,  // "kestrove/v1/account-secret"
  RecoveryWrap = 2,   // "kestrove/v1/recovery-wrap"
};

// The 112-byte plaintext record, in a wiping buffer.
SecretBuffer secret_plaintext(const AccountSecret& secret);
// Label, both counts exactly 32, nothing left over; otherwise Malformed.
[[nodiscard]] CryptoResult<AccountSecret> secret_from_plaintext(ByteView bytes);

// The associated-data record: label field of the wrap label, then the account's id.
Bytes aad(WrapLabel label, const Id16& user);

// A kind-1 envelope of the plaintext record under `key`, with a random nonce: 154 bytes.
Bytes wrap(const AccountSecret& secret, WrapLabel label, const Id16& user, const SecretKey32& key,
           RandomSource& random);
// Opening errors are those of the envelope (a wrong key, account or label: DecryptFailed); a plaintext that
// is not an account secret record is Malformed.
[[nodiscard]] CryptoResult<AccountSecret> unwrap(ByteView wrapped, WrapLabel label, const Id16& user,
                                                 const SecretKey32& key);

// The copy under the password key-encryption key.
[[nodiscard]] CryptoResult<AccountSecret> unwrap_account_secret(ByteView wrapped, const Id16& user,
                                                                const SecretKey32& kek);
// The copy under the recovery code's key-encryption key.
Bytes wrap_account_secret_for_recovery(const AccountSecret& secret, const Id16& user, const RecoveryCode& code,
                                       RandomSource& random);
[[nodiscard]] CryptoResult<AccountSecret> unwrap_account_secret_with_recovery(ByteView wrapped, const Id16& user,
                                                                              const RecoveryCode& code);

// "ddddd ddddd … ddddd": 12 groups of 5 digits, single spaces, 71 characters.
std::string fingerprint(const AccountPublicKeys& keys);

}  // namespace account
}  // namespace kestrove::core
