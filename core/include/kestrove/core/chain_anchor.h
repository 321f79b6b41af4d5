// A position in a folder's change chain: the seq of a change and its 32-byte change hash.
#pragma once

#include <array>
#include <cstdint>

namespace kestrove::core {

struct ChainAnchor {
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 32> hash{};

  friend bool operator==(const ChainAnchor&, const ChainAnchor&) = default;
};

}  // namespace kestrove::core
