// What password.cpp shares with its tests: the normalisation and the Argon2id run without our bounds, so
// published and independently computed answers at small costs can be checked.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/secret.h"

namespace kestrove::core::password::internal {

// The NFKC form of `text` in UTF-8, in a wiping buffer. Every intermediate buffer is ours and wiped.
// Text that is not valid UTF-8 gives KeyDerivationFailed.
[[nodiscard]] CryptoResult<SecretBuffer> normalize_nfkc(std::string_view text);

// Argon2id version 0x13 over the NFKC form of `password`, 32 bytes, with no bounds of our own: libargon2's
// own limits still apply and any failure is KeyDerivationFailed. Callers outside tests go through
// password::argon2id_raw, which checks the bounds first.
[[nodiscard]] CryptoResult<SecretKey32> argon2id_unbounded(std::string_view password, std::uint32_t memory_kib,
                                                           std::uint32_t iterations, std::uint32_t lanes,
                                                           std::span<const std::uint8_t, 16> salt);

}  // namespace kestrove::core::password::internal
