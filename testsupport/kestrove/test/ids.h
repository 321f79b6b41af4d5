// Ids for tests, made from small numbers so that a failing test names them readably.
#pragma once

#include <cstdint>

#include "kestrove/core/id16.h"

namespace kestrove::test {

// First byte `first`, last byte `last`, zeros between: distinct small numbers give distinct ids.
inline core::Id16 id(std::uint8_t first, std::uint8_t last = 0) {
  core::Id16 out;
  out.bytes[0] = first;
  out.bytes[15] = last;
  return out;
}

// Every byte `fill`.
inline core::Id16 filled_id(std::uint8_t fill) {
  core::Id16 out;
  out.bytes.fill(fill);
  return out;
}

}  // namespace kestrove::test
