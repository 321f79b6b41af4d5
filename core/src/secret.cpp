/*
 * Wraps two libsodium calls: a wipe the compiler can't drop and a comparison whose time doesn't
 * depend on the contents.
 */
#include "kestrove/core/secret.h"

#include <sodium.h>

namespace kestrove::core {

void secure_zero(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

bool secure_equal(const void* a, const void* b, std::size_t size) noexcept { return sodium_memcmp(a, b, size) == 0; }

}  // namespace kestrove::core
