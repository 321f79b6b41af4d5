#include "kestrove/core/random.h"

#include <sodium.h>

#include <cstdlib>

namespace kestrove::core {
namespace {

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() {
    // sodium_init is idempotent and thread-safe; without it randombytes may not be seeded.
    if (sodium_init() < 0) std::abort();
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace kestrove::core
