/*
 * Writes the message to stderr with explicit lengths, since a string_view need not end in a null,
 * then aborts.
 */
#include "handles/contract.h"

#include <cstdio>
#include <cstdlib>

namespace kestrove::ffi::frame {

void contract_violation(std::string_view site, std::string_view what) noexcept {
  std::fprintf(stderr, "kestrove core: %.*s: %.*s\n", static_cast<int>(site.size()), site.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrove::ffi::frame
