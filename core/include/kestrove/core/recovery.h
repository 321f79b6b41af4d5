// Recovery codes: 16 random bytes the user writes down and types in to recover an account after losing the
// password. Two keys come from a code: the recovery key-encryption key, which seals a copy of the account
// secret, and the recovery authentication key, which the recovery flows present to the server. Nothing else
// (no account identifier, no server value) enters either derivation.
//
// Display form: the 16 code bytes and the first 4 bytes of their BLAKE3 hash (a check value that catches
// typing errors on the device), 160 bits written most significant bit first as 32 characters of the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ", in 8 groups of 4 joined by hyphens: 39 characters.
//
// Parsing accepts what people type: either case, O/o for 0, I/i/L/l for 1, and skips hyphens and Unicode
// white space anywhere. U and every other character are refused. Every refusal is BadRecoveryCode.
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

class RecoveryCode {
 public:
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kDisplaySize = 39;

  static RecoveryCode generate(RandomSource& random);
  static RecoveryCode from_bytes(std::span<const std::uint8_t, kSize> bytes);

  // The 39-character display text. It is the secret itself, so it is held in a wiping buffer; show it from
  // there and drop it as soon as it has been shown.
  SecretBuffer to_display() const;
  [[nodiscard]] static CryptoResult<RecoveryCode> parse(std::string_view text);

  // HKDF-SHA256 without salt over the 16 code bytes, info "kestrove/v1/recovery-kek".
  SecretKey32 recovery_kek() const;
  // HKDF-SHA256 without salt over the 16 code bytes, info "kestrove/v1/recovery-auth".
  SecretKey32 recovery_auth() const;

  std::span<const std::uint8_t, kSize> view() const { return bytes_.view(); }
  RecoveryCode clone() const { return RecoveryCode(bytes_.clone()); }

 private:
  explicit RecoveryCode(SecretBytes<kSize> bytes) : bytes_(std::move(bytes)) {}

  SecretBytes<kSize> bytes_;
};

}  // namespace kestrove::core
