/*
 * Prints the message to stderr and aborts; the precision bounds the print, as a string_view need
 * not end in a null.
 */
#include "kestrove/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kestrove::core {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace kestrove::core
