// libsodium must be initialised once before use: sodium_init picks the fastest implementations and seeds
// the generator. Every crypto entry point calls ensure_sodium(); after the first call it is one load.
#pragma once

namespace kestrove::core::crypto {

void ensure_sodium() noexcept;

}  // namespace kestrove::core::crypto
