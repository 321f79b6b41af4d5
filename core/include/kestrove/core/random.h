// Where randomness comes from. Every function that draws random bytes takes a RandomSource, so tests can
// replay a published vector or a sealed record byte for byte. Production code passes system_random(), the
// operating system's secure generator (libsodium's randombytes); it holds no state and is safe on every thread.
#pragma once

#include <cstdint>
#include <span>

namespace kestrove::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

RandomSource& system_random();

}  // namespace kestrove::core
