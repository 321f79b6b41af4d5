#include <sodium.h>

#include "kestrove/core/fatal.h"

#include "crypto/sodium_internal.h"

namespace kestrove::core::crypto {

void ensure_sodium() noexcept {
  // A function-local static is initialised exactly once, also when threads race to it.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium: initialisatie mislukt");
}

}  // namespace kestrove::core::crypto
